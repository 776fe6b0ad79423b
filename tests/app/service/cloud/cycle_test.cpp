#include "cloud_fixture.hpp"

#include "support/loopback.hpp"

#include <cstdlib>
#include <thread>

namespace cloud = talvo::app::service::cloud;
using nlohmann::json;
using nlohmann::ordered_json;
using talvo::test::CloudTest;

namespace {

ordered_json records_of(const talvo::test::ReceivedRequest& r) { return r.json()["records"]; }

}  // namespace

TEST_F(CloudTest, NotConfiguredSendsAndWritesNothing) {
  const std::pair<std::string, bool> setups[] = {{"", true}, {"  / //  ", true}, {rx_.url(), false}};
  for (const auto& [url, with_token] : setups) {
    SCOPED_TRACE(url);
    sql("DELETE FROM setting WHERE key LIKE 'cloud%'");
    if (!url.empty()) set("cloud_server_url", url);
    if (with_token) cloud::set_token(db_, kToken);
    const auto before = number("SELECT COUNT(*) FROM setting");
    const auto r = cycle();
    EXPECT_EQ(r.dump(), R"({"ok":true,"disabled":true,"pushed":0,"sites":[]})");
    EXPECT_EQ(number("SELECT COUNT(*) FROM setting"), before);
  }
  EXPECT_TRUE(rx_.requests().empty());
}

TEST_F(CloudTest, FirstCyclePushesEverySiteInOrder) {
  add_site(2, "", "");
  add_device("T1", 1, "2026-03-01 08:00:00");
  add_device("T2", 2, "not a time");
  add_user("7", "Zoë");
  add_user("10", "Ann", 1);
  add_user("3", "Bob", 2);
  add_punches(3, 1, "T1");
  add_punches(2, 1, "T1", false, 100);  // no UTC time: never sent
  add_punches(2, 2, "T2", true, 200);
  configure(rx_.url() + " //  ");

  const auto r = cycle();
  EXPECT_EQ(r.dump(), ordered_json::parse(R"({"ok":true,"pushed":5,"sites":[{"site":"Main Office","pushed":3,"state":"active"},)"
                                  R"({"site":"2","pushed":2,"state":"active"}]})")
                          .dump());
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /health", "PUT /v1/sites/1/users", "PUT /v1/sites/1/meta",
                                               "PUT /v1/sites/1/attendance", "PUT /v1/sites/2/users",
                                               "PUT /v1/sites/2/meta", "PUT /v1/sites/2/attendance"}));
  const auto seen = rx_.requests();
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_FALSE(seen[0].header("Content-Type"));
  for (const auto& q : seen) {
    EXPECT_EQ(q.header("X-Connector-Protocol"), "1");
    EXPECT_EQ(q.header("Authorization"), std::string("Bearer ") + kToken);
    if (q.method == "PUT") EXPECT_EQ(q.header("Content-Type"), "application/json");
  }
  // Employees without a site are site 1's.
  const auto users1 = seen[1].json();
  EXPECT_EQ(users1["full_snapshot"], true);
  EXPECT_EQ(users1["confirm_empty"], false);
  ASSERT_EQ(users1["users"].size(), 2u);
  EXPECT_EQ(users1["users"][0].dump(),
            R"({"pin":"10","name":"Ann","card_no":"","privilege":0,"dept_id":0,"dept_name":"","shift_id":1,)"
            R"("shift_start":"09:00","shift_end":"18:00","exempt_late":0,"eligible_overtime":1})");
  EXPECT_EQ(users1["users"][1]["pin"], "7");
  EXPECT_EQ(seen[4].json()["users"].size(), 1u);
  const auto meta1 = seen[2].json(), meta2 = seen[5].json();
  EXPECT_EQ(meta1["site_name"], "Main Office");
  EXPECT_EQ(meta2["site_name"], "2");
  EXPECT_EQ(meta2["tz"], talvo::app::storage::default_tz());
  EXPECT_EQ(meta1["devices"][0].dump(),
            R"({"serial":"T1","name":"Door T1","model":"K40","firmware":"Ver 6.60","platform":"ZLM60",)"
            R"("mac":"00:17:61:aa:bb:cc","last_seen":"2026-03-01T08:00:00Z","status":"online"})");
  EXPECT_EQ(meta2["devices"][0]["last_seen"], "not a time");
  const auto punches = records_of(seen[3]);
  ASSERT_EQ(punches.size(), 3u);
  EXPECT_EQ(punches[0].dump(),
            R"({"device_serial":"T1","pin":"100","punch_utc":"2026-03-01T00:00:00Z","verify_method":1,"punch_type":"0"})");
  EXPECT_EQ(seen[3].json()["confirm_empty"], false);
  EXPECT_EQ(records_of(seen[6]).size(), 2u);
  EXPECT_EQ(cursor(1), 3);
  EXPECT_EQ(cursor(2), 7);
  for (const char* key : {"cloud_connector_state", "cloud_connector_error", "cloud_backoff_s"})
    EXPECT_EQ(get(key), std::string(key) == "cloud_connector_state" ? "active" : key == std::string("cloud_backoff_s") ? "0" : "");
  EXPECT_NE(get("cloud_last_push_at").find("+00:00"), std::string::npos);
  EXPECT_EQ(get("cloud_last_push_at"), get("cloud_last_snapshot_at"));

  // The next cycle: no snapshot, nothing left to send but the lists.
  rx_.reset();
  const auto again = cycle();
  EXPECT_EQ(again["pushed"], 0);
  EXPECT_EQ(paths().size(), 5u);
  EXPECT_EQ(rx_.requests()[1].json()["full_snapshot"], false);
}

