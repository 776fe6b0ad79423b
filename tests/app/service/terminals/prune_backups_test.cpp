/*
 * Runs prune_backups against a real database and real files inside a throwaway data directory, and
 * checks which archives survive for each value of the backup_retention_days setting. Each case
 * rewrites the setting and the backup table, records archives of known ages, prunes, then compares
 * the remaining rows, the files on disk and the new text in the log. The helpers open their own
 * connections, so data must be committed before the next step can see it.
 */
#include "app/api/config.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/terminals/driver.hpp"
#include "app/storage/settings.hpp"
#include "app/storage/schema.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

namespace talvo::test {
namespace {

namespace fs = std::filesystem;
namespace config = app::api::config;
namespace runtime = talvo::app::runtime;

class PruneBackups : public ::testing::Test {
 protected:
  // The directory name carries two random numbers so that runs at the same time do not share a
  // database. Configuration is loaded before the first connect, because the connect already uses
  // runtime::DB.
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("talvo-prune-" + std::to_string(rd()) + std::to_string(rd()));
    runtime::Environment env;
    env.programdata = dir_.string();
    config::load(env);
    auto conn = app::storage::connect(runtime::DB.string());
    app::storage::seed(conn);
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure instead of throwing, so a failed cleanup
    // does not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // An archive `days` old; returns its path.
  fs::path add_backup(const std::string& name, int days, bool with_file = true) {
    const fs::path p = runtime::DATA_DIR / "backups" / name;
    if (with_file) {
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "zip";
    }
    auto conn = app::storage::connect(runtime::DB.string());
    // SQLite works out the age itself: 40 becomes the modifier '-40 days', and 0 becomes '-0
    // days', which is the current second.
    conn.execute(
        "INSERT INTO backup (device_serial, kind, file_path, created_at) "
        "VALUES ('A1', 'all', ?, datetime('now', ?))",
        {app::storage::Value(p.string()), app::storage::Value("-" + std::to_string(days) + " days")});
    conn.commit();
    return p;
  }
  std::vector<std::string> remaining() {
    auto conn = app::storage::connect(runtime::DB.string());
    std::vector<std::string> out;
    for (const auto& r : conn.query("SELECT file_path FROM backup ORDER BY id"))
      out.push_back(fs::path(r.get<std::string>(0)).filename().string());
    return out;
  }
  std::string now_text() {
    auto conn = app::storage::connect(runtime::DB.string());
    return conn.query_one("SELECT datetime('now')")->get<std::string>(0);
  }
  std::string app_log() {
    std::ifstream in(runtime::LOG_FILE);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(PruneBackups, RetentionFromTheSettingWithTheDefaultForBadValues) {
  struct Case {
    std::optional<std::string> retention;  // none: the setting is missing
    std::vector<std::string> kept;
    bool warns;
  };
  const std::vector<std::string> fresh = {"new.zip", "edge.zip", "now.zip"};
  // With 30 days the archives of 40 and 45 days go and the one of 29 stays. Blanks around a number
  // are accepted, unreadable text falls back to the same result as 30 with a warning, a missing
  // setting does so silently, and a negative value keeps everything.
  const std::vector<Case> cases = {{"30", fresh, false},
                                   {" 5 ", {"new.zip", "now.zip"}, false},
                                   {"thirty", fresh, true},
                                   {"7.5", fresh, true},
                                   {"abc", fresh, true},
                                   {std::nullopt, fresh, false},
                                   {"0", {"now.zip"}, false},
                                   {"-5", {"old.zip", "gone.zip", "edge.zip", "new.zip", "now.zip"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retention.value_or("<missing>"));
    // "0" keeps only what was recorded within the current second: run again when the second
    // turned between recording and pruning.
    for (int attempt = 0;; ++attempt) {
      {
        auto conn = app::storage::connect(runtime::DB.string());
        conn.execute("DELETE FROM backup");
        conn.execute("DELETE FROM setting WHERE key = 'backup_retention_days'");
        conn.commit();
        if (c.retention) app::storage::set_setting(conn, "backup_retention_days", *c.retention);
      }
      add_backup("old.zip", 40);
      add_backup("gone.zip", 45, false);  // its file is already missing
      add_backup("edge.zip", 29);
      add_backup("new.zip", 1);
      // Read before now.zip is recorded: if the second is still the same after pruning, recording
      // and pruning both fell within it.
      const std::string second = now_text();
      add_backup("now.zip", 0);
      const fs::path stray = runtime::DATA_DIR / "backups" / "stray.zip";  // a file without a row
      std::ofstream(stray) << "zip";
      const auto before = app_log().size();

      auto conn = app::storage::connect(runtime::DB.string());
      app::service::terminals::prune_backups(conn);
      conn.close();
      // Five repeats at most; the sixth run is judged even if the second turned again.
      if (now_text() != second && attempt < 5) continue;

      std::vector<std::string> got = remaining();
      std::sort(got.begin(), got.end());
      std::vector<std::string> want = c.kept;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
      // gone.zip is left out because it had no file to begin with; its row is covered by the
      // comparison above.
      for (const char* f : {"old.zip", "edge.zip", "new.zip", "now.zip"})
        EXPECT_EQ(fs::exists(runtime::DATA_DIR / "backups" / f),
                  std::find(c.kept.begin(), c.kept.end(), f) != c.kept.end())
            << f;
      EXPECT_TRUE(fs::exists(stray));
      // Only text logged after the size was taken counts, so a warning from an earlier case cannot
      // satisfy this one.
      EXPECT_EQ(app_log().substr(before).find("[WARNING]") != std::string::npos, c.warns);
      break;
    }
  }
}

}  // namespace
}  // namespace talvo::test
