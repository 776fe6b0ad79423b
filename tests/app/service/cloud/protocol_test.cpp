/*
 * Checks how push_url turns a receiver's reply into a result and stored settings, and that the
 * body it sends matches Python's JSON text byte for byte. The fixture approves the test receiver
 * and keeps an Opener to it; a test then queues a reply, pushes and reads the cloud_ settings
 * back. Those settings carry over from one push to the next: a failure can leave a state, an error
 * and a back-off step, and a later server error grows the wait from the stored step. A case that
 * needs a fresh start has to clear them first.
 */
#include "cloud_fixture.hpp"

#include "app/service/cloud/guard.hpp"
#include "app/service/cloud/opener.hpp"
#include "support/loopback.hpp"
#include "support/pdf_tools.hpp"

namespace cloud = talvo::app::service::cloud;
using nlohmann::json;
using nlohmann::ordered_json;
using talvo::test::CloudTest;

namespace {

class PushTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    auto v = cloud::ssrf_guard(rx_.url(), "");
    ASSERT_TRUE(v.allowed);
    // Filled here and not in a constructor, because the target exists only once the guard has
    // approved the receiver's URL.
    opener_.emplace(v.target);
  }
  // One push of three employees; the receiver answers with `reply`.
  bool push3(const json& reply) {
    // The reply must be queued before the push, which waits for it. The 3 passed to push_url is
    // the count the reply's "accepted" has to match.
    rx_.queue(json::array({reply}));
    auto conn = open();
    const ordered_json payload = {{"full_snapshot", false}, {"confirm_empty", false}, {"users", {1, 2, 3}}};
    return cloud::push_url(conn, *opener_, rx_.url() + "/v1/sites/1/users", kToken, payload, 3,
                           std::chrono::seconds(5));
  }
  double next_attempt() { return std::stod(get("cloud_next_attempt_at")); }

  std::optional<cloud::Opener> opener_;
};

}  // namespace

TEST_F(PushTest, StatusPolicy) {
  struct Case {
    json reply;
    bool result;
    std::string state, error;
    std::int64_t wait;  // the back-off step written, -1 when none
  };
  // What get returns for a missing setting. The cloud settings are deleted before each case, so
  // this value means that the push wrote nothing there.
  const std::string keep = "<none>";
  // A reply nested far deeper than any receiver's: written out for the log it would exhaust the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = [](int status, json body, json headers = json::array()) {
    // A string body goes out as raw text, which allows empty and non-JSON replies; other values
    // are sent as JSON.
    json item = {{"status", status}, {"headers", headers}};
    if (body.is_string())
      item["body"] = body;
    else
      item["json"] = body;
    return item;
  };
  // Success needs a true "ok" and a numeric "accepted" equal to the count sent: 1 and 3.0 pass,
  // the string "3" does not. It leaves the old error "before" in place. For 429 a usable
  // Retry-After header sets the wait, else the body's retry_after, else 30: a header of "1.5" with
  // 9 in the body gives 9, and 7.9 is cut to 7. Negative values and dates count as unusable, and
  // huge ones are held at 86400, one day.
  const Case cases[] = {
      {r(200, {{"ok", true}, {"accepted", 3}}), true, keep, "before", -1},
      {r(201, {{"ok", 1}, {"accepted", 3.0}}), true, keep, "before", -1},
      {r(200, {{"ok", true}, {"accepted", 2}}), false, keep, "incomplete acceptance", -1},
      {r(200, {{"ok", true}}), false, keep, "incomplete acceptance", -1},
      {r(200, {{"ok", true}, {"accepted", "3"}}), false, keep, "incomplete acceptance", -1},
      {r(200, {{"ok", false}, {"accepted", 3}}), false, keep, "incomplete acceptance", -1},
      {r(200, ""), false, keep, "incomplete acceptance", -1},
      {r(200, "<html>fine</html>"), false, keep, "incomplete acceptance", -1},
      {r(200, json::array({1, 2})), false, keep, "unexpected error: reply", -1},
      {r(200, R"({"ok":true,"accepted":)" + deep + "}"), false, keep, "incomplete acceptance", -1},
      {r(403, R"({"error":{"code":)" + deep + "}}"), false, "paused_auth", "403", -1},
      {r(401, {{"error", "bad token"}}), false, "paused_auth", "authentication rejected", -1},
      {r(403, {{"error", {{"code", "token_revoked"}, {"message", "revoked by Bob"}}}}), false, "paused_auth",
       "403 token_revoked", -1},
      {r(403, ""), false, "paused_auth", "403", -1},
      {r(404, {{"error", {{"message", "no such site"}}}}), false, keep, "404 ", -1},
      {r(404, ""), false, keep, "404", -1},
      {r(409, json::array({"x"})), false, keep, "409", -1},
      {r(426, ""), false, "paused_protocol", "protocol mismatch", -1},
      {r(302, "", {{"Location", "http://127.0.0.1:1/"}}), false, keep, "302", -1},
      {r(429, "", {{"Retry-After", "120"}}), false, "backoff", "rate limited", 120},
      {r(429, {{"retry_after", 7}}), false, "backoff", "rate limited", 7},
      {r(429, {{"retry_after", 7.9}}), false, "backoff", "rate limited", 7},
      {r(429, {{"retry_after", "7"}}), false, "backoff", "rate limited", 7},
      {r(429, {{"retry_after", -4}}), false, "backoff", "rate limited", 30},
      {r(429, ""), false, "backoff", "rate limited", 30},
      {r(429, "", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}), false, "backoff", "rate limited", 30},
      {r(429, {{"retry_after", 9}}, {{"Retry-After", "1.5"}}), false, "backoff", "rate limited", 9},
      {r(429, "", {{"retry-after", "-3"}}), false, "backoff", "rate limited", 30},
      {r(429, "", {{"Retry-After", "99999999999999999999999"}}), false, "backoff", "rate limited", 86400},
      {r(429, {{"retry_after", 1e300}}), false, "backoff", "rate limited", 86400},
      {r(503, "busy"), false, "backoff", "server error 503", 2},
      {r(500, json::array()), false, "backoff", "server error 500", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump().substr(0, 200));
    // Without this the back-off would carry over: the 500 case follows the 503 case and expects
    // the first step, 2, where a kept step would double it to 4.
    sql("DELETE FROM setting WHERE key LIKE 'cloud%'");
    set("cloud_connector_error", "before");
    // Taken before the push, so it is a lower bound for the moment from which push_url counts the
    // wait.
    const double t0 = cloud::epoch_now();
    EXPECT_EQ(push3(c.reply), c.result);
    EXPECT_EQ(get("cloud_connector_state"), c.state);
    EXPECT_EQ(get("cloud_connector_error"), c.error);
    EXPECT_EQ(get("cloud_backoff_s"), c.wait < 0 ? keep : std::to_string(c.wait));
    if (c.wait > 0) {
      // The written time may lie up to a quarter beyond the step. For a step of 120 it falls 120
      // to 150 seconds ahead, with the clock read before the push for the lower bound and after it
      // for the upper.
      EXPECT_GE(next_attempt(), t0 + static_cast<double>(c.wait));
      EXPECT_LE(next_attempt(), cloud::epoch_now() + 1.25 * static_cast<double>(c.wait));
    }
  }
  // Each push went out once, and nothing followed the redirect.
  EXPECT_EQ(rx_.requests().size(), std::size(cases));
}