TEST_F(CloudTest, BacklogDrainsInBatches) {
  add_punches(1200, 1);
  add_site(2, "Other");
  add_punches(3, 2, "T9");
  configure(rx_.url());
  std::vector<int> pushed;
  for (int i = 0; i < 4; ++i) pushed.push_back(cycle()["sites"][0]["pushed"]);
  EXPECT_EQ(pushed, (std::vector<int>{500, 500, 200, 0}));
  EXPECT_EQ(cursor(1), 1200);
  std::size_t sent = 0;
  for (const auto& q : rx_.requests())
    if (q.path == "/v1/sites/1/attendance") {
      for (const auto& rec : records_of(q)) EXPECT_EQ(rec["device_serial"], "T1");
      sent += records_of(q).size();
    }
  EXPECT_EQ(sent, 1200u);
}

TEST_F(CloudTest, FailuresOnTheWay) {
  add_site(2, "Other");
  add_punches(5, 1);
  add_punches(5, 2, "T2", true, 50);
  configure(rx_.url());

  // 404 on the employees: the rest still goes, the cycle is not good.
  rx_.queue({{{"status", 200}, {"auto", true}}, {{"status", 404}, {"body", ""}}});
  auto r = cycle();
  EXPECT_EQ(r.dump(), R"({"ok":false,"pushed":10,"sites":[{"site":"Main Office","pushed":5,"state":"active"},)"
                      R"({"site":"Other","pushed":5,"state":"active"}]})");
  EXPECT_EQ(get("cloud_connector_error"), "404");
  EXPECT_EQ(get("cloud_connector_state"), "active");
  EXPECT_EQ(get("cloud_last_push_at"), "<none>");

  // An incomplete punch reply keeps that site's cursor and gives it no entry; the next site goes on.
  add_punches(2, 1, "T1", true, 500);
  add_punches(2, 2, "T2", true, 600);
  rx_.reset();
  rx_.queue({{{"status", 200}, {"auto", true}}, {{"status", 200}, {"auto", true}}, {{"status", 200}, {"auto", true}},
             {{"status", 200}, {"json", {{"ok", true}, {"accepted", 1}}}}});
  r = cycle();
  EXPECT_EQ(r.dump(), R"({"ok":false,"pushed":2,"sites":[{"site":"Other","pushed":2,"state":"active"}]})");
  EXPECT_EQ(cursor(1), 5);
  EXPECT_EQ(cursor(2), 14);
  EXPECT_EQ(get("cloud_connector_error"), "incomplete acceptance");

  // 503 on site 1's metadata: back-off, the cycle ends, site 2 is not visited.
  rx_.reset();
  rx_.queue({{{"status", 200}, {"auto", true}}, {{"status", 200}, {"auto", true}}, {{"status", 503}, {"body", "busy"}}});
  r = cycle();
  EXPECT_EQ(r.dump(), R"({"ok":false,"pushed":0,"sites":[]})");
  EXPECT_EQ(get("cloud_connector_state"), "backoff");
  EXPECT_EQ(get("cloud_connector_error"), "server error 503");
  EXPECT_EQ(paths().size(), 3u);
}

