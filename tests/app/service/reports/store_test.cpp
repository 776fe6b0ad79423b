// Versioned report files: numbering, reserved names, concurrency and clean-up.
#include "app/service/reports/store.hpp"

#include "app/storage/db.hpp"
#include "app/storage/schema.hpp"
#include "app/storage/storage_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

namespace talvo::app::service::reports {
namespace {

namespace fs = std::filesystem;
using storage::Connection;
using storage::testing::TempDir;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so comparing with
// a non-empty payload also proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Adds the report row and returns its id without committing. The transaction belongs to
// store_report, which must be able to undo the row if a later step fails.
std::int64_t insert_row(Connection& db, std::string_view kind, std::string_view fmt, std::int64_t version,
                        const std::string& path) {
  db.execute("INSERT INTO report (kind, filters_json, format, file_path, version, generated_by) "
             "VALUES (?, '{}', ?, ?, ?, 'test')",
             {std::string(kind), std::string(fmt), path, version});
  return db.last_insert_rowid();
}

class ReportStore : public ::testing::Test {
 protected:
  // Prepares the database file once through a short-lived connection; the tests then open their
  // own connections to the same path.
  void SetUp() override {
    Connection c = storage::connect(db_path());
    storage::seed(c);
  }
  std::string db_path() const { return tmp_.file("app.db"); }
  fs::path dir() const { return tmp_.path() / "reports"; }

  // Runs store_report with a callback that inserts the matching row. The version and path are
  // chosen by store_report and handed to the callback, so row and file agree on both.
  StoredFile store(Connection& db, std::string_view kind, std::string_view fmt, std::string_view from,
                   std::string_view to, std::string_view payload) {
    return store_report(db, dir(), kind, fmt, from, to, payload,
                        [&](Connection& c, std::int64_t v, const std::string& p) {
                          return insert_row(c, kind, fmt, v, p);
                        });
  }
  // Names in the reports folder, hidden ones included.
  std::set<std::string> files() const {
    // A folder that was never created counts as empty, so tests can call this before anything has
    // been stored.
    std::set<std::string> out;
    if (fs::exists(dir()))
      for (const auto& e : fs::directory_iterator(dir())) out.insert(e.path().filename().string());
    return out;
  }