TEST_F(PushTest, BackoffSteps) {
  std::vector<std::int64_t> steps;
  // Nothing is cleared between these pushes, so each starts from the step the last one stored.
  // Eleven are enough to pass the cap and show that it holds: 256 would double to 512 but becomes
  // 300.
  for (int i = 0; i < 11; ++i) {
    const double t0 = cloud::epoch_now();
    push3({{"status", 503}, {"body", ""}});
    const auto step = std::stoll(get("cloud_backoff_s"));
    steps.push_back(step);
    EXPECT_GE(next_attempt(), t0 + static_cast<double>(step));
    EXPECT_LE(next_attempt(), cloud::epoch_now() + 1.25 * static_cast<double>(step));
  }
  EXPECT_EQ(steps, (std::vector<std::int64_t>{2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300}));
  // A 429 without a hint sets the step to 30 whatever was stored, here 300. The 502 after it
  // doubles that to 60, so rate limits and server errors share one stored step.
  push3({{"status", 429}, {"body", ""}});
  push3({{"status", 502}, {"body", ""}});
  EXPECT_EQ(get("cloud_backoff_s"), "60");
  // A stored step that is not a plain positive number must not stop the push or yield an odd wait;
  // the sequence starts again at 2.
  for (const std::string garbage : {"abc", "", "-7", "1e9"}) {
    set("cloud_backoff_s", garbage);
    push3({{"status", 503}, {"body", ""}});
    EXPECT_EQ(get("cloud_backoff_s"), "2") << garbage;
  }
}

