// The signed-in application with the printing routes, a reports folder of its own, and a
// day of punches to print.
#pragma once

#include "users_fixture.hpp"
#include "app/api/routers/printing.hpp"
#include "app/service/printing/printing_fixture.hpp"
#include "app/service/reports/folder.hpp"

#include <memory>
#include <string>

namespace talvo::test {

class PrintingApp : public UsersApp {
 protected:
  void SetUp() override {
    UsersApp::SetUp();
    app_.router().include(app::api::routers::printing::make_router());
    saved_reports_ = app::service::reports::REPORTS_DIR;
    app::service::reports::REPORTS_DIR = dir_ / "reports";
    hooks_ = std::make_unique<printing::PrintingHooks>();
    hooks_->set_now(printing::at(2025, 3, 5, 12, 0));  // a Wednesday
  }
  void TearDown() override {
    hooks_.reset();
    app::service::reports::REPORTS_DIR = saved_reports_;
    UsersApp::TearDown();
  }
  // Employees 7 and 12 with punches on 2025-03-05 at terminal A.
  void staff_day() {
    add_device("A");
    add_user("7", "Ada Park");
    add_user("12", "Ben Ruiz");
    for (const char* pin : {"7", "12"})
      for (const char* t : {"09:00:00", "17:30:00"})
        sql(std::string("INSERT INTO attendance (device_serial, pin, timestamp, verify_method, punch_type) "
                        "VALUES ('A', '") + pin + "', '2025-03-05 " + t + "', 1, '0')");
  }
  void setting(const std::string& key, const std::string& value) {
    sql("INSERT INTO setting (key, value) VALUES ('" + key + "', '" + value +
        "') ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  }

  std::filesystem::path saved_reports_;
  std::unique_ptr<printing::PrintingHooks> hooks_;
};

}  // namespace talvo::test
