/*
 * Checks how a terminal's local punch time becomes a site id and a UTC text, and how stored
 * punches are linked into a hash chain. The zone cases read one shared seeded database, whereas
 * the chain tests build a new file per test. In the chain tests a punch goes through
 * site_punch_utc, then an insert into attendance, then record_attendance_hash, all on one
 * connection and before its commit. verify_attendance_chain then gives a pair: true with -1 for a
 * sound chain, or false with the id of the first broken punch.
 */
#include "app/storage/db.hpp"
#include "app/storage/punches.hpp"
#include "app/storage/schema.hpp"
#include "storage_fixture.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace talvo::app::storage {
namespace {

using testing::TempDir;

// ---------------------------------------------------------------- site time

// Expected UTC values were computed with Python's zoneinfo (fold=0, which takes
// the offset in force before a change for both skipped and repeated times).
struct SiteTimeCase {
  const char* name;
  const char* serial;
  const char* timestamp;
  std::optional<std::int64_t> site_id;
  std::optional<std::string> utc;  // "default:<utc>" rows are checked in the default zone
};

// GoogleTest finds this by argument lookup, so a failing case is printed by its name instead of as
// raw bytes.
void PrintTo(const SiteTimeCase& c, std::ostream* os) { *os << c.name; }

class SiteTimeTable : public ::testing::TestWithParam<SiteTimeCase> {
 protected:
  // One database for the whole table: the cases only read.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    Connection conn = connect(dir_->file("app.db"));
    seed(conn);
    // Foreign keys are off during the inserts because GHOST points at site 99, which has no row.
    // Sites 5 and 6 carry a zone name that cannot be resolved and an empty one, to reach the
    // default zone.
    conn.exec_script(R"(
      PRAGMA foreign_keys=OFF;
      INSERT INTO site (id, org_id, name, tz) VALUES (2, 1, 'Riyadh', 'Asia/Riyadh');
      INSERT INTO site (id, org_id, name, tz) VALUES (3, 1, 'Berlin', 'Europe/Berlin');
      INSERT INTO site (id, org_id, name, tz) VALUES (4, 1, 'New York', 'America/New_York');
      INSERT INTO site (id, org_id, name, tz) VALUES (5, 1, 'Nowhere', 'Mars/Olympus');
      INSERT INTO site (id, org_id, name, tz) VALUES (6, 1, 'Blank', '');
      INSERT INTO site (id, org_id, name, tz) VALUES (7, 1, 'Kolkata', 'Asia/Kolkata');
      INSERT INTO device (serial, site_id) VALUES ('RUH', 2), ('BER', 3), ('NYC', 4), ('MARS', 5),
                                                  ('BLANK', 6), ('CCU', 7), ('NOSITE', NULL),
                                                  ('GHOST', 99);
      PRAGMA foreign_keys=ON;
    )");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Runs before each case, so the cases share the file but not a connection.
  void SetUp() override { conn_ = connect(dir_->file("app.db")); }

