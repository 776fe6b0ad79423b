/*
 * Checks which backups survive pruning for a given retention setting, both as database rows and as
 * files on disk. Each test works in its own temporary data directory; config::load must run first,
 * because the database, backup and log paths all come from it. The tests add rows with a chosen
 * age, prune, then compare the remaining rows, the files and the newly written part of the log.
 */
#include "app/api/config.hpp"
#include "app/service/talvo.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/schema.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace talvo::test {
namespace {

namespace fs = std::filesystem;
namespace config = app::api::config;

class PruneBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("talvo-prune-" + std::to_string(rd()) + std::to_string(rd()));
    config::Environment env;
    env.programdata = dir_.string();
    config::load(env);
    auto conn = app::storage::connect(config::DB.string());
    app::storage::seed(conn);
  }
  void TearDown() override {
    // The error_code form keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // An archive `days` old; returns its path.
  fs::path add_backup(const std::string& name, int days, bool with_file = true) {
    const fs::path p = config::DATA_DIR / "backups" / name;
    if (with_file) {
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "zip";
    }
    // The age is worked out by SQLite: 40 days becomes the modifier "-40 days" applied to the
    // current time.
    auto conn = app::storage::connect(config::DB.string());
    conn.execute(
        "INSERT INTO backup (device_serial, kind, file_path, created_at) "
        "VALUES ('A1', 'all', ?, datetime('now', ?))",
        {app::storage::Value(p.string()), app::storage::Value("-" + std::to_string(days) + " days")});
    conn.commit();
    return p;
  }
  std::vector<std::string> remaining() {
    auto conn = app::storage::connect(config::DB.string());
    std::vector<std::string> out;
    for (const auto& r : conn.query("SELECT file_path FROM backup ORDER BY id"))
      out.push_back(fs::path(r.get<std::string>(0)).filename().string());
    return out;
  }
  std::string app_log() {
    std::ifstream in(config::LOG_FILE);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(PruneBackups, RetentionFromTheSettingWithTheDefaultForBadValues) {
  struct Case {
    std::string retention;
    std::vector<std::string> kept;
    bool warns;
  };
  // The rows are 45, 40, 29 and 1 days old. A limit of 30 keeps 29 and 1, a limit of 5 only 1.
  // "7.5" must fall back to the default and not be cut to 7, which would remove edge.zip.
  const std::vector<Case> cases = {{"30", {"new.zip", "edge.zip"}, false},
                                   {" 5 ", {"new.zip"}, false},
                                   {"thirty", {"new.zip", "edge.zip"}, true},
                                   {"7.5", {"new.zip", "edge.zip"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retention);
    {
      auto conn = app::storage::connect(config::DB.string());
      conn.execute("DELETE FROM backup");
      conn.commit();
      app::storage::set_setting(conn, "backup_retention_days", c.retention);
    }
    const fs::path old_file = add_backup("old.zip", 40);
    add_backup("gone.zip", 45, false);  // its file is already missing
    add_backup("edge.zip", 29);
    add_backup("new.zip", 1);
    // The log grows through all cases, so only text past this length belongs to the current one.
    const auto before = app_log().size();

    auto conn = app::storage::connect(config::DB.string());
    app::service::talvo::prune_backups(conn);
    conn.close();

    std::vector<std::string> got = remaining();
    // Rows come back in the order of insertion, which isn't the order of the table above.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_EQ(fs::exists(config::DATA_DIR / "backups" / "edge.zip"),
              std::find(c.kept.begin(), c.kept.end(), "edge.zip") != c.kept.end());
    EXPECT_EQ(app_log().substr(before).find("[WARNING]") != std::string::npos, c.warns);
  }
}

}  // namespace
}  // namespace talvo::test
