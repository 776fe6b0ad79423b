/*
 * Tests the cloud connector's routes against a temporary application: who may call them, how the
 * token is checked and sealed, how the state follows the settings, and how probes and pushes
 * behave towards fake receivers. Most tests prepare the setting table directly, call a route, then
 * compare the reply with what the table holds afterwards. A server URL and a token are both in
 * place before the connector counts as active, so the tests set these first. The last test also
 * searches logs, settings, events and the status reply for the plain token.
 */
#include "users_fixture.hpp"

#include "app/api/routers/cloud.hpp"
#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/cloud/token.hpp"
#include "support/fake_receiver.hpp"
#include "support/loopback.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <sstream>

using nlohmann::json;
using nlohmann::ordered_json;
using talvo::test::FakeReceiver;
using talvo::test::Reply;

namespace {

class CloudApiTest : public talvo::test::UsersApp {
 protected:
  void SetUp() override {
    UsersApp::SetUp();
    // The base SetUp builds the application first; the cloud routes are then added to its router.
    app_.router().include(talvo::app::api::routers::cloud::make_router());
  }
  // Takes a JSON value rather than a string, so that null and numbers can be sent as the token.
  Reply post_token(const json& token, const Headers& who) {
    return call("POST", "/api/cloud/token", json{{"token", token}}.dump(), who);
  }
  // Inserts or overwrites, so a test may set the same key repeatedly. The value is pasted into the
  // SQL text and must not contain a single quote.
  void set(const std::string& key, const std::string& value) {
    sql("INSERT INTO setting (key, value) VALUES ('" + key + "', '" + value +
        "') ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  }
  // A token that is not stored reads as "<null>", which keeps it apart from a setting that holds
  // an empty string.
  std::string setting(const std::string& key) { return text("SELECT value FROM setting WHERE key='" + key + "'"); }
};

}  // namespace

TEST_F(CloudApiTest, RolesOfEveryRoute) {
  struct Route {
    std::string method, path;
    bool admin_only;
  };
  const Route routes[] = {{"POST", "/api/cloud/test", true},       {"POST", "/api/cloud/sync", true},
                          {"GET", "/api/cloud/status", false},      {"POST", "/api/cloud/token", true},
                          {"DELETE", "/api/cloud/token", true},     {"POST", "/api/cloud/resume", true},
                          {"GET", "/api/cloud/sites/summary", false}};
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.path);
    // The token has 20 characters and meets the token rules, so a refusal can only come from the
    // role.
    const std::string body = r.method == "POST" ? R"({"token": "0123456789abcdef0123"})" : "";
    EXPECT_EQ(call(r.method, r.path, body, {}).status, 401);
    const Reply viewer = call(r.method, r.path, body, viewer_);
    const Reply manager = call(r.method, r.path, body, manager_);
    // Roles are refused in two ways: a viewer gets status 403, while a manager gets status 200
    // with ok false in the body. Callers that look only at the status would miss the second.
    if (r.admin_only) {
      EXPECT_EQ(viewer.status, 403);
      EXPECT_EQ(viewer.error(), "forbidden");
      EXPECT_EQ(manager.status, 200);
      EXPECT_EQ(manager.body, R"({"ok":false,"error":"admin only"})");
    } else {
      EXPECT_EQ(viewer.status, 200);
      EXPECT_TRUE(viewer.ok()) << viewer.body;
      EXPECT_TRUE(manager.ok()) << manager.body;
    }
  }
  // Nothing of the refused calls was done.
  EXPECT_EQ(text("SELECT COUNT(*) FROM setting WHERE key LIKE 'cloud%'"), "0");
}