  static inline TempDir* dir_ = nullptr;
  Connection conn_;
};

TEST_P(SiteTimeTable, Converts) {
  const auto& c = GetParam();
  SiteTime got = site_punch_utc(conn_, c.serial, c.timestamp);
  EXPECT_EQ(got.site_id, c.site_id);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  if (c.utc && c.utc->rfind("default:", 0) == 0) {
    // Falls back to the build's default zone: same result as that zone gives.
    auto expected = local_to_utc(c.timestamp, date::locate_zone(default_tz()));
    EXPECT_EQ(got.punch_utc, expected);
    // The literal after the 8 characters of "default:" was worked out for UTC, so it is compared
    // only in a build whose default zone is UTC.
    if (default_tz() == "UTC") EXPECT_EQ(got.punch_utc, c.utc->substr(8));
  } else {
    EXPECT_EQ(got.punch_utc, c.utc);
  }
}

// Riyadh is three hours ahead, so 08:15 becomes 05:15Z. Berlin 02:30 on 31 March is skipped and
// takes the earlier offset +1, giving 01:30Z; 02:30 on 27 October occurs twice and takes the
// earlier +2, giving 00:30Z. A missing site row keeps its id 99 and uses the default zone, while
// an unknown terminal gives neither site nor time. The name function must return unique names of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Zones, SiteTimeTable,
    ::testing::Values(
        SiteTimeCase{"FixedOffset", "RUH", "2024-03-05 08:15:00", 2, "2024-03-05T05:15:00Z"},
        SiteTimeCase{"TSeparator", "RUH", "2024-03-05T08:15:00", 2, "2024-03-05T05:15:00Z"},
        SiteTimeCase{"OneDigitFields", "RUH", "2024-3-5 8:15:0", 2, "2024-03-05T05:15:00Z"},
        SiteTimeCase{"HalfHourZone", "CCU", "2024-12-31 23:00:00", 7, "2024-12-31T17:30:00Z"},
        SiteTimeCase{"BerlinSummer", "BER", "2024-07-01 12:00:00", 3, "2024-07-01T10:00:00Z"},
        SiteTimeCase{"BerlinWinter", "BER", "2024-01-15 23:59:59", 3, "2024-01-15T22:59:59Z"},
        SiteTimeCase{"BerlinGap", "BER", "2024-03-31 02:30:00", 3, "2024-03-31T01:30:00Z"},
        SiteTimeCase{"BerlinOverlap", "BER", "2024-10-27 02:30:00", 3, "2024-10-27T00:30:00Z"},
        SiteTimeCase{"NewYorkGap", "NYC", "2024-03-10 02:30:00", 4, "2024-03-10T07:30:00Z"},
        SiteTimeCase{"NewYorkOverlap", "NYC", "2024-11-03 01:30:00", 4, "2024-11-03T05:30:00Z"},
        SiteTimeCase{"UnknownZone", "MARS", "2024-03-05 08:15:00", 5, "default:2024-03-05T08:15:00Z"},
        SiteTimeCase{"EmptyZone", "BLANK", "2024-03-05 08:15:00", 6, "default:2024-03-05T08:15:00Z"},
        SiteTimeCase{"TerminalWithoutSite", "NOSITE", "2024-03-05 08:15:00", std::nullopt,
                     "default:2024-03-05T08:15:00Z"},
        SiteTimeCase{"SiteRowMissing", "GHOST", "2024-03-05 08:15:00", 99, "default:2024-03-05T08:15:00Z"},
        SiteTimeCase{"UnknownTerminal", "NOPE", "2024-03-05 08:15:00", std::nullopt, std::nullopt},
        SiteTimeCase{"NoSeconds", "RUH", "2024-03-05 08:15", 2, std::nullopt},
        SiteTimeCase{"FractionalSeconds", "RUH", "2024-03-05 08:15:00.5", 2, std::nullopt},
        SiteTimeCase{"TrailingBlank", "RUH", "2024-03-05 08:15:00 ", 2, std::nullopt},
        SiteTimeCase{"TwoDigitYear", "RUH", "24-03-05 08:15:00", 2, std::nullopt},
        SiteTimeCase{"NoSuchDay", "RUH", "2024-02-30 08:15:00", 2, std::nullopt},
        SiteTimeCase{"HourOutOfRange", "RUH", "2024-03-05 24:00:00", 2, std::nullopt},
        SiteTimeCase{"Empty", "RUH", "", 2, std::nullopt},
        SiteTimeCase{"Words", "RUH", "yesterday", 2, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- hash chain

TEST(PunchHash, KnownValuesAndTextForm) {
  PunchRecord p{"DEV1", "7", "2024-03-05 08:15:00", 1, "0"};
  // The digests are fixed literals because stored links are checked by recomputing them: a change
  // to the text form of a field would make existing chains fail.
  EXPECT_EQ(_punch_hash(p, CHAIN_GENESIS),
            "6aaaa9e9a91905ab0a518813db8bab72097c2a2cc962fd70f887391479d694d4");
  // A NULL value is "None"; a missing one is the empty text.
  PunchRecord q{"DEV1", "7", "2024-03-05 08:15:00", Value(), std::nullopt};
  EXPECT_EQ(_punch_hash(q, CHAIN_GENESIS),
            "a3c7cb70c55a830a20b12b6f858cb7f14e873ca0314d5206b48ffc10173b2827");
  // UTF-8 text and negative integers.
  PunchRecord r{"\xc3\x84", "7", "t", -3, "x"};
  EXPECT_EQ(_punch_hash(r, "abc"), "3e6b00709ca5cf11df9c0c5fcffdfbfbd7552776cbe1122f8b83c68a03fd51f7");
  // The values are joined without separators.
  PunchRecord a{"D", "1", "t", 1, "10"};
  PunchRecord b{"D", "1", "t", 11, "0"};
  // With serial, pin and time equal, the verify method and punch type join to "110" both ways: "1"
  // + "10" and "11" + "0".
  EXPECT_EQ(_punch_hash(a, "p"), _punch_hash(b, "p"));
  EXPECT_EQ(CHAIN_GENESIS.size(), 64u);
}

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("app.db");
    conn_ = connect(path_);
    seed(conn_);
    // attendance.device_serial references device, so both terminals must exist before a punch can
    // be stored.
    conn_.exec_script("INSERT INTO device (serial, site_id) VALUES ('A', 1), ('B', 1);");
  }
  // Stores a punch the way the attendance collection does; returns its id.
  std::int64_t store(Connection& c, const std::string& serial, const std::string& pin,
                     const std::string& ts, int verify = 1, const std::string& type = "0") {
    auto st = site_punch_utc(c, serial, ts);
    // A punch with the same terminal, pin and timestamp as a stored one is ignored instead of
    // raising an error.
    c.execute(
        "INSERT OR IGNORE INTO attendance (device_serial, pin, timestamp, verify_method, punch_type, "
        "site_id, punch_utc) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {serial, pin, ts, verify, type, Value(st.site_id), Value(st.punch_utc)});
    // This must come before reading the rowid: after an ignored insert, last_insert_rowid() still
    // holds the id of an earlier insert, and the wrong punch would be linked.
    if (c.changes() == 0) return -1;
    std::int64_t id = c.last_insert_rowid();
    // The record must hold the same values as the row just inserted, since verification recomputes
    // the hash from the row. The commit is left to the caller, so punch and link are stored or
    // lost together.
    record_attendance_hash(c, id, PunchRecord{serial, pin, ts, verify, type});
    return id;
  }
  // Declared before conn_, so it is destroyed after the connection has closed.
  TempDir dir_;
  std::string path_;
  Connection conn_;
};

TEST_F(Chain, LinksRunAcrossTerminalsInStoringOrder) {
  auto p1 = store(conn_, "A", "1", "2024-05-02 09:00:00");
  auto p2 = store(conn_, "B", "2", "2024-05-01 08:00:00");  // other terminal, earlier time
  conn_.commit();
  // Sorting by the link's own id gives the storing order; sorting by punch time would put the
  // second punch first.
  auto links = conn_.query("SELECT punch_id, prev_hash, cur_hash FROM record_hash ORDER BY id");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].get<std::int64_t>("punch_id"), p1);
  EXPECT_EQ(links[0].get<std::string>("prev_hash"), CHAIN_GENESIS);
  EXPECT_EQ(links[0].get<std::string>("cur_hash"),
            _punch_hash(PunchRecord{"A", "1", "2024-05-02 09:00:00", 1, "0"}, CHAIN_GENESIS));
  EXPECT_EQ(links[1].get<std::int64_t>("punch_id"), p2);
  EXPECT_EQ(links[1].get<std::string>("prev_hash"), links[0].get<std::string>("cur_hash"));
  EXPECT_EQ(verify_attendance_chain(conn_), (std::pair<bool, std::int64_t>{true, -1}));