TEST_F(CloudTest, StateGate) {
  configure(rx_.url());
  set("cloud_connector_state", "paused_auth");
  EXPECT_EQ(cycle()["error"], "connector paused: paused_auth");
  set("cloud_connector_state", "paused_protocol");
  EXPECT_EQ(cycle()["error"], "connector paused: paused_protocol");
  set("cloud_connector_state", "backoff");
  const double later = cloud::epoch_now() + 3600.4;
  set("cloud_next_attempt_at", fmt::format("{:.6f}", later));
  EXPECT_EQ(cycle().dump(), fmt::format(R"({{"ok":false,"pushed":0,"sites":[],"error":"backoff until {:.0f}"}})", later));
  EXPECT_TRUE(rx_.requests().empty());

  // Once the window has passed (or reads as no number) the cycle runs; a failure then ends it at once.
  add_site(2, "Other");
  for (const std::string next : {fmt::format("{:.3f}", cloud::epoch_now() - 1), std::string("x"), std::string("")}) {
    SCOPED_TRACE(next);
    rx_.reset();
    set("cloud_connector_state", "backoff");
    set("cloud_next_attempt_at", next);
    rx_.queue({{{"status", 200}, {"auto", true}}, {{"status", 200}, {"json", {{"ok", true}}}}});
    EXPECT_EQ(cycle().dump(), R"({"ok":false,"pushed":0,"sites":[]})");
    EXPECT_EQ(paths().size(), 2u);
    EXPECT_EQ(get("cloud_connector_state"), "backoff");
  }
  rx_.reset();
  EXPECT_EQ(cycle()["ok"], true);
  EXPECT_EQ(get("cloud_connector_state"), "active");
}

TEST_F(CloudTest, HealthProbeOutcomes) {
  configure(rx_.url());
  rx_.reply(503, "down");
  EXPECT_EQ(cycle()["ok"], true);  // the pushes went through
  rx_.reset();
  rx_.reply(426, json{{"error", {{"code", "upgrade"}}}});
  EXPECT_EQ(cycle().dump(), R"({"ok":false,"pushed":0,"sites":[],"error":"protocol version mismatch"})");
  EXPECT_EQ(paths(), std::vector<std::string>{"GET /health"});
  EXPECT_EQ(get("cloud_connector_state"), "paused_protocol");
  EXPECT_EQ(get("cloud_connector_error"), "protocol mismatch");
}