TEST_F(CloudApiTest, TokenRules) {
  struct Case {
    json token;
    std::string error;   // empty: stored
    std::string stored;  // what it unseals to
  };
  // Surrounding whitespace is removed before counting, so 15 digits with spaces around them stay
  // too short. The length counts characters, not bytes: 16 accented letters pass it with 32 bytes
  // and then fail the ASCII rule. A space or line break inside the token is refused as well; a
  // line break could otherwise start a new header line when the token is sent. A JSON number is
  // taken as its decimal text, here 19 digits, while null counts as too short.
  const Case cases[] = {
      {"0123456789abcde", "token must be >= 16 characters", ""},
      {"  0123456789abcde \t", "token must be >= 16 characters", ""},
      {"0123456789abcdef", "", "0123456789abcdef"},
      {" \t0123456789abcdef\n ", "", "0123456789abcdef"},
      {"ééééééééééééééé", "token must be >= 16 characters", ""},  // 15 characters, 30 bytes
      {"éééééééééééééééé", "token must be printable ASCII", ""},
      {"0123456789\r\nX-Evil: 1", "token must be printable ASCII", ""},
      {"0123456789 abcdef", "token must be printable ASCII", ""},
      {nullptr, "token must be >= 16 characters", ""},
      {1234567890123456789, "", "1234567890123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.dump());
    // Clears what the previous case stored; otherwise an old token would spoil the check that a
    // refused one leaves nothing behind.
    sql("DELETE FROM setting WHERE key LIKE 'cloud%'");
    const Reply r = post_token(c.token, admin_);
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, (ordered_json{{"ok", false}, {"error", c.error}}.dump()));
      EXPECT_EQ(setting("cloud_token"), "<null>");
      continue;
    }
    EXPECT_EQ(r.body, R"({"ok":true,"cloud_token_set":true})");
    const std::string stored = setting("cloud_token");
    // rfind with position 0 tests the prefix only.
    EXPECT_EQ(stored.rfind("v1:", 0), 0u);
    // Unsealing needs the database path as well as the stored text, so the round trip uses the
    // path the application itself runs on.
    EXPECT_EQ(talvo::app::service::cloud::unprotect_token(talvo::app::runtime::DB.string(), stored), c.stored);
  }
  // A body that is not an object is refused with 422, unlike a bad token, which gets status 200
  // and an error text.
  EXPECT_EQ(call("POST", "/api/cloud/token", "[1]", admin_).status, 422);
}

