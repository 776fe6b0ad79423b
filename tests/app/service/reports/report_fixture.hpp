// A real database file with the real schema, and small writers for the rows
// the report data reads.
#pragma once

#include "app/service/reports/period.hpp"
#include "app/storage/db.hpp"
#include "app/storage/settings.hpp"
#include "app/storage/departments.hpp"
#include "app/storage/schema.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace talvo::app::service::reports::testing {

namespace st = talvo::app::storage;

// Gives a test its own SQLite file holding the seeded schema, plus short writers for the rows the
// reports read. SetUp makes a fresh directory, connects and seeds; TearDown closes the connection
// and deletes the directory. Tests fill `db` through the writers, then pass the same connection to
// the function under test. Order matters: user() must come before set() or link() for the same
// pin, because an UPDATE that matches no pin changes nothing.
class ReportDb : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    // The process id separates test programs running side by side, and the counter separates tests
    // within one process. A directory left behind under a reused process id is removed next.
    dir_ = std::filesystem::temp_directory_path() /
           ("talvo-reports-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    db_path_ = (dir_ / "app.db").string();
    db = st::connect(db_path_);
    st::seed(db);
    db.commit();
  }
  void TearDown() override {
    // Closed before the directory goes, so that no open handle still points into the deleted
    // files.
    db.close();
    // With an error code, remove_all reports a failed cleanup through `ec` instead of throwing a
    // filesystem error out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // An employee; returns its id.
  std::int64_t user(const std::string& pin, const std::string& name, double salary = 0,
                    const std::string& start = "09:00", const std::string& end = "18:00") {
    db.execute(
        "INSERT INTO user (pin, name, monthly_salary, shift_start, shift_end) VALUES (?, ?, ?, ?, ?)",
        {pin, name, salary, start, end});
    db.commit();
    return db.last_insert_rowid();
  }
  void set(const std::string& pin, const std::string& column, const st::Value& v) {
    // A column name can't be a bound parameter, so it is spliced in as a quoted identifier; the
    // value and pin are bound.
    db.execute("UPDATE user SET \"" + column + "\" = ? WHERE pin = ?", {v, pin});
    db.commit();
  }
  void link(const std::string& pin, std::int64_t primary_id) { set(pin, "linked_to", primary_id); }
  std::int64_t department(const std::string& name) { return st::create_department(db, name); }

  void punch(const std::string& pin, const std::string& ts, const std::string& serial = "") {
    // An empty serial is stored as null, meaning a punch with no terminal.
    db.execute(
        "INSERT INTO attendance (device_serial, pin, timestamp, verify_method, punch_type) "
        "VALUES (?, ?, ?, 1, '0')",
        {serial.empty() ? st::Value() : st::Value(serial), pin, ts});
    db.commit();
  }
  void device(const std::string& serial, const std::string& name = "") {
    db.execute("INSERT INTO device (serial, name, ip) VALUES (?, ?, '10.0.0.1')",
               {serial, name.empty() ? st::Value() : st::Value(name)});
    db.commit();
  }
  void leave(const std::string& pin, const std::string& date, const std::string& type) {
    db.execute("INSERT INTO leave (pin, date, type) VALUES (?, ?, ?)", {pin, date, type});
    db.commit();
  }
  void setting(const std::string& key, const std::string& value) { st::set_setting(db, key, value); }
  void unset(const std::string& key) {
    db.execute("DELETE FROM setting WHERE key = ?", {key});
    db.commit();
  }
  // A rule with the table's defaults except the given columns.
  std::int64_t rule(const std::string& from, const std::string& until,
                    std::optional<std::int64_t> days_per_month = std::nullopt) {
    db.execute("INSERT INTO attendance_rule (effective_from, effective_until) VALUES (?, ?)", {from, until});
    // Read right after the insert, since the optional UPDATE and the returned value both need this
    // id.
    const auto id = db.last_insert_rowid();
    if (days_per_month)
      db.execute("UPDATE attendance_rule SET days_per_month = ? WHERE id = ?", {*days_per_month, id});
    db.commit();
    return id;
  }

  std::filesystem::path dir_;
  std::string db_path_;
  st::Connection db;
};

}  // namespace talvo::app::service::reports::testing