TEST_F(CloudTest, GuardAndUnreadableStoredValues) {
  configure("http://10.0.0.7:8080");
  EXPECT_EQ(cycle()["error"], "SSRF guard: URL resolved to disallowed address");
  EXPECT_EQ(get("cloud_connector_error"), "URL resolved to disallowed address");
  EXPECT_EQ(get("cloud_connector_state"), "active");
  configure("http://[::1");
  EXPECT_EQ(cycle()["error"], "SSRF guard: invalid URL");

  configure(rx_.url());
  set("cloud_token", "v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  const auto r = cycle();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("unexpected error: ", 0), 0u) << r.dump();
  EXPECT_EQ(get("cloud_connector_error"), "unexpected error");
  EXPECT_TRUE(rx_.requests().empty());

  // A token stored in the clear by an older version still works.
  set("cloud_token", "legacy-clear-token-123");
  EXPECT_EQ(cycle()["ok"], true);
  EXPECT_EQ(rx_.requests()[0].header("Authorization"), "Bearer legacy-clear-token-123");
}

TEST_F(CloudTest, ReplayPointsOnlyEverRewind) {
  add_site(2, "Other");
  add_site(3, "Empty");
  add_punches(60, 1);                  // ids 1..60, 2026-03-01T00:00Z onwards a minute apart
  add_punches(5, 2, "T2", true, 10);   // ids 61..65, 00:10Z .. 00:14Z
  configure(rx_.url());
  set_cursor(1, 60);
  set_cursor(2, 65);
  set_cursor(3, 0);

  struct Case {
    std::string replay;
    std::int64_t site1, site2;
  };
  const Case cases[] = {
      {"2026-03-01T00:41:00Z", 41, 65},       // punch 42 is the first at or after it; site 2 has none
      {"2026-03-01T00:11:30Z", 12, 62},       // both rewound
      {"2026-03-01T05:10:00+05:00", 10, 60},  // the offset is applied: 00:10Z
      {"2026-03-01", 0, 60},                  // a date alone is midnight
      {"2026-03-02T00:00:00Z", 60, 65},       // after the newest punch: nothing re-sent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replay);
    set_cursor(1, 60);
    set_cursor(2, 65);
    auto conn = open();
    cloud::do_rewind(conn, c.replay);
    EXPECT_EQ(cursor(1), c.site1);
    EXPECT_EQ(cursor(2), c.site2);
    EXPECT_EQ(cursor(3), 0);
  }
  // A newer point never moves a cursor forward.
  set_cursor(1, 5);
  {
    auto conn = open();
    cloud::do_rewind(conn, "2026-03-01T00:41:00Z");
  }
  EXPECT_EQ(cursor(1), 5);

  // Through the health probe: the rewound punch goes out in the same cycle.
  set_cursor(1, 60);
  set_cursor(2, 65);
  set("cloud_replay_from", "2026-03-01T00:41:00Z");
  rx_.reply(200, json{{"ok", true}, {"replay_from", "2026-03-01T00:41:00Z"}});
  const auto r = cycle();
  EXPECT_EQ(r["sites"][0]["pushed"], 19);
  EXPECT_EQ(rx_.requests()[3].json()["records"][0]["punch_utc"], "2026-03-01T00:41:00Z");
  EXPECT_EQ(cursor(1), 60);
  EXPECT_EQ(get("cloud_replay_from"), "");
}

TEST_F(CloudTest, SnapshotDue) {
  using namespace std::chrono;
  auto iso = [](system_clock::duration ago, const char* suffix = "+00:00") {
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}", floor<seconds>(system_clock::now() - ago), suffix);
  };
  const std::pair<std::string, bool> cases[] = {
      {"<none>", true},
      {"", true},
      {"yesterday", true},
      {iso(hours(24 * 7) + minutes(1)), true},
      {iso(hours(24 * 7 - 1)), false},
      {iso(hours(24 * 7) + minutes(1), ""), true},
      {iso(hours(24 * 7) + minutes(1), "Z"), true},
      {iso(-hours(48)), false},
      {iso(hours(0)), false},
  };
  for (const auto& [value, due] : cases) {
    SCOPED_TRACE(value);
    if (value == "<none>")
      unset("cloud_last_snapshot_at");
    else
      set("cloud_last_snapshot_at", value);
    auto conn = open();
    EXPECT_EQ(cloud::needs_snapshot(conn), due);
  }
}