  // A second link for the same punch is ignored without error.
  record_attendance_hash(conn_, p1, PunchRecord{"X", "9", "t", 0, "1"});
  conn_.commit();
  // Still two links: the punch id is unique in record_hash, and the first link for p1 stays as it
  // was.
  EXPECT_EQ(conn_.query_one("SELECT COUNT(*) FROM record_hash")->get<int>(0), 2);
}

TEST_F(Chain, LinkIsDiscardedWithItsUncommittedPunch) {
  {
    Connection c = connect(path_);
    store(c, "A", "1", "2024-05-02 09:00:00");
  }  // closed without commit
  // Read through the other connection, which sees committed data only; a link left without its
  // punch would show up here.
  EXPECT_EQ(conn_.query_one("SELECT COUNT(*) FROM record_hash")->get<int>(0), 0);
  EXPECT_EQ(conn_.query_one("SELECT COUNT(*) FROM attendance")->get<int>(0), 0);
}

struct TamperCase {
  const char* name;
  const char* sql;       // run after punches 1..4 (A, B, A, B) are linked
  std::int64_t broken;   // expected first broken punch id, -1 for a sound chain
};

// Chain already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class ChainTamper : public Chain, public ::testing::WithParamInterface<TamperCase> {};

TEST_P(ChainTamper, FirstBrokenLinkIsNamed) {
  // The file is new, so the four punches get ids 1 to 4, which the SQL of the cases relies on.
  store(conn_, "A", "1", "2024-05-01 08:00:00");
  store(conn_, "B", "2", "2024-05-01 08:01:00");
  store(conn_, "A", "3", "2024-05-01 08:02:00");
  store(conn_, "B", "4", "2024-05-01 08:03:00");
  conn_.commit();
  conn_.exec_script(GetParam().sql);
  auto [ok, id] = verify_attendance_chain(conn_);
  EXPECT_EQ(ok, GetParam().broken == -1);
  EXPECT_EQ(id, GetParam().broken);
}