TEST_F(CloudApiTest, StatusControlAndSummary) {
  Reply st = get("/api/cloud/status", viewer_);
  EXPECT_EQ(st.body, R"({"ok":true,"configured":false,"url":"","token_set":false,"state":"disabled",)"
                     R"("last_error":"","unpushed":0,"last_push_at":"","sites":[{"site":"1","name":"Main Office",)"
                     R"("last_rowid":0,"unpushed":0}]})");
  set("cloud_server_url", " http://127.0.0.1:9/base// ");
  set("cloud_connector_state", "paused_auth");
  // The stored state is paused_auth, yet disabled is reported: without a token the connector is
  // not configured, and that outweighs the stored state.
  EXPECT_EQ(get("/api/cloud/status", viewer_).json["state"], "disabled");
  ASSERT_TRUE(post_token("0123456789abcdefXYZ", admin_).ok());
  st = get("/api/cloud/status", viewer_);
  // Saving the token also lifts the earlier paused_auth state.
  EXPECT_EQ(st.json["state"], "active");
  EXPECT_EQ(st.json["url"], "http://127.0.0.1:9/base");
  EXPECT_EQ(st.json["token_set"], true);
  // XYZ is the tail of the token just stored; finding it would mean that the status gives part of
  // the token away.
  EXPECT_EQ(st.body.find("XYZ"), std::string::npos);

  set("cloud_connector_state", "backoff");
  set("cloud_backoff_s", "64");
  set("cloud_connector_error", "server error 503");
  // Resume has to undo the whole backoff: state, error text, delay and next attempt time. A
  // leftover delay or time could hold back the next push.
  EXPECT_EQ(call("POST", "/api/cloud/resume", "", admin_).body, R"({"ok":true})");
  for (const auto& [k, v] : std::map<std::string, std::string>{{"cloud_connector_state", "active"},
                                                               {"cloud_connector_error", ""},
                                                               {"cloud_backoff_s", "0"},
                                                               {"cloud_next_attempt_at", "0"}})
    EXPECT_EQ(setting(k), v) << k;
  EXPECT_EQ(call("DELETE", "/api/cloud/token", "", admin_).body, R"({"ok":true})");
  EXPECT_EQ(setting("cloud_token"), "<null>");
  // Removing the token deletes its row and writes the disabled state. The resume that follows
  // answers ok but cannot activate a connector without a token.
  EXPECT_EQ(setting("cloud_connector_state"), "disabled");
  EXPECT_EQ(call("POST", "/api/cloud/resume", "", admin_).body, R"({"ok":true})");
  EXPECT_EQ(get("/api/cloud/status", viewer_).json["state"], "disabled");
  EXPECT_EQ(call("POST", "/api/cloud/sync", "", admin_).body,
            (ordered_json{{"ok", false}, {"error", "connector disabled \u2014 set the server URL and connector token"}}.dump()));

  // The summary counts an employee without a site under site 1, like the push does.
  sql("INSERT INTO site (id, name) VALUES (2, 'Branch')");
  add_user("1", "Ann");
  add_user("2", "Bob");
  sql("UPDATE user SET site_id=2 WHERE pin='2'");
  add_device("T1");
  sql("UPDATE device SET site_id=1");
  // The three punches get rowids 1 to 3. With last_rowid 1 the first counts as pushed, and the
  // second has no punch_utc and is left out, so unpushed is 1 while punches is 3.
  sql("INSERT INTO attendance (device_serial, pin, timestamp, site_id, punch_utc) VALUES "
      "('T1', '1', '2026-01-01 08:00:00', 1, '2026-01-01T06:00:00Z'), "
      "('T1', '1', '2026-01-01 09:00:00', 1, NULL), "
      "('T1', '1', '2026-01-01 10:00:00', 1, '2026-01-01T08:00:00Z')");
  sql("INSERT INTO connector_site_state (external_site_id, last_rowid) VALUES ('1', 1)");
  EXPECT_EQ(get("/api/cloud/sites/summary", viewer_).body,
            R"({"ok":true,"sites":[{"id":1,"name":"Main Office","devices":1,"users":1,"punches":3,"last_rowid":1,"unpushed":1},)"
            R"({"id":2,"name":"Branch","devices":0,"users":1,"punches":0,"last_rowid":0,"unpushed":0}]})");
}

