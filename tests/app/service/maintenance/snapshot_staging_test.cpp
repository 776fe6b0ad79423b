// The staged restore previews and the verified database snapshot.

#include "app/service/maintenance/db_snapshot.hpp"
#include "app/service/maintenance/restore_staging.hpp"

#include "app/api/shell_fixture.hpp"
#include "app/service/terminals/backup_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

namespace talvo::test {
namespace {

namespace mt = app::service::maintenance;

// Stages restore previews and copies a live SQLite database, then checks what each hands out and
// what it leaves on disk. The staging test needs no database. The snapshot tests share a fixture
// with a data root and a temp folder, take copies while writers commit or after the schema is
// bent, and then list the folder to see that it is empty again.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Four previews go in and three are kept, so ids[0] is pushed out by the fourth. Taking a preview
// removes it: a second take of the same id finds nothing, and the size falls from 3 to 0.
TEST(RestoreStaging, KeepsTheNewestThreeAndHandsEachOutOnce) {
  mt::RestoreStaging staging;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    app::service::terminals::BackupContents c;
    c.serial = "S" + std::to_string(i);
    ids.push_back(staging.stage(std::move(c)));
  }
  for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 4u);
  EXPECT_EQ(staging.size(), 3u);
  EXPECT_FALSE(staging.contains(ids[0]));
  EXPECT_FALSE(staging.take(ids[0]));
  for (int i = 1; i < 4; ++i) {
    ASSERT_TRUE(staging.contains(ids[i]));
    auto c = staging.take(ids[i]);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->serial, "S" + std::to_string(i));
    EXPECT_FALSE(staging.take(ids[i]));
  }
  EXPECT_EQ(staging.size(), 0u);
  EXPECT_FALSE(staging.take(""));
}

class Snapshot : public ::testing::Test {
 protected:
  // root_ is declared before tmp_, so it is constructed first, and DATA_DIR is read after that.
  Snapshot() : tmp_(app::runtime::DATA_DIR.parent_path() / "tmp") { fs::create_directories(tmp_); }
  DataRoot root_;
  fs::path tmp_;
};

TEST_F(Snapshot, CopyIsConsistentWhileWritersRunAndLeavesNothingBehind) {
  {
    auto c = root_.conn();
    c.execute("CREATE TABLE pair_a (n INTEGER)");
    c.execute("CREATE TABLE pair_b (n INTEGER)");
    c.commit();
  }
  // Writers add one row to both tables in each transaction: a copy of one moment has as many
  // rows in the one as in the other.
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      auto c = root_.conn();
      while (!stop) {
        c.execute("INSERT INTO pair_a (n) VALUES (1)");
        c.execute("INSERT INTO pair_b (n) VALUES (1)");
        c.commit();
        ++written;
      }
    });
  }
  // Fifty commits first, so that both tables hold rows; two empty tables would also show a
  // difference of 0 and prove nothing.
  ASSERT_TRUE(wait_for([&] { return written >= 50; }, std::chrono::seconds(20)));
  std::vector<std::string> checks;
  for (int i = 0; i < 3; ++i) {
    // snap lives for one pass of the loop, so its file must be gone by the time the folder is
    // listed at the end.
    auto snap = mt::take_db_snapshot(root_.db(), tmp_, 1741338902);
    ASSERT_TRUE(snap.file);
    const auto path = snap.file->path();
    EXPECT_EQ(path.parent_path(), tmp_);
    EXPECT_EQ((fs::status(path).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    const auto [rc, out] =
        run_command("sqlite3 '" + path.string() + "' 'PRAGMA integrity_check; SELECT (SELECT COUNT(*) FROM pair_a) - "
                    "(SELECT COUNT(*) FROM pair_b), (SELECT COUNT(*) FROM pair_a) > 0;'");
    EXPECT_EQ(rc, 0);
    // The integrity check prints ok; then 0 is the difference between the two row counts and 1
    // says pair_a is not empty.
    EXPECT_EQ(out, "ok\n0|1\n");
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_TRUE(files_in(tmp_).empty());
}

TEST_F(Snapshot, DownloadNameUsesLocalTime) {
  ScopedTz tz("Asia/Karachi");
  // 1741338902 is 09:15:02 UTC on 7 March 2025; Karachi is five hours ahead, which gives 141502.
  EXPECT_EQ(mt::snapshot_download_name(1741338902), "morvanta_talvo_backup_20250307_141502.db");
}

TEST_F(Snapshot, DamagedDatabaseFailsTheCheckAndLeavesNoFile) {
  {
    auto c = root_.conn();
    c.exec_script(
        "CREATE TABLE t1 (a INTEGER); CREATE INDEX t1_a ON t1(a);"
        "CREATE TABLE t2 (a INTEGER); CREATE INDEX t2_a ON t2(a);"
        "INSERT INTO t1 (a) VALUES (1), (2), (3); INSERT INTO t2 (a) VALUES (9);");
  }
  {
    // The first index now points at the second one's pages.
    app::storage::Connection raw(root_.db());
    // Without writable_schema SQLite refuses the UPDATE. Afterwards t1 has three rows, but its
    // index leads to the single entry for 9.
    raw.exec_script(
        "PRAGMA writable_schema=ON;"
        "UPDATE sqlite_master SET rootpage = (SELECT rootpage FROM sqlite_master WHERE name='t2_a') "
        "WHERE name='t1_a';");
  }
  auto snap = mt::take_db_snapshot(root_.db(), tmp_, 0);
  EXPECT_FALSE(snap.file);
  EXPECT_TRUE(files_in(tmp_).empty());
}

}  // namespace
}  // namespace talvo::test
