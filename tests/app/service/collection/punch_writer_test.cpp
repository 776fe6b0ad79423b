// The writer of a pull gathering its rows into multi-row statements: the same rows, ids,
// chain, id sequence and indexes as storing the log punch by punch, whatever the table
// held before.
#include "app/service/collection/punch_store.hpp"
#include "app/storage/punches.hpp"
#include "sync_fixture.hpp"
#include "zk/attendance.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace talvo::test::sync {
namespace {

namespace sync = app::service::collection;
using storage::Value;

struct Before {
  const char* name;
  // Statements run on the database before the log is stored.
  std::function<void(storage::Connection&, const std::vector<zk::Attendance>&)> setup;
  bool chain_verifies = true;  // false: the set-up itself leaves a link that does not
};
void PrintTo(const Before& b, std::ostream* os) { *os << b.name; }

// A log of S1 over a few days: codes of every kind, punches read twice, one time of the
// day's first hour the Berlin zone skips, one time written in another form, and many PINs
// punching twice a day (more PIN-days than the writer first makes room for).
std::vector<zk::Attendance> make_log() {
  std::mt19937 rng(11);
  std::vector<zk::Attendance> log;
  for (int i = 0; i < 1500; ++i) {
    zk::DateTime t{2024, 3, 29 + static_cast<int>(rng() % 3), static_cast<int>(rng() % 24),
                   static_cast<int>(rng() % 60), static_cast<int>(rng() % 4) * 15};
    const int codes[] = {0, 1, 4, 255, 0, 2};
    log.emplace_back(std::to_string(1 + rng() % 9), t, static_cast<int>(rng() % 16), codes[rng() % 6]);
    if (i % 40 == 0) log.push_back(log[rng() % log.size()]);
  }
  for (int i = 0; i < 2400; ++i) {
    zk::DateTime t{2024, 3, 29 + (i / 400) % 3, 6 + static_cast<int>(rng() % 12), static_cast<int>(rng() % 60), 0};
    log.emplace_back(std::to_string(100 + i % 400), t, 1, 0);
  }
  log.emplace_back("3", zk::DateTime{2024, 3, 31, 2, 30, 0}, 1, 0);
  return log;
}

class Gathered : public SyncDb, public ::testing::WithParamInterface<Before> {
 protected:
  // Every row of the punch table and its link, the id sequence and the table's indexes.
  static std::vector<std::string> dump(storage::Connection& c) {
    std::vector<std::string> out;
    for (const auto& r : c.query(
             "SELECT a.id, a.device_serial, a.site_id, a.pin, a.timestamp, a.punch_utc, a.verify_method, "
             "a.punch_type, r.id, r.prev_hash, r.cur_hash FROM attendance a LEFT JOIN record_hash r ON r.punch_id=a.id "
             "ORDER BY a.id"))
      out.push_back(r.to_json().dump());
    for (const auto& r : c.query("SELECT name, seq FROM sqlite_sequence ORDER BY name")) out.push_back(r.to_json().dump());
    for (const auto& r : c.query("SELECT name, sql FROM sqlite_master WHERE tbl_name='attendance' ORDER BY name"))
      out.push_back(r.to_json().dump());
    return out;
  }
};

TEST_P(Gathered, StoresWhatPunchByPunchInsertionStores) {
  const auto log = make_log();
  conn_.execute("UPDATE site SET tz='Europe/Berlin' WHERE id=1");
  GetParam().setup(conn_, log);
  conn_.commit();
  conn_.exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
  auto other = storage::testing::TempDir();
  const std::string other_path = other.file("app.db");
  std::filesystem::copy_file(path_, other_path);
  auto gathered = storage::connect(other_path);

  std::vector<bool> one_by_one, together;
  for (const auto& a : log)
    one_by_one.push_back(sync::_insert_attendance(conn_, "S1", a.user_id, a.timestamp.str(), a.status, a.punch));
  {
    sync::PunchWriter w(gathered, "S1", sync::PunchWriter::Mode::Gathered);
    for (const auto& a : log) together.push_back(w.insert(a));
    w.insert("4", "2024-03-30 10:00:00.5", 1, 0);  // a time of another form stores through the table
    w.insert("4", "2024-03-30 18:00:00", 1, 0);
    w.finish();
  }
  sync::_insert_attendance(conn_, "S1", "4", "2024-03-30 10:00:00.5", 1, 0);
  sync::_insert_attendance(conn_, "S1", "4", "2024-03-30 18:00:00", 1, 0);
  conn_.commit();
  gathered.commit();
  EXPECT_EQ(one_by_one, together);
  EXPECT_EQ(dump(conn_), dump(gathered));
  if (GetParam().chain_verifies)
    EXPECT_EQ(storage::verify_attendance_chain(gathered), std::make_pair(true, std::int64_t{-1}));
  EXPECT_EQ(gathered.query_one("PRAGMA integrity_check")->get<std::string>(0), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Tables, Gathered,
    ::testing::Values(
        Before{"EmptyTable", [](storage::Connection&, const std::vector<zk::Attendance>&) {}},
        Before{"OtherTerminalOnTheSameDays",
               [](storage::Connection& c, const std::vector<zk::Attendance>&) {
                 for (int d = 29; d <= 31; ++d)
                   for (int pin = 1; pin <= 9; pin += 2)
                     sync::_insert_attendance(c, "S2", std::to_string(pin), "2024-03-" + std::to_string(d) + " 06:00:00",
                                              1, 0);
               }},
        // The last punches of the log are stored already: their numbers are still used up.
        Before{"EarlierPullStoredPartOfTheLog",
               [](storage::Connection& c, const std::vector<zk::Attendance>& log) {
                 for (std::size_t i = 0; i < log.size(); i += (i < log.size() / 2 ? 3 : 1))
                   if (i < log.size() / 2 || i + 5 >= log.size())
                     sync::_insert_attendance(c, "S1", log[i].user_id, log[i].timestamp.str(), log[i].status,
                                              log[i].punch);
               }},
        // A link names a punch id the writer would give next (ids once set back by hand).
        Before{"LinkAheadOfTheIds",
               [](storage::Connection& c, const std::vector<zk::Attendance>&) {
                 sync::_insert_attendance(c, "S2", "1", "2024-03-29 06:00:00", 1, 0);
                 c.execute("INSERT INTO record_hash (punch_id, prev_hash, cur_hash) VALUES (5, 'x', 'y')");
               },
               false}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows still waiting when the writer goes out of scope without finish() are written then,
// and the indexes it set aside are back.
TEST_F(SyncDb, GatheredWriterLeftWithoutFinishWritesItsRows) {
  auto indexes = [&] {
    std::vector<std::string> out;
    for (const auto& r : conn_.query("SELECT name FROM sqlite_master WHERE tbl_name='attendance' ORDER BY name"))
      out.push_back(r.get<std::string>(0));
    return out;
  };
  const auto before = indexes();
  {
    sync::PunchWriter w(conn_, "S1", sync::PunchWriter::Mode::Gathered);
    for (int i = 0; i < 100; ++i)
      w.insert("7", "2024-06-01 08:" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + i / 50), 1, 0);
  }
  conn_.commit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance"), 100);
  EXPECT_EQ(indexes(), before);
  EXPECT_EQ(storage::verify_attendance_chain(conn_), std::make_pair(true, std::int64_t{-1}));
}

}  // namespace
}  // namespace talvo::test::sync
