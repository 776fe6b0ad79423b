/*
 * Exercises backup_db and the snapshot made during a schema upgrade on real SQLite files in a
 * throw-away folder. The tests judge the outcome mainly from what is left there: the content and
 * mode of app.db.bak, and any other app.db* names. Failure cases are produced on purpose, by
 * breaking an index on disk or by blocking the snapshot's name, and the state that existed before
 * has to survive them.
 */
#include "app/storage/db.hpp"
#include "app/storage/schema.hpp"
#include "app/storage/snapshot.hpp"
#include "storage_fixture.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace talvo::app::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Table names are read from the database itself, so comparing two of these maps also compares the
// sets of tables: one missing on either side makes them unequal.
std::map<std::string, std::int64_t> row_counts(Connection& conn) {
  std::map<std::string, std::int64_t> out;
  for (const auto& r : conn.query("SELECT name FROM sqlite_master WHERE type='table'")) {
    std::string t = r[0].as_text();
    out[t] = conn.query_one("SELECT COUNT(*) FROM \"" + t + "\"")->get<std::int64_t>(0);
  }
  return out;
}

// Entries of the folder other than the database, its journal files and the snapshot.
std::vector<std::string> stray_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // rfind with position 0 can match only at the start, so this is a prefix test: app.db.bak.tmp
    // would be reported, other.tmp would not.
    if (n.rfind("app.db", 0) == 0 && n != "app.db.bak" && n != "app.db" && n != "app.db-wal" &&
        n != "app.db-shm")
      out.push_back(n);
  }
  return out;
}

TEST(Snapshot, SoundDatabaseGivesVerifiedCopyWithSameRows) {
  TempDir dir;
  std::string path = dir.file("app.db");
  Connection conn = connect(path);
  seed(conn);
  conn.execute("INSERT INTO user (pin, name) VALUES ('1', 'Ann')");
  conn.commit();  // lives in the write-ahead log only
  conn.execute("INSERT INTO user (pin, name) VALUES ('2', 'Uncommitted')");  // not part of the copy

  auto result = backup_db(path);
  ASSERT_TRUE(result);
  EXPECT_EQ(fs::path(*result), dir.path() / "app.db.bak");
  // It holds what the database holds (the secret, password hashes): owner-only.
  EXPECT_EQ(fs::status(*result).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(stray_files(dir.path()).empty());
  // Without the rollback conn would still see its own pending insert and count one user more than
  // the copy.
  conn.rollback();

  Connection bak(*result);
  EXPECT_EQ(bak.query_one("PRAGMA integrity_check")->get<std::string>(0), "ok");
  EXPECT_EQ(row_counts(bak), row_counts(conn));
  EXPECT_EQ(bak.query_one("SELECT name FROM user")->get<std::string>(0), "Ann");
}

// Overwrites the middle of the index's root page so that the copy fails its
// integrity check.
void corrupt_index(const std::string& path) {
  // Declared outside the block because they are needed after the connection's scope has ended and
  // the file is edited as raw bytes.
  std::int64_t page_size, root;
  {
    Connection c(path);
    // Leaving write-ahead mode puts the pages into the main file, where the overwrite below can
    // reach them.
    c.exec_script(
        "PRAGMA journal_mode=DELETE; CREATE TABLE big (id INTEGER PRIMARY KEY, v TEXT);"
        "CREATE INDEX big_v ON big(v);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 2000) "
        "INSERT INTO big (v) SELECT printf('value-%06d', i) FROM n;");
    page_size = c.query_one("PRAGMA page_size")->get<std::int64_t>(0);
    root = c.query_one("SELECT rootpage FROM sqlite_master WHERE name='big_v'")->get<std::int64_t>(0);
  }
  // Opening for both in and out keeps the existing content; out alone would truncate the database.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // SQLite numbers pages from 1. With 4096-byte pages and root 5 the write starts at 4 * 4096 + 8
  // = 16392 and runs for 2048 bytes, leaving the first 8 bytes of the page header as they were.
  f.seekp((root - 1) * page_size + 8);
  std::string junk(static_cast<std::size_t>(page_size / 2), '\x5a');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

TEST(Snapshot, DamagedDatabaseKeepsPreviousSnapshot) {
  TempDir dir;
  std::string path = dir.file("app.db");
  {
    // Scoped because corrupt_index switches the journal mode, and leaving write-ahead mode needs
    // exclusive access to the file.
    Connection conn = connect(path);
    seed(conn);
  }
  ASSERT_TRUE(backup_db(path));
  std::string good = read_file(dir.path() / "app.db.bak");

  corrupt_index(path);
  EXPECT_FALSE(backup_db(path));
  EXPECT_EQ(read_file(dir.path() / "app.db.bak"), good);
  EXPECT_TRUE(stray_files(dir.path()).empty());
}

// SQLite's ordinary open creates a missing file, so an empty folder shows that the attempt did not
// leave a new app.db behind.
TEST(Snapshot, MissingDatabaseGivesNoneAndCreatesNothing) {
  TempDir dir;
  EXPECT_FALSE(backup_db(dir.file("app.db")));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Snapshot, FailedPreMigrationSnapshotIsWarnedAndMigrationGoesOn) {
  TempDir dir;
  std::string path = dir.file("app.db");
  {
    Connection conn = connect(path);
    seed(conn);
    // Only the stored version number changes, the tables stay as they are; reopening then has to
    // migrate from 17 to 19.
    conn.execute("PRAGMA user_version = 17");
  }
  // A folder where the snapshot should go makes the final rename fail.
  fs::create_directories(dir.path() / "app.db.bak" / "keep");

  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  // register_logger throws on a name already taken, so the present "api" logger is remembered and
  // dropped before the capturing one goes in.
  auto previous = spdlog::get("api");
  spdlog::drop("api");
  auto logger = std::make_shared<spdlog::logger>("api", sink);
  spdlog::register_logger(logger);

  Connection conn = connect(path);
  seed(conn);
  // The sink refers to the local stream, so the capturing logger must leave the registry before
  // this test ends.
  spdlog::drop("api");
  if (previous) spdlog::register_logger(previous);

  EXPECT_EQ(schema_version(conn), 19);
  // spdlog's default pattern writes the level in brackets, which is what this search relies on.
  EXPECT_NE(log.str().find("[warning]"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("snapshot"), std::string::npos) << log.str();
  EXPECT_TRUE(fs::is_directory(dir.path() / "app.db.bak" / "keep"));
  EXPECT_TRUE(stray_files(dir.path()).empty());
}

}  // namespace
}  // namespace talvo::app::storage