  TempDir tmp_;
};

// The counter runs per kind and format and ignores the period: January, February and March get 1,
// 2 and 3, while the first pdf starts again at 1. The period appears only in the file name.
TEST_F(ReportStore, VersionsRunOnPerKindAndFormat) {
  Connection db = storage::connect(db_path());
  const auto a = store(db, "timesheet", "xlsx", "2025-01-01", "2025-01-31", "jan");
  const auto b = store(db, "timesheet", "xlsx", "2025-02-01", "2025-02-28", "feb");
  const auto c = store(db, "timesheet", "xlsx", "2025-03-01", "2025-03-31", "mar");
  const auto d = store(db, "timesheet", "pdf", "2025-03-01", "2025-03-31", "pdf");
  EXPECT_EQ(a.version, 1);
  EXPECT_EQ(b.version, 2);
  EXPECT_EQ(c.version, 3);
  EXPECT_EQ(d.version, 1);
  EXPECT_EQ(c.path, dir() / "timesheet-xlsx-2025-03-01-2025-03-31-v3.xlsx");
  EXPECT_EQ(slurp(c.path), "mar");
  EXPECT_EQ(files(), (std::set<std::string>{"timesheet-xlsx-2025-01-01-2025-01-31-v1.xlsx",
                                            "timesheet-xlsx-2025-02-01-2025-02-28-v2.xlsx",
                                            "timesheet-xlsx-2025-03-01-2025-03-31-v3.xlsx",
                                            "timesheet-pdf-2025-03-01-2025-03-31-v1.pdf"}));
  const auto row = db.query_one("SELECT version, file_path FROM report WHERE id = ?", {c.id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::int64_t>("version"), 3);
  EXPECT_EQ(row->get<std::string>("file_path"), c.path.string());
  // The call must end its own transaction, or the connection would go on holding a lock that other
  // writers wait for.
  EXPECT_FALSE(db.in_transaction());
}

// The table knows only version 1, so 2 would be next. A file nobody recorded already has that
// name, so the number moves on to 3 and the foreign content survives.
TEST_F(ReportStore, StrayFileAtTheNextNameIsSkippedNeverOverwritten) {
  Connection db = storage::connect(db_path());
  store(db, "salary", "csv", "2025-03-01", "2025-03-31", "one");
  fs::create_directories(dir());
  const fs::path stray = dir() / "salary-csv-2025-03-01-2025-03-31-v2.csv";
  std::ofstream(stray) << "someone else's";
  const auto s = store(db, "salary", "csv", "2025-03-01", "2025-03-31", "two");
  EXPECT_EQ(s.version, 3);
  EXPECT_EQ(slurp(stray), "someone else's");
  EXPECT_EQ(slurp(s.path), "two");
}

// Numbers follow what still exists and are not kept in a separate counter. Once both the row and
// the file of version 2 are gone, 2 is free again; a file left behind would keep the number taken,
// as the test above shows.
TEST_F(ReportStore, NewestDeletedWithItsFileGivesItsNumberAgain) {
  Connection db = storage::connect(db_path());
  store(db, "users", "csv", "2025-03-01", "2025-03-01", "one");
  const auto two = store(db, "users", "csv", "2025-03-01", "2025-03-01", "two");
  db.execute("DELETE FROM report WHERE id = ?", {two.id});
  db.commit();
  fs::remove(two.path);
  const auto again = store(db, "users", "csv", "2025-03-01", "2025-03-01", "again");
  EXPECT_EQ(again.version, 2);
  EXPECT_EQ(slurp(again.path), "again");
}

// The trigger makes SQLite refuse the insert. The error must reach the caller with the reserved
// name released and the transaction closed, so that the connection stays usable.
TEST_F(ReportStore, FailedInsertLeavesNoFileAndNoRow) {
  Connection db = storage::connect(db_path());
  db.execute("CREATE TRIGGER no_reports BEFORE INSERT ON report BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  EXPECT_THROW(store(db, "devices", "xlsx", "2025-03-01", "2025-03-01", "x"), storage::DbError);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM report")->get<std::int64_t>("n"), 0);
  EXPECT_FALSE(db.in_transaction());
}

// Here the insert itself succeeds and the callback throws afterwards. The row therefore has to be
// rolled back as well, and the exception must arrive with its own type.
TEST_F(ReportStore, FailureAfterReservingRemovesBothFiles) {
  Connection db = storage::connect(db_path());
  EXPECT_THROW(store_report(db, dir(), "devices", "csv", "2025-03-01", "2025-03-01", "x",
                            [](Connection& c, std::int64_t v, const std::string& p) -> std::int64_t {
                              insert_row(c, "devices", "csv", v, p);
                              throw std::runtime_error("late failure");
                            }),
               std::runtime_error);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(db.query_one("SELECT COUNT(*) AS n FROM report")->get<std::int64_t>("n"), 0);
}

// Six threads store four reports each under one kind, format and period, so all 24 calls compete
// for the same numbers. Every thread opens its own connection, as separate processes would.
TEST_F(ReportStore, ConcurrentCallsGetDistinctVersionsAndFiles) {
  constexpr int kThreads = 6, kEach = 4;
  std::mutex m;
  std::vector<std::pair<StoredFile, std::string>> made;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Connection db = storage::connect(db_path());
      for (int i = 0; i < kEach; ++i) {
        const std::string payload = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto s = store(db, "attendance", "csv", "2025-03-07", "2025-03-07", payload);
        // The lock protects only the result list. Taking it after store keeps the calls themselves
        // overlapping, which is the point of the test.
        std::lock_guard lock(m);
        made.emplace_back(s, payload);
      }
    });
  // All threads are joined before the list is read, so no lock is needed from here on.
  for (auto& t : threads) t.join();
  ASSERT_EQ(made.size(), static_cast<std::size_t>(kThreads * kEach));
  Connection db = storage::connect(db_path());
  std::set<std::int64_t> versions;
  for (const auto& [s, payload] : made) {
    versions.insert(s.version);
    EXPECT_EQ(slurp(s.path), payload);
    const auto row = db.query_one("SELECT version, file_path FROM report WHERE id = ?", {s.id});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get<std::int64_t>("version"), s.version);
    EXPECT_EQ(row->get<std::string>("file_path"), s.path.string());
  }
  EXPECT_EQ(versions.size(), made.size());
  // 24 distinct numbers with 24 as the highest mean that the versions run from 1 without a gap.
  EXPECT_EQ(*versions.rbegin(), kThreads * kEach);
  EXPECT_EQ(files().size(), made.size());  // no temporary file left behind
}

}  // namespace
}  // namespace talvo::app::service::reports
