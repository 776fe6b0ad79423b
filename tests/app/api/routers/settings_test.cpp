/*
 * Sends reads and writes to /api/settings through the application and compares the replies with
 * the rows left in the setting table. PUT takes a JSON object, stores the text form of its members
 * and lists the stored keys under "saved", or refuses the body without storing any part of it. GET
 * answers with the settings as one flat object. Tests seed some rows by SQL because PUT skips
 * reserved keys. The network tests also ask policy::net_allowed directly, to show that a saved
 * value applies from the next check on.
 */
#include "policy_fixture.hpp"

#include "app/service/policy/network.hpp"
#include "app/service/policy/settings.hpp"

using nlohmann::ordered_json;
using talvo::test::Reply;

class SettingsApi : public talvo::test::PolicyApp {
 protected:
  std::string stored(const std::string& key) { return text("SELECT value FROM setting WHERE key='" + key + "'"); }
  Reply put(const std::string& body, const Headers& h) { return call("PUT", "/api/settings", body, h); }
};

TEST_F(SettingsApi, WritesTheTextFormOfEachValueInBodyOrder) {
  // Seeded by SQL because PUT skips this key; the "active" sent below must leave "paused_auth" in
  // place.
  sql("INSERT OR REPLACE INTO setting (key, value) VALUES ('cloud_connector_state', 'paused_auth')");
  const std::string admin_token = stored("admin_token");
  const std::string body =
      R"({"z_text":"  as is ","b_int":30,"a_real":1.5,"whole_real":2.0,"tiny":1e-05,"huge":1e16,)"
      R"("neg":-0.25,"yes":true,"no":false,"nothing":null,"list":[1,"x",null],"obj":{"k":{"n":2}},)"
      R"("admin_token":"evil","cloud_connector_state":"active","security_pin_hash":"x","net_access":"lan"})";
  Reply r = put(body, admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.keys(), (std::vector<std::string>{"ok", "saved"}));
  // The three reserved keys are missing from the list, while net_access, which follows them in the
  // body, is present: a skipped key neither fails the request nor ends the loop over the members.
  EXPECT_EQ(r.json["saved"], (std::vector<std::string>{"z_text", "b_int", "a_real", "whole_real", "tiny", "huge",
                                                        "neg", "yes", "no", "nothing", "list", "obj", "net_access"}));
  // A whole real keeps its ".0", 1e16 gains a plus sign, and top-level booleans and null turn into
  // True, False and None. Inside a list or object the value stays compact JSON, so the null in the
  // list is still written "null".
  const std::pair<const char*, const char*> expected[] = {
      {"z_text", "  as is "}, {"b_int", "30"},      {"a_real", "1.5"},  {"whole_real", "2.0"},
      {"tiny", "1e-05"},      {"huge", "1e+16"},    {"neg", "-0.25"},   {"yes", "True"},
      {"no", "False"},        {"nothing", "None"},  {"list", R"([1,"x",null])"},
      {"obj", R"({"k":{"n":2}})"}, {"net_access", "lan"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(stored(key), value) << key;
  // Reserved keys keep their stored values.
  EXPECT_EQ(stored("admin_token"), admin_token);
  EXPECT_EQ(stored("cloud_connector_state"), "paused_auth");
  // This key had no row before the request, so skipping it must also mean that none is created.
  EXPECT_EQ(stored("security_pin_hash"), "<none>");

  // An empty object writes nothing.
  const auto before = rows("SELECT key, value FROM setting ORDER BY key");
  Reply empty = put("{}", admin_);
  EXPECT_TRUE(empty.ok());
  EXPECT_TRUE(empty.json["saved"].empty());
  EXPECT_EQ(rows("SELECT key, value FROM setting ORDER BY key"), before);
}

TEST_F(SettingsApi, ReadHidesSecretsAndComputesTheTokenFlag) {
  // cloud_token_set is stored as '7', a value the read would not compute, so that the "1" expected
  // below can only come from the presence of cloud_token.
  sql("INSERT OR REPLACE INTO setting (key, value) VALUES "
      "('cloud_token', 'tok'), ('security_pin_hash', 'h'), ('breakglass_nonce', 'n'), ('breakglass_ts', '1'), "
      "('cloud_token_set', '7'), ('cloud_connector_state', 'backoff')");
  Reply r = get("/api/settings", admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* hidden : {"admin_token", "cloud_token", "security_pin_hash", "breakglass_nonce", "breakglass_ts"})
    EXPECT_FALSE(r.json.contains(hidden)) << hidden;
  // The reply is the settings object itself, without the usual "ok" member, which is why its body
  // can be sent straight back to PUT.
  EXPECT_FALSE(r.json.contains("ok"));
  EXPECT_EQ(r.json["cloud_token_set"], "1");
  EXPECT_EQ(r.json["cloud_connector_state"], "backoff");
  EXPECT_EQ(r.json["leave_sick_days"], "10");
  // Looks for the token's value under whatever name it might appear. The closing quote keeps key
  // names such as cloud_token_set from matching.
  EXPECT_EQ(r.body.find("tok\""), std::string::npos);

  // An empty token and a deleted row both count as not set.
  sql("UPDATE setting SET value='' WHERE key='cloud_token'");
  EXPECT_EQ(get("/api/settings", admin_).json["cloud_token_set"], "0");
  sql("DELETE FROM setting WHERE key='cloud_token'");
  EXPECT_EQ(get("/api/settings", admin_).json["cloud_token_set"], "0");

  // Writing back what was read stores every shown key, the computed one too, and the read
  // still reports the computed value.
  Reply again = get("/api/settings", admin_);
  Reply saved = put(again.body, admin_);
  ASSERT_TRUE(saved.ok()) << saved.body;
  std::vector<std::string> keys;
  // The expected list is built from the read itself, minus the keys the policy code calls
  // reserved, so new settings need no change here.
  for (auto it = again.json.begin(); it != again.json.end(); ++it)
    if (!talvo::app::service::policy::is_reserved_setting(it.key())) keys.push_back(it.key());
  EXPECT_EQ(saved.json["saved"], keys);
  EXPECT_EQ(stored("cloud_token_set"), "0");
  // The stored flag is "0" at this point; adding a token must still turn the reported one to "1".
  sql("INSERT INTO setting (key, value) VALUES ('cloud_token', 'x')");
  EXPECT_EQ(get("/api/settings", admin_).json["cloud_token_set"], "1");
}

TEST_F(SettingsApi, RefusesMalformedBodiesAndOversizedMembersWithoutWriting) {
  // The limits are 128 characters for a key and 64 KiB (65536 bytes) for a value. Each is tried at
  // the limit and one past it.
  const std::string long_key(129, 'k');
  const std::string key_128(128, 'k');
  const std::string long_value(64 * 1024 + 1, 'v');
  const std::string value_64k(64 * 1024, 'v');
  const std::string refused[] = {
      "",
      "[1,2]",
      "\"text\"",
      "5",
      "null",
      "{not json",
      R"({"first":"1",")" + long_key + R"(":"x"})",
      R"({"first":"1","big":")" + long_value + R"("})",
      R"({"first":"1","admin_token":")" + long_value + R"("})",  // reserved: skipped, never too long
  };
  // The condition i + 1 < size stops before the last entry, which is the one body that must be
  // accepted. Keep that entry last when adding cases.
  for (std::size_t i = 0; i + 1 < std::size(refused); ++i) {
    SCOPED_TRACE(refused[i].substr(0, 40));
    EXPECT_EQ(put(refused[i], admin_).status, 422);
    // "first" stands ahead of the oversized member, so storing members while still checking them
    // would leave it behind.
    EXPECT_EQ(stored("first"), "<none>");
  }
  EXPECT_TRUE(put(refused[std::size(refused) - 1], admin_).ok());

  Reply edge = put(R"({")" + key_128 + R"(":")" + value_64k + R"("})", admin_);
  EXPECT_TRUE(edge.ok()) << edge.status;
  EXPECT_EQ(stored(key_128).size(), value_64k.size());
}

TEST_F(SettingsApi, OnlyAdministratorsAndTheGateSeesAWriteAtOnce) {
  for (const auto& h : {manager_, viewer_}) {
    EXPECT_EQ(get("/api/settings", h).status, 403);
    EXPECT_EQ(put(R"({"net_access":"lan"})", h).error(), "forbidden");
  }
  EXPECT_EQ(get("/api/settings", {}).status, 401);
  EXPECT_EQ(stored("net_access"), "<none>");

  namespace policy = talvo::app::service::policy;
  // With net_access unset, this address is refused; the checks below change one setting at a time
  // from there.
  EXPECT_FALSE(policy::net_allowed("10.0.0.5"));
  ASSERT_TRUE(put(R"({"net_access":"lan"})", admin_).ok());
  EXPECT_TRUE(policy::net_allowed("10.0.0.5"));
  ASSERT_TRUE(put(R"({"net_allowlist":"10.0.1.0/24"})", admin_).ok());
  EXPECT_FALSE(policy::net_allowed("10.0.0.5"));
  // The list is emptied in the same write, so the refusal that follows comes from the spelling
  // alone: "LAN" is not taken for "lan".
  ASSERT_TRUE(put(R"({"net_access":"LAN","net_allowlist":""})", admin_).ok());
  EXPECT_FALSE(policy::net_allowed("10.0.0.5"));
}

TEST_F(SettingsApi, ReadShowsTheGateSettingsWithTheValueAppliedWhenUnset) {
  namespace policy = talvo::app::service::policy;
  // The test means nothing if one of these rows already exists, so it stops here in that case.
  for (const char* key : {"net_access", "net_allowlist", "allowed_hosts"}) ASSERT_EQ(stored(key), "<none>") << key;
  Reply fresh = get("/api/settings", admin_);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  for (const char* key : {"net_access", "net_allowlist", "allowed_hosts"}) EXPECT_EQ(fresh.json[key], "") << key;
  EXPECT_EQ(fresh.json["leave_sick_days"], "10");

  // What the read shows is what the gate applies: written back, nothing opens.
  ASSERT_TRUE(put(fresh.body, admin_).ok());
  // The row now exists and holds an empty text, and the gate must treat that like no row at all.
  EXPECT_EQ(stored("net_access"), "");
  EXPECT_FALSE(policy::net_allowed("10.0.0.5"));

  // A stored value shows as stored.
  ASSERT_TRUE(put(R"({"net_access":"lan","allowed_hosts":"attendance.example.com"})", admin_).ok());
  Reply set = get("/api/settings", admin_);
  EXPECT_EQ(set.json["net_access"], "lan");
  EXPECT_EQ(set.json["allowed_hosts"], "attendance.example.com");
  // An empty list, stored by the write-back above, sets no limit, so "lan" alone admits the
  // address checked next.
  EXPECT_EQ(set.json["net_allowlist"], "");
  EXPECT_TRUE(policy::net_allowed("10.0.0.5"));
}