TEST_F(CloudApiTest, ProbeAndSyncAgainstAReceiver) {
  // The second receiver listens on another loopback host, so its address differs from the stored
  // one and the token must not go there.
  FakeReceiver rx, other(talvo::test::loopback_block().host(11));
  const std::string token = "secret-token-0123456789";
  set("cloud_server_url", rx.url() + "/");
  ASSERT_TRUE(post_token(token, admin_).ok());

  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  std::vector<std::shared_ptr<spdlog::logger>> loggers = {talvo::app::runtime::log("connector"), talvo::app::runtime::log("sync"),
                                                          talvo::app::runtime::log("api.cloud"), talvo::app::runtime::log("api")};
  for (auto& l : loggers) {
    l->set_level(spdlog::level::debug);
    // The sink writes into the local stream and the loggers outlive this test, so it has to come
    // off again below. Use EXPECT rather than ASSERT until then: an early return would leave the
    // loggers writing to a destroyed stream.
    l->sinks().push_back(sink);
  }

  // The stored receiver gets the token; another address is probed without it.
  EXPECT_EQ(call("POST", "/api/cloud/test", "{}", admin_).body, R"({"ok":true,"protocol":"1","message":"ok"})");
  EXPECT_EQ(call("POST", "/api/cloud/test", json{{"url", "  " + other.url() + "// "}}.dump(), admin_).body,
            R"({"ok":true,"protocol":"1","message":"ok"})");
  EXPECT_EQ(rx.requests().at(0).header("Authorization"), "Bearer " + token);
  EXPECT_FALSE(other.requests().at(0).header("Authorization"));
  // Probing another address must not replace the stored one.
  EXPECT_EQ(setting("cloud_server_url"), rx.url() + "/");

  other.reply(401, "");
  EXPECT_EQ(call("POST", "/api/cloud/test", json{{"url", other.url()}}.dump(), admin_).body,
            R"({"ok":false,"message":"HTTP 401"})");
  // The redirect points at the stored receiver. It is reported as HTTP 302 and not followed.
  other.reply(302, "", {{"Location", rx.url() + "/elsewhere"}});
  EXPECT_EQ(call("POST", "/api/cloud/test", json{{"url", other.url()}}.dump(), admin_).body,
            R"({"ok":false,"message":"HTTP 302"})");
  // Status 200 is enough for ok; a body that is not JSON only leaves the protocol empty.
  other.reply(200, "not json");
  EXPECT_EQ(call("POST", "/api/cloud/test", json{{"url", other.url()}}.dump(), admin_).body,
            R"({"ok":true,"protocol":"","message":"ok"})");
  EXPECT_EQ(call("POST", "/api/cloud/test", json{{"url", "http://10.0.0.1"}}.dump(), admin_).body,
            R"({"ok":false,"message":"URL resolved to disallowed address"})");
  // The failed probes, the 401 among them, leave the connector's state as it was; only real pushes
  // change it here.
  EXPECT_EQ(setting("cloud_connector_state"), "active");

  // A push through the API, failures included.
  add_user("1", "Ann");
  // The replies are served in order: the first answers the health check that opens the sync, the
  // second fails the push. The error text repeats the token on purpose, to see whether it reaches
  // the log.
  rx.reply(200, json{{"ok", true}});  // health
  rx.reply(500, json{{"error", {{"code", "boom"}, {"message", token}}}});
  Reply sync = call("POST", "/api/cloud/sync", "", admin_);
  EXPECT_EQ(sync.body, R"({"ok":false,"pushed":0,"sites":[]})");
  EXPECT_EQ(setting("cloud_connector_state"), "backoff");
  // The failed push left the connector in backoff, so it is resumed before the next sync.
  EXPECT_EQ(call("POST", "/api/cloud/resume", "", admin_).body, R"({"ok":true})");
  sync = call("POST", "/api/cloud/sync", "", admin_);
  // There are no punches, so 0 are pushed, but the site is listed now that its push succeeded.
  EXPECT_EQ(sync.body, R"({"ok":true,"pushed":0,"sites":[{"site":"Main Office","pushed":0,"state":"active"}]})");
  for (const auto& r : rx.requests())
    if (r.path.rfind("/v1/", 0) == 0) EXPECT_EQ(r.header("Authorization"), "Bearer " + token);

  for (auto& l : loggers) {
    // Takes off the sink added above, which works because it is still the last in each logger's
    // list.
    l->sinks().pop_back();
    l->set_level(spdlog::level::info);
  }
  // The token is nowhere but in the requests to the receiver.
  EXPECT_NE(captured.str().find("push site 1: 500 boom"), std::string::npos) << captured.str();
  // The check above found the push failure in the captured text, so the absence of the token means
  // something: the capture did work.
  EXPECT_EQ(captured.str().find(token), std::string::npos);
  // Searches the values of the whole table, not just cloud_token, for the token in plain form.
  EXPECT_EQ(text("SELECT COUNT(*) FROM setting WHERE instr(value, '" + token + "') > 0"), "0");
  EXPECT_EQ(text("SELECT COUNT(*) FROM event WHERE instr(payload, '" + token + "') > 0"), "0");
  EXPECT_EQ(get("/api/cloud/status", admin_).body.find(token), std::string::npos);
}
