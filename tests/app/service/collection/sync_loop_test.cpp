// The terminal sync loop on a fake clock, against fake terminals.
#include "app/service/collection/sync_loop.hpp"
#include "app/service/collection/sync_threads.hpp"
#include "app/service/terminals/pull.hpp"
#include "app/service/collection/pull_session.hpp"
#include "zk/exception.hpp"
#include "support/test_terminal.hpp"
#include "sync_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace talvo::test::sync {
namespace {

namespace sync = app::service::collection;
using json = nlohmann::ordered_json;

// Builds a punch in June 2024: punch("7", 3, 17) is expected back from the loop as pin 7 at
// 2024-06-03 17:00:00 with verify 1 and punch 0.
std::string punch(const std::string& pin, int day, int hour) {
  return zkrec::punch40(1, pin, 1, zkrec::packed_time(2024, 6, day, hour, 0, 0), 0);
}

// Runs the loop in the test's own thread on the fake clock. The clock's sleep hook is where a test
// changes things between passes and where the stop is set, so the back-off is checked without
// waiting in real time.
class Loop : public SyncDb {
 protected:
  Loop() : t1(20, 0, std::nullopt, "S1"), t2(21, 0, std::nullopt, "S2") {}
  void SetUp() override {
    SyncDb::SetUp();
    sync::_reset_state();
    // Records the fake time and the arguments of each relocation scan, then answers with `found`.
    // That list starts empty, so a scan locates nothing unless the test fills it.
    sync::set_scanner([this](const std::string& subnet, const std::vector<std::string>& keys) {
      scans.push_back({clock.now(), subnet, keys});
      return found;
    });
    point("S1", t1);
    point("S2", t2);
    // A fixed old value shows whether the loop touched last_seen: a failed pass must leave it, a
    // successful one must replace it.
    conn_.execute("UPDATE device SET last_seen='2000-01-01 00:00:00'");
    conn_.commit();
  }
  void TearDown() override {
    // The scanner set in SetUp captures `this`, so it has to be removed before the fixture is
    // destroyed.
    sync::set_scanner({});
    sync::_reset_state();
  }
  void point(const std::string& serial, TestTerminal& t) { point(serial, t.ip(), t.port()); }
  // Commits on a connection of its own, so the new address is visible to the connection the
  // factory opens at the next pass, also when this is called from a sleep hook.
  void point(const std::string& serial, const std::string& ip, int port) {
    auto c = storage::connect(path_);
    c.execute("UPDATE device SET ip=?, port=? WHERE serial=?", {ip, port, serial});
    c.commit();
  }
  // An address of the block where nothing listens: connecting is refused at once.
  void point_dead(const std::string& serial) { point(serial, loopback_block().host(250), 4370); }

  // Runs the loop of `serial` in this thread until `passes` sleeps are done; `between[n]`
  // runs after the n-th sleep of this run.
  void run(const std::string& serial, int interval, std::size_t passes,
           std::map<std::size_t, std::function<void()>> between = {}) {
    auto stop = std::make_shared<platform::StopEvent>();
    // The clock counts sleeps over the whole test, so a second run needs its own zero. With one
    // earlier sleep and `passes` 2, the stop comes at n = 3.
    const std::size_t base = clock.sleeps().size();
    clock.on_sleep([&, stop, base](std::size_t n) {
      // The action comes before the stop check, so one registered for the last sleep still runs,
      // though no pass follows it.
      if (auto it = between.find(n - base); it != between.end()) it->second();
      if (n - base >= passes) stop->set();
    });
    sync::sync_loop(factory(), path_, serial, interval, on_events(), stop);
    // The hook holds references to this call's locals and must not outlive it.
    clock.on_sleep(nullptr);
  }
  app::service::collection::DriverFactory factory() {
    // Reads the row afresh at each call, which is how a changed address reaches the loop's next
    // pass.
    return [this](const std::string& sn) -> std::optional<storage::Row> {
      ++factory_calls;
      // Makes the next `factory_fails` calls throw before any row is read. The call counter above
      // includes these failed calls.
      if (factory_fails > 0) {
        --factory_fails;
        throw storage::DbError("database is locked", 5);
      }
      auto c = storage::connect(path_);
      return storage::get_device(c, sn);
    };
  }
  app::service::collection::OnEvents on_events() {
    return [this](const json& events, const std::string& type) { sent.push_back({type, events}); };
  }
  std::vector<double> sleeps_from(std::size_t first) {
    auto all = clock.sleeps();
    return std::vector<double>(all.begin() + static_cast<long>(first), all.end());
  }
  // Joins the chosen columns with "|". SQL NULL shows as "NULL" and an empty text as nothing, so a
  // cleared address gives a leading "|". The row must exist.
  std::string row_text(const std::string& serial, const std::string& columns) {
    auto r = conn_.query_one("SELECT " + columns + " FROM device WHERE serial=?", {serial});
    std::string out;
    for (std::size_t i = 0; i < r->size(); ++i) out += (i ? "|" : "") + (r->at(i).is_null() ? "NULL" : r->at(i).as_text());
    return out;
  }
  std::vector<std::string> device_events() {
    std::vector<std::string> out;
    for (const auto& s : sent)
      if (s.type == "device") out.push_back(s.events.dump());
    return out;
  }