TEST_F(PushTest, NetworkFailuresBackOff) {
  std::string dead;
  std::optional<cloud::Opener> dead_opener;
  {
    talvo::test::FakeReceiver gone(talvo::test::loopback_block().host(12));
    dead = gone.url();
    // Built while the receiver still exists, so the URL holds a port that was really in use. Once
    // the block ends, a connection to it is refused.
    dead_opener.emplace(cloud::ssrf_guard(dead, "").target);
  }
  auto conn = open();
  EXPECT_FALSE(cloud::push_url(conn, *dead_opener, dead + "/v1/sites/4/meta", kToken, {{"devices", json::array()}}, 0,
                               std::chrono::seconds(2)));
  EXPECT_EQ(get("cloud_connector_state"), "backoff");
  EXPECT_EQ(get("cloud_connector_error"), "network error: refused");
  EXPECT_EQ(get("cloud_backoff_s"), "2");

  // A receiver that sends its headers and then nothing.
  rx_.queue({{{"status", 200}, {"json", {{"ok", true}, {"accepted", 0}}}, {"stall", 20}}});
  EXPECT_FALSE(cloud::push_url(conn, *opener_, rx_.url() + "/v1/sites/4/meta", kToken, {{"devices", json::array()}}, 0,
                               std::chrono::milliseconds(1000)));
  EXPECT_EQ(get("cloud_connector_error"), "network error: timeout");
  // The refusal above stored 2 and this timeout doubles it, so both kinds of network failure climb
  // the same steps as server errors.
  EXPECT_EQ(get("cloud_backoff_s"), "4");
}

TEST_F(PushTest, BodiesAreWhatPythonWrites) {
  add_site(2, "Sûd — 東京");
  add_user("1", "Zoë \"Z\" O'Neil\\");
  add_user("2", "李雷 😀");
  add_user("3", "tab\there\nnew\x7f");
  add_device("T\xc3\xa9", 2);
  add_punches(2, 1);
  auto conn = open();
  const auto site = *conn.query_one("SELECT id, name, tz FROM site WHERE id=2");
  for (const ordered_json& payload :
       {cloud::users_body(conn, 1, true), cloud::meta_body(conn, site, false), cloud::punch_batch(conn, 1, 0).body}) {
    const std::string ours = cloud::encode_body(payload);
    // Python parses nlohmann's own compact dump and writes it again with its defaults: a space
    // after commas and colons, and escapes for all non-ASCII characters. Key order survives the
    // round trip, so the two texts can be compared byte for byte.
    const auto py = talvo::test::run_tool(
        {"python3", "-c", "import json,sys; sys.stdout.write(json.dumps(json.loads(sys.argv[1])))", payload.dump()});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    EXPECT_EQ(ours, py.out);
    for (unsigned char ch : ours) EXPECT_LT(ch, 0x80);
  }
  const std::string users = cloud::encode_body(cloud::users_body(conn, 1, true));
  // The emoji is U+1F600. Less 0x10000 that leaves 0xF600, whose upper ten bits give d83d and
  // lower ten de00, the surrogate pair expected here.
  EXPECT_NE(users.find(R"("name": "\u674e\u96f7 \ud83d\ude00")"), std::string::npos) << users;
  // What goes on the wire is those bytes.
  rx_.queue({{{"status", 200}, {"auto", true}}});
  ASSERT_TRUE(cloud::push_url(conn, *opener_, rx_.url() + "/v1/sites/1/users", kToken, cloud::users_body(conn, 1, true),
                              3, std::chrono::seconds(5)));
  // The body is built a second time for the push, so equality also requires users_body to give the
  // same content and order on unchanged data.
  EXPECT_EQ(rx_.requests().back().body, users);
}

TEST_F(PushTest, SizeLimitCountsTheEncodedBytes) {
  auto conn = open();
  // The encoded text around the padding, 11 bytes with the space after the colon. Each x adds one
  // byte, so size minus 11 of them hits the wanted size exactly.
  const std::string frame = R"({"pad": ""})";
  for (const std::size_t size : {cloud::MAX_BODY_BYTES, cloud::MAX_BODY_BYTES + 1}) {
    SCOPED_TRACE(size);
    // Clears the requests recorded for the previous size, so the count below belongs to this push
    // alone.
    rx_.reset();
    set("cloud_connector_error", "");
    ordered_json payload = {{"pad", std::string(size - frame.size(), 'x')}};
    ASSERT_EQ(cloud::encode_body(payload).size(), size);
    const bool sent = cloud::push_url(conn, *opener_, rx_.url() + "/v1/sites/1/users", kToken, payload, 0,
                                      std::chrono::seconds(10));
    // The limit is inclusive: a body of exactly MAX_BODY_BYTES is sent, and one byte more is
    // turned down before a request reaches the receiver.
    EXPECT_EQ(sent, size == cloud::MAX_BODY_BYTES);
    EXPECT_EQ(rx_.requests().size(), sent ? 1u : 0u);
    EXPECT_EQ(get("cloud_connector_error"), sent ? "" : "payload too large");
  }
  // A character outside ASCII counts six bytes, one outside the BMP twelve.
  EXPECT_EQ(cloud::encode_body(ordered_json{{"n", "é😀"}}).size(), std::string(R"({"n": ""})").size() + 18);
  // An oversized body leaves an error but no state, so it neither pauses the connector nor starts
  // a back-off.
  EXPECT_EQ(get("cloud_connector_state"), "<none>");
}