// Deleting punch 2 is reported at punch 3, the next one still present, while deleting punch 4
// leaves no later punch to report and the result stays sound. Clearing terminal B alters the
// hashed serial of punches 2 and 4, and the first of them is named.
INSTANTIATE_TEST_SUITE_P(
    Walk, ChainTamper,
    ::testing::Values(
        TamperCase{"Untouched", "", -1},
        TamperCase{"EditedTimestamp", "UPDATE attendance SET timestamp='2024-05-01 07:02:00' WHERE id=3;", 3},
        TamperCase{"EditedVerifyMethod", "UPDATE attendance SET verify_method=NULL WHERE id=2;", 2},
        TamperCase{"EditedPinOfFirst", "UPDATE attendance SET pin='99' WHERE id=1;", 1},
        TamperCase{"DeletedPunchNamesNextSurvivor", "DELETE FROM attendance WHERE id=2;", 3},
        TamperCase{"DeletedLastPunch", "DELETE FROM attendance WHERE id=4;", -1},
        TamperCase{"DeletedTerminal",
                   "UPDATE attendance SET device_serial=NULL WHERE device_serial='B'; "
                   "DELETE FROM device WHERE serial='B';",
                   2},
        TamperCase{"EditedStoredLink", "UPDATE record_hash SET cur_hash='00' WHERE punch_id=4;", 4}),
    [](const auto& info) { return std::string(info.param.name); });

// With no links there is nothing to contradict, so the walk must report success and not a missing
// first link.
TEST_F(Chain, EmptyChainIsSound) {
  EXPECT_EQ(verify_attendance_chain(conn_), (std::pair<bool, std::int64_t>{true, -1}));
}

TEST_F(Chain, ConcurrentWritersKeepOneUnbrokenLine) {
  constexpr int kThreads = 4;
  constexpr int kPunches = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        // Each thread opens its own connection, so the writers compete through the database file
        // and not through shared C++ state.
        Connection c = connect(path_);
        for (int i = 0; i < kPunches; ++i) {
          char ts[32];
          // The thread number is the hour and the counter the minute, so thread 3 at step 7 writes
          // 03:07:00. This keeps the times valid and distinct; kPunches must stay at 60 or less.
          std::snprintf(ts, sizeof ts, "2024-05-01 %02d:%02d:00", t, i);
          store(c, t % 2 ? "A" : "B", std::to_string(t), ts);
          // Ends the write transaction after each punch, which lets the other writers in between.
          c.commit();
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);

  auto links = conn_.query("SELECT punch_id, prev_hash, cur_hash FROM record_hash ORDER BY id");
  // 4 threads with 40 punches give 160 links; a punch skipped as a duplicate would lower the
  // count.
  ASSERT_EQ(links.size(), static_cast<std::size_t>(kThreads * kPunches));
  std::string prev = CHAIN_GENESIS;
  std::set<std::int64_t> punch_ids;
  for (const auto& l : links) {
    EXPECT_EQ(l.get<std::string>("prev_hash"), prev);  // no fork: each link follows the last
    prev = l.get<std::string>("cur_hash");
    punch_ids.insert(l.get<std::int64_t>("punch_id"));
  }
  // The set drops repeats, so equal sizes prove that no punch was linked twice.
  EXPECT_EQ(punch_ids.size(), links.size());
  EXPECT_EQ(verify_attendance_chain(conn_), (std::pair<bool, std::int64_t>{true, -1}));
}

}  // namespace
}  // namespace talvo::app::storage