  struct Sent {
    std::string type;
    json events;
  };
  struct Scan {
    double at;
    std::string subnet;
    std::vector<std::string> keys;
  };
  FakeClock clock;
  TestTerminal t1, t2;
  LogCapture log;
  std::vector<Sent> sent;
  std::vector<Scan> scans;
  std::vector<sync::Found> found;
  int factory_calls = 0;
  int factory_fails = 0;
};

TEST_F(Loop, BacksOffWhileFailingAndRecovers) {
  point_dead("S1");
  run("S1", 5, 7, {{5, [&] { point("S1", t1); }}});
  // The wait doubles from the interval and is capped at 60: 10, 20, 40, then 60 instead of 80. The
  // address is restored after the fifth sleep, so the sixth pass succeeds and the wait drops
  // straight back to 5.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{10, 20, 40, 60, 60, 5, 5}));

  // One warning, one offline event, one scan for the whole outage; then back online.
  auto warnings = log.starting("WARNING sync S1 failed: ");
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_EQ(log.starting("INFO sync S1 back online").size(), 1u);
  EXPECT_EQ(log.starting("INFO full sync S1: {'users': 0, 'templates': 0, 'attendance': 0}").size(), 1u);
  ASSERT_EQ(device_events().size(), 2u);
  // Just the start is compared, which leaves the error text after the dash open.
  EXPECT_EQ(device_events()[0].rfind(R"([{"serial":"S1","pin":"","timestamp":"","ok":false,"text":"T-S1 offline — )", 0), 0u)
      << device_events()[0];
  EXPECT_EQ(device_events()[1], R"([{"serial":"S1","pin":"","timestamp":"","ok":true,"text":"T-S1 back online"}])");
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].subnet, loopback_block().network());
  // S1 has no stored password here, so the scan gets no keys to try.
  EXPECT_TRUE(scans[0].keys.empty());
  EXPECT_EQ(row_text("S1", "status"), "online");
  EXPECT_TRUE(sync::get_sync_errors().empty());
}

TEST_F(Loop, FailingTerminalIsRecordedAndToldEvery300Seconds) {
  point_dead("S1");
  conn_.execute("UPDATE device SET password='77' WHERE serial='S1'");
  conn_.commit();
  run("S1", 5, 10);  // failed rounds at 0, 10, 30, 70, 130, 190, 250, 310, 370, 430
  // The alert is due again 300 s after the last one but is sent by a failing round, so the second
  // comes at 310. The rounds at 370 and 430 are too soon for a third.
  EXPECT_EQ(log.starting("WARNING sync S1 failed: ").size(), 2u);
  EXPECT_EQ(device_events().size(), 2u);
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans[1].at - scans[0].at, 310);
  EXPECT_EQ(scans[0].keys, std::vector<std::string>{"77"});

  auto errors = sync::get_sync_errors();
  ASSERT_EQ(errors.count("S1"), 1u);
  // The record follows the latest failed round, also one that raised no alert: its timestamp is
  // that of the tenth round.
  const auto& rec = errors["S1"];
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"serial", "name", "ip", "error", "error_type", "timestamp"}));
  EXPECT_EQ(rec["name"], "T-S1");
  EXPECT_EQ(rec["ip"], loopback_block().host(250));
  EXPECT_EQ(rec["error_type"], "ZKNetworkError");
  EXPECT_EQ(rec["timestamp"], "2023-11-14 22:20:30");  // the clock's start plus 430 s, in UTC
  // "offline" leaves last_seen as it was.
  EXPECT_EQ(row_text("S1", "status, last_seen"), "offline|2000-01-01 00:00:00");
  // The copy does not follow the registry.
  sync::_reset_state();
  EXPECT_EQ(errors.size(), 1u);
}

// The first wait after a failure is twice the interval, at most 60 s. For an interval of 120 the
// failing terminal is therefore retried sooner than a healthy one is polled.
struct IntervalCase {
  int interval;
  double failed_sleep;
};

