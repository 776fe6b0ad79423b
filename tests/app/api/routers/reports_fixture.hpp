// The signed-in application with the report routes, a reports folder of its own, and writers
// for stored reports (a file and its row) that do not need the report pipeline.
#pragma once

#include "users_fixture.hpp"
#include "app/api/routers/reports.hpp"
#include "app/service/reports/folder.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace talvo::test {

class ReportsApp : public UsersApp {
 protected:
  void SetUp() override {
    UsersApp::SetUp();
    app_.router().include(app::api::routers::reports::make_router());
    saved_reports_dir_ = app::service::reports::REPORTS_DIR;
    app::service::reports::REPORTS_DIR = dir_ / "reports";
    std::filesystem::create_directories(reports_dir());
    // The shared login: the server secret itself.
    shared_ = {{"x-admin-token", kSecret}};
  }
  void TearDown() override {
    app::service::reports::REPORTS_DIR = saved_reports_dir_;
    UsersApp::TearDown();
  }

  std::filesystem::path reports_dir() const { return dir_ / "reports"; }

  // A stored report: its file (unless `content` is none) and its row; returns the row's id.
  std::int64_t stored(const std::string& file_name, const std::optional<std::string>& content,
                      const std::optional<std::string>& filters_json, const std::string& generated_by = "root",
                      std::optional<std::int64_t> dept_id = {}, const std::string& format = "",
                      const std::string& kind = "users") {
    const std::filesystem::path path = reports_dir() / file_name;
    if (content) std::ofstream(path, std::ios::binary) << *content;
    std::string fmt = format;
    if (fmt.empty()) fmt = path.extension().string().substr(1);
    auto c = open();
    c.execute(
        "INSERT INTO report (kind, filters_json, format, file_path, version, generated_by, dept_id) "
        "VALUES (?, ?, ?, ?, (SELECT COALESCE(MAX(version), 0) + 1 FROM report), ?, ?)",
        {kind, app::storage::Value(filters_json), fmt, path.string(), generated_by, app::storage::Value(dept_id)});
    const auto id = c.last_insert_rowid();
    c.commit();
    return id;
  }
  // The filters of a report offered under `name`.
  static std::string named(const std::string& name) { return nlohmann::json{{"filename", name}}.dump(); }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The ids of a history reply, in order.
  static std::vector<std::int64_t> ids_of(const Reply& r) {
    std::vector<std::int64_t> out;
    for (const auto& e : r.json) out.push_back(e["id"].get<std::int64_t>());
    return out;
  }

  Headers shared_;
  std::filesystem::path saved_reports_dir_;
};

}  // namespace talvo::test
