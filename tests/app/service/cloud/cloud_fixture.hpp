// A seeded database in data/app.db under a fresh data root, installed as the server's database,
// and a scripted receiver on this process's loopback block, with helpers that put sites,
// employees, terminals and punches in place and read the connector's settings.
#pragma once

#include "app/runtime/paths.hpp"
#include "app/service/cloud/control.hpp"
#include "app/service/cloud/cycle.hpp"
#include "app/storage/db.hpp"
#include "app/storage/schema.hpp"
#include "app/storage/settings.hpp"
#include "support/fake_receiver.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>

namespace talvo::test {

class CloudTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "tok-0123456789abcdef";

  void SetUp() override {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("talvo-cloud-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(root_ / "data");
    db_ = (root_ / "data" / "app.db").string();
    saved_db_ = app::runtime::DB;
    app::runtime::DB = db_;
    auto c = open();
    app::storage::seed(c);
  }
  void TearDown() override {
    app::runtime::DB = saved_db_;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  app::storage::Connection open() const { return app::storage::connect(db_); }

  // The receiver's address and the token, as an operator sets them.
  void configure(const std::string& url, const std::string& token = kToken) {
    set("cloud_server_url", url);
    app::service::cloud::set_token(db_, token);
  }
  void set(const std::string& key, const std::string& value) {
    auto c = open();
    app::storage::set_setting(c, key, value);
  }
  void unset(const std::string& key) { sql("DELETE FROM setting WHERE key='" + key + "'"); }
  // A setting's value, "<none>" when it has no row.
  std::string get(const std::string& key) {
    auto c = open();
    auto r = c.query_one("SELECT value FROM setting WHERE key=?", {key});
    return r ? (*r)[0].as_text() : "<none>";
  }
  void sql(const std::string& s) {
    auto c = open();
    c.execute(s);
    c.commit();
  }
  std::int64_t number(const std::string& q) {
    auto c = open();
    auto r = c.query_one(q);
    return r && !(*r)[0].is_null() ? (*r)[0].as_int() : -1;
  }
  std::int64_t cursor(int site) {
    return number("SELECT last_rowid FROM connector_site_state WHERE external_site_id='" + std::to_string(site) + "'");
  }
  void set_cursor(int site, std::int64_t value) {
    sql(fmt::format("INSERT INTO connector_site_state (external_site_id, last_rowid, updated_at) VALUES ('{}', {}, "
                    "datetime('now')) ON CONFLICT(external_site_id) DO UPDATE SET last_rowid=excluded.last_rowid",
                    site, value));
  }

  void add_site(int id, const std::string& name, const std::string& tz = "Europe/Helsinki") {
    auto c = open();
    c.execute("INSERT INTO site (id, name, tz) VALUES (?, ?, ?)", {id, name, tz});
    c.commit();
  }
  void add_device(const std::string& serial, int site, const std::string& last_seen = "2026-03-01 08:00:00") {
    auto c = open();
    c.execute(
        "INSERT INTO device (serial, site_id, name, ip, port, protocol, model, firmware, platform, mac, status, "
        "last_seen) VALUES (?, ?, ?, '', 4370, 'pull', 'K40', 'Ver 6.60', 'ZLM60', '00:17:61:aa:bb:cc', 'online', ?)",
        {serial, site, "Door " + serial, last_seen});
    c.commit();
  }
  void add_user(const std::string& pin, const std::string& name, std::optional<int> site = std::nullopt) {
    auto c = open();
    c.execute("INSERT INTO user (pin, name, site_id) VALUES (?, ?, ?)", {pin, name, app::storage::Value(site)});
    c.commit();
  }
  // `n` punches of one site, one minute apart from `first_utc` (NULL UTC time when `utc` is false).
  void add_punches(int n, int site, const std::string& serial = "T1", bool utc = true, int start_minute = 0) {
    auto c = open();
    c.execute("INSERT OR IGNORE INTO device (serial, site_id, name) VALUES (?, ?, ?)", {serial, site, serial});
    auto stmt = c.prepare(
        "INSERT INTO attendance (device_serial, pin, timestamp, verify_method, punch_type, site_id, punch_utc) "
        "VALUES (?, ?, ?, 1, '0', ?, ?)");
    for (int i = 0; i < n; ++i) {
      const int m = start_minute + i;
      const std::string local = fmt::format("2026-03-{:02d} {:02d}:{:02d}:00", 1 + m / 1440, (m / 60) % 24, m % 60);
      const std::string when = fmt::format("2026-03-{:02d}T{:02d}:{:02d}:00Z", 1 + m / 1440, (m / 60) % 24, m % 60);
      stmt.reset().clear_bindings();
      stmt.bind(1, serial).bind(2, std::to_string(100 + i % 7)).bind(3, local).bind(4, site);
      stmt.bind(5, utc ? app::storage::Value(when) : app::storage::Value());
      stmt.run();
    }
    c.commit();
  }

  nlohmann::ordered_json cycle() { return app::service::cloud::push_once(db_, false, options_); }

  // The paths of the requests the receiver got, "GET /health" style.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : rx_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  std::filesystem::path root_;
  std::string db_;
  std::filesystem::path saved_db_;
  FakeReceiver rx_;
  app::service::cloud::Options options_;
};

}  // namespace talvo::test