class BackOnline : public Loop, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(BackOnline, EventFollowsEveryRecovery) {
  const auto c = GetParam();
  run("S1", c.interval, 1);  // the full pull
  point_dead("S1");
  run("S1", c.interval, 2, {{1, [&] { point("S1", t1); }}});
  // Index 0 is the sleep after the full pull, so the list starts at the failed pass.
  EXPECT_EQ(sleeps_from(1), (std::vector<double>{c.failed_sleep, static_cast<double>(c.interval)}));
  EXPECT_EQ(log.starting("INFO sync S1 back online").size(), 1u);
  // One offline and one online event: the first successful pull, with no failure before it,
  // announces nothing.
  ASSERT_EQ(device_events().size(), 2u);
  EXPECT_EQ(device_events()[1], R"([{"serial":"S1","pin":"","timestamp":"","ok":true,"text":"T-S1 back online"}])");
}

INSTANTIATE_TEST_SUITE_P(Intervals, BackOnline,
                         ::testing::Values(IntervalCase{5, 10}, IntervalCase{30, 60}, IntervalCase{60, 60},
                                           IntervalCase{120, 60}),
                         [](const auto& info) { return "Interval" + std::to_string(info.param.interval); });

TEST_F(Loop, OfflineAlertIsPerTerminal) {
  point_dead("S1");
  point_dead("S2");
  run("S1", 5, 1);
  run("S2", 5, 1);  // 10 s later: its own alert
  EXPECT_EQ(device_events().size(), 2u);
  // A healthy terminal does not re-arm a failing one's alert.
  point("S2", t2);
  // S2 succeeds in a fresh run of the loop, which adds no device event. S1 then fails at 25 s,
  // still within 300 s of its alert at 0, so the count stays at 2.
  run("S2", 5, 1);
  run("S1", 5, 1);
  EXPECT_EQ(device_events().size(), 2u);
  EXPECT_EQ(log.starting("WARNING sync S2 failed").size(), 1u);
}

TEST_F(Loop, NoRowAndNoAddress) {
  conn_.execute("DELETE FROM device WHERE serial='S3'");
  conn_.commit();
  run("S3", 5, 2);
  // A missing row is not treated as a failure: the loop keeps the plain interval and stays silent.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{5, 5}));
  EXPECT_TRUE(log.lines().empty());

  point("S2", "", 4370);
  run("S2", 5, 3);
  // Told once while the address stays missing, not at every pass.
  EXPECT_EQ(log.starting("WARNING sync S2 skipped: no IP registered").size(), 1u);
  EXPECT_EQ(row_text("S2", "status, last_seen"), "unknown|2000-01-01 00:00:00");
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(scans.empty());

  // Once it had an address again, losing it is told again.
  log.clear();
  // Pass 1 warns because a new run tells it afresh, pass 2 reaches the terminal, pass 3 warns
  // about the lost address and pass 4 is quiet.
  run("S2", 5, 4, {{1, [&] { point("S2", t2); }}, {2, [&] { point("S2", "", 4370); }}});
  EXPECT_EQ(log.starting("WARNING sync S2 skipped: no IP registered").size(), 2u);
}

TEST_F(Loop, AnotherTerminalAtTheAddressIsOfflineAndToldOnce) {
  // S1's address now leads to S2's terminal: every pass fails, S1 is offline with both
  // serials in its error, and the warning is written once, not every 300 s.
  point("S1", t2);
  // Forty passes end at about 2230 s on the fake clock, long enough for several 300 s alerts if
  // this warning were repeated.
  run("S1", 5, 40);
  const std::string text = "the terminal at " + t2.ip() + " reports serial S2, not S1";
  EXPECT_EQ(log.starting("WARNING sync S1 failed").size(), 1u);
  EXPECT_EQ(log.starting("WARNING sync S1 failed: " + text).size(), 1u);
  EXPECT_EQ(row_text("S1", "status"), "offline");
  EXPECT_EQ(sync::get_sync_errors().at("S1")["error"], text);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance WHERE device_serial='S1'"), 0);
}

TEST_F(Loop, PunchesOfIncrementalRoundsReachTheFeed) {
  t1.term.with_state([](FakeTerminal::State& s) {
    s.users = {zkrec::user72(1, 0, "", "Ann", 0, "", "7")};
    s.punches = {punch("7", 3, 8)};
  });
  // The first pull stores the 08:00 punch silently. The 17:00 punch is added after it and sent by
  // the second pass; the third finds nothing new.
  run("S1", 5, 3, {{1, [&] { t1.term.with_state([](FakeTerminal::State& s) { s.punches.push_back(punch("7", 3, 17)); }); }}});
  ASSERT_EQ(sent.size(), 1u);  // the full pull sends nothing; the second round one message
  EXPECT_EQ(sent[0].type, "punch");
  EXPECT_EQ(sent[0].events.dump(),
            R"([{"serial":"S1","pin":"7","timestamp":"2024-06-03 17:00:00","verify":1,"punch":0}])");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance"), 2);
  EXPECT_NE(row_text("S1", "last_seen"), "2000-01-01 00:00:00");
}