// A push started by an operator while the thread's cycle waits for the receiver: the slower
// cycle finds the cursor moved and leaves it where it is.
TEST_F(CloudTest, OverlappingCyclesNeverLowerACursor) {
  add_punches(1000, 1);
  configure(rx_.url());
  rx_.queue({{{"status", 200}, {"auto", true}},
             {{"status", 200}, {"auto", true}},
             {{"status", 200}, {"auto", true}},
             {{"status", 200}, {"auto", true}, {"stall", 1.5}}});
  ordered_json slow;
  std::thread first([&] { slow = cycle(); });
  for (int i = 0; i < 500 && rx_.requests().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(rx_.requests().size(), 4u);
  EXPECT_EQ(cycle()["pushed"], 500);
  EXPECT_EQ(cycle()["pushed"], 500);
  EXPECT_EQ(cursor(1), 1000);
  first.join();
  EXPECT_EQ(slow["pushed"], 500);
  EXPECT_EQ(cursor(1), 1000);
}

// A whole cycle over HTTPS against a receiver whose certificate comes from a test CA: trusted
// through SSL_CERT_FILE every request goes through; a name the certificate does not carry, or
// no trust in the CA, reaches no request of the receiver and backs off as a network failure.
TEST_F(CloudTest, WholeCycleOverHttps) {
  const std::string host = talvo::test::loopback_block().host(31);
  std::filesystem::create_directories(root_ / "tls");
  const auto certs = talvo::test::make_test_certificates(root_ / "tls", {host}, {"receiver.test"});
  talvo::test::FakeReceiver tls(host, certs.cert, certs.key);
  options_.resolve = [&](const std::string& name) -> std::optional<std::vector<std::string>> {
    if (name == "receiver.test" || name == "other.test") return std::vector<std::string>{host};
    return std::nullopt;
  };
  const std::string port = std::to_string(tls.port());
  ::unsetenv("SSL_CERT_DIR");
  ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
  add_user("7", "Ann");
  add_punches(3, 1);
  configure("https://receiver.test:" + port + "/");

  auto r = cycle();
  EXPECT_EQ(r.dump(), R"({"ok":true,"pushed":3,"sites":[{"site":"Main Office","pushed":3,"state":"active"}]})");
  auto seen = tls.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& q : seen) EXPECT_EQ(q.header("Authorization"), std::string("Bearer ") + kToken) << q.path;
  EXPECT_EQ(seen[3].path, "/v1/sites/1/attendance");
  EXPECT_EQ(records_of(seen[3]).size(), 3u);
  EXPECT_EQ(cursor(1), 3);

  add_punches(2, 1, "T1", true, 100);
  struct Case {
    std::string name;
    bool trust_ca;
  };
  for (const Case& c : {Case{"other.test", true}, Case{"receiver.test", false}}) {
    SCOPED_TRACE(c.name);
    cloud::resume(db_);
    set("cloud_server_url", "https://" + c.name + ":" + port);
    if (c.trust_ca) ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
    r = cycle();
    EXPECT_EQ(r.dump(), R"({"ok":false,"pushed":0,"sites":[]})");
    EXPECT_EQ(get("cloud_connector_error"), "network error: tls");
    EXPECT_EQ(get("cloud_connector_state"), "backoff");
    EXPECT_EQ(cursor(1), 3);
    EXPECT_EQ(tls.requests().size(), 4u);
  }

  cloud::resume(db_);
  set("cloud_server_url", "https://receiver.test:" + port);
  ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
  EXPECT_EQ(cycle()["pushed"], 2);
  EXPECT_EQ(cursor(1), 5);
  ::unsetenv("SSL_CERT_FILE");
}

// A receiver that keeps connections alive: the requests of one cycle go over one connection,
// and the next cycle opens a connection of its own.
TEST_F(CloudTest, ACycleKeepsOneConnectionThatNoOtherCycleShares) {
  talvo::test::FakeReceiver keeps({}, {}, {}, true);
  add_punches(3, 1);
  configure(keeps.url());
  ASSERT_EQ(cycle()["pushed"], 3);
  add_punches(2, 1, "T1", true, 100);
  ASSERT_EQ(cycle()["pushed"], 2);
  const auto seen = keeps.requests();
  ASSERT_EQ(seen.size(), 8u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].peer_port, seen[i < 4 ? 0 : 4].peer_port) << i;
    EXPECT_EQ(seen[i].header("Authorization"), std::string("Bearer ") + kToken) << i;
  }
  EXPECT_NE(seen[0].peer_port, seen[4].peer_port);
  EXPECT_EQ(cursor(1), 5);
}