TEST_F(Loop, RelocationMovesTheRowAndFreesTheAddress) {
  point_dead("S1");
  point("S2", t1);  // S2's row claims the address where S1 now answers
  // The result must be matched by serial, not by position: the first entry belongs to another
  // terminal.
  found = {{"OTHER", "127.9.9.9", 4370}, {"S1", t1.ip(), t1.port()}};
  run("S1", 5, 2);
  EXPECT_EQ(scans.size(), 1u);
  EXPECT_EQ(log.starting("INFO auto-located device S1 at new IP " + t1.ip()).size(), 1u);
  EXPECT_EQ(row_text("S2", "ip, status, last_seen"), "|offline|2000-01-01 00:00:00");
  // The next pass used the new address.
  EXPECT_EQ(row_text("S1", "ip, port, status"), t1.ip() + "|" + std::to_string(t1.port()) + "|online");
  // The pass that relocates the terminal still counts as failed and waits 10; the next one
  // succeeds and waits 5.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{10, 5}));
}

TEST_F(Loop, RelocationScansTheBlockWithTheStoredKey) {
  sync::set_scanner({});  // the real scan, over a few hosts of this process's block
  // A /28 from host 32 covers hosts 32 to 47. That leaves out t1 at host 20, which also reports S1
  // and could otherwise be found instead of `moved`.
  conn_.execute("UPDATE setting SET value=? WHERE key='scan_subnet'", {loopback_block().network(32, 28)});
  conn_.execute("UPDATE device SET password='1234' WHERE serial='S1'");
  conn_.commit();
  TestTerminal moved(35, 4370, 1234u, "S1");
  TestTerminal stranger(36, 4370, 999u, "S2");  // a key its row does not hold
  point_dead("S1");
  point_dead("S2");
  run("S1", 5, 2);
  EXPECT_EQ(row_text("S1", "ip, port, status"), moved.ip() + "|4370|online");
  EXPECT_EQ(log.starting("INFO auto-located device S1 at new IP " + moved.ip()).size(), 1u);
  run("S2", 5, 1);
  // The scan cannot log in to `stranger`, so S2 keeps its dead address.
  EXPECT_EQ(row_text("S2", "ip, status"), loopback_block().host(250) + "|offline");
}

TEST_F(Loop, FailedScanIsQuiet) {
  point_dead("S1");
  sync::set_scanner([](const std::string&, const std::vector<std::string>&) -> std::vector<sync::Found> {
    throw std::invalid_argument("bad subnet");
  });
  run("S1", 5, 2);
  // The exception from the scan neither ends the loop nor disturbs the back-off.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{10, 20}));
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("bad subnet"), std::string::npos) << l;
}

TEST_F(Loop, StopDuringSleepEndsAfterIt) {
  run("S1", 5, 1);
  // The stop is set inside the sleep; a second factory call would mean that another pass had
  // begun.
  EXPECT_EQ(factory_calls, 1);
  EXPECT_EQ(clock.sleeps().size(), 1u);
}

TEST_F(Loop, FailureOutsideTheRoundBacksOffAndGoesOn) {
  factory_fails = 1;
  run("S1", 5, 3);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{10, 5, 5}));
  // Logged as ERROR, not as the WARNING of an unreachable terminal, since the pass broke before
  // the terminal was tried.
  EXPECT_EQ(log.starting("ERROR sync S1: pass failed: database is locked").size(), 1u);
  EXPECT_EQ(row_text("S1", "status"), "online");
}

TEST_F(Loop, IntervalBelowOneCountsAsFive) {
  run("S1", 0, 2);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{5, 5}));
  EXPECT_EQ(log.starting("WARNING sync S1: interval 0").size(), 1u);
}

TEST(SyncErrorType, KindNames) {
  EXPECT_EQ(sync::error_type(zk::ZKNetworkError("x")), "ZKNetworkError");
  EXPECT_EQ(sync::error_type(zk::ZKErrorResponse("x")), "ZKErrorResponse");
  EXPECT_EQ(sync::error_type(zk::ZKErrorConnection("x")), "ZKErrorConnection");
  EXPECT_EQ(sync::error_type(storage::DbError("x")), "DbError");
  EXPECT_EQ(sync::error_type(app::service::terminals::DriverError("x")), "DriverError");
  // An exception outside the known kinds is reported under the general name "Error".
  EXPECT_EQ(sync::error_type(std::runtime_error("x")), "Error");
}

}  // namespace
}  // namespace talvo::test::sync
