#include "signin_fixture.hpp"

#include "app/runtime/logs.hpp"
#include "app/storage/settings.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace api = talvo::app::api;
using nlohmann::ordered_json;
using talvo::test::Reply;



namespace {

using Keys = std::vector<std::string>;
const std::string kTooMany = "too many PIN attempts \xE2\x80\x94 try again later";
const std::string kBadForm = "PIN must be exactly 6 digits";

}  // namespace

class SecurityPinTest : public talvo::test::SigninApp {
 protected:
  void SetUp() override {
    SigninApp::SetUp();
    add_operator("anna", "annapass", "admin");
    add_operator("ben", "benpass1", "admin");
    anna_ = {{"x-admin-token", session("anna")}};
  }
  Reply set(const ordered_json& body, const std::vector<std::pair<std::string, std::string>>& who) {
    return post("/api/security/pin/set", body, who);
  }
  Reply verify(const ordered_json& body, const std::vector<std::pair<std::string, std::string>>& who) {
    return post("/api/security/pin/verify", body, who);
  }
  std::vector<std::pair<std::string, std::string>> anna_;
};

TEST_F(SecurityPinTest, SetAndVerify) {
  EXPECT_EQ(call("GET", "/api/security/pin/status", {}, anna_).body, R"({"ok":true,"set":false})");
  EXPECT_EQ(verify({{"pin", "123456"}}, anna_).error(), "no security PIN configured \xE2\x80\x94 set one first");

  const ordered_json bad_forms[] = {{{"pin", "12345"}},  {{"pin", "1234567"}}, {{"pin", "12345a"}},
                                    {{"pin", ""}},       {{"pin", 12345}},     {{"pin", true}},
                                    {{"pin", {1, 2, 3}}}, {{"pin", 123456.0}},  ordered_json::object()};
  for (const auto& b : bad_forms) EXPECT_EQ(set(b, anna_).error(), kBadForm) << b.dump();

  // First set: no current PIN needed, whatever is sent; a JSON number of six digits is a PIN.
  Reply r = set({{"pin", 482913}, {"current_pin", "junk"}}, anna_);
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(r.keys(), (Keys{"ok", "proof"}));
  // The proof works at once on a PIN-protected path, for the same operator.
  EXPECT_EQ(call("GET", "/api/operators", {}, {anna_[0], {"x-security-pin", r.json["proof"]}}).status, 200);
  EXPECT_EQ(call("GET", "/api/security/pin/status", {}, anna_).body, R"({"ok":true,"set":true})");

  // Replacing: the new PIN's form first, then the current PIN.
  EXPECT_EQ(set({{"pin", "12"}, {"current_pin", "000000"}}, anna_).error(), kBadForm);
  EXPECT_EQ(set({{"pin", "012345"}}, anna_).error(), "current PIN is incorrect");
  EXPECT_EQ(set({{"pin", "012345"}, {"current_pin", "000000"}}, anna_).error(), "current PIN is incorrect");
  ASSERT_TRUE(set({{"pin", "012345"}, {"current_pin", "482913"}}, anna_).ok());

  // The leading zero is part of the PIN.
  EXPECT_EQ(verify({{"pin", 12345}}, anna_).error(), "incorrect PIN");
  EXPECT_EQ(verify({{"pin", "482913"}}, anna_).error(), "incorrect PIN");
  EXPECT_EQ(verify({{"pin", "abc"}}, anna_).error(), "incorrect PIN");
  r = verify({{"pin", "012345"}}, anna_);
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(r.keys(), (Keys{"ok", "proof", "expires_in"}));
  EXPECT_EQ(r.json["expires_in"], 900);
  EXPECT_TRUE(api::check_pin_proof(r.json["proof"].get<std::string>(), kSecret, "anna"));
}

TEST_F(SecurityPinTest, ProofsBelongToOneOperator) {
  ASSERT_TRUE(set({{"pin", "482913"}}, anna_).ok());
  const std::string proof = verify({{"pin", "482913"}}, anna_).json["proof"];
  // Any session of the same operator may present it; another operator may not.
  EXPECT_EQ(call("GET", "/api/operators", {}, {{"x-admin-token", session("anna")}, {"x-security-pin", proof}}).status, 200);
  Reply other = call("GET", "/api/operators", {}, {{"x-admin-token", session("ben")}, {"x-security-pin", proof}});
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, R"({"error":"security pin required"})");
  EXPECT_EQ(call("GET", "/api/operators", {}, {{"x-admin-token", kSecret}, {"x-security-pin", proof}}).status, 403);
  // The shared session gets proofs of its own.
  const std::string shared_proof = verify({{"pin", "482913"}}, {{"x-admin-token", kSecret}}).json["proof"];
  EXPECT_EQ(call("GET", "/api/operators", {}, {{"x-admin-token", kSecret}, {"x-security-pin", shared_proof}}).status, 200);
  // A manager never reaches the group.
  add_operator("max", "maxpass1", "manager");
  EXPECT_EQ(verify({{"pin", "482913"}}, {{"x-admin-token", session("max")}}).body, R"({"error":"forbidden"})");
}

TEST_F(SecurityPinTest, OneWindowForVerifyAndCurrentPin) {
  ASSERT_TRUE(set({{"pin", "482913"}}, anna_).ok());
  auto wrong_nine = [&] {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(verify({{"pin", "000000"}}, anna_).error(), "incorrect PIN");
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(set({{"pin", "111111"}, {"current_pin", "000000"}}, anna_).error(), "current PIN is incorrect");
    }
  };
  // Nine misses, then the right PIN (the tenth attempt) empties the window.
  wrong_nine();
  ASSERT_TRUE(verify({{"pin", "482913"}}, anna_).ok());
  EXPECT_EQ(verify({{"pin", "000000"}}, anna_).error(), "incorrect PIN");  // at 5000

  mono_ += 10;
  wrong_nine();  // the window is full now
  // Even the right PIN is refused, by both routes; nothing is recorded.
  EXPECT_EQ(verify({{"pin", "482913"}}, anna_).error(), kTooMany);
  EXPECT_EQ(set({{"pin", "111111"}, {"current_pin", "482913"}}, anna_).error(), kTooMany);
  // The form of the new PIN is still checked first, and costs nothing.
  EXPECT_EQ(set({{"pin", "1"}, {"current_pin", "482913"}}, anna_).error(), kBadForm);
  // The shared session has a window of its own.
  EXPECT_TRUE(verify({{"pin", "482913"}}, {{"x-admin-token", kSecret}}).ok());

  // Exactly 300 s after the oldest attempt it still counts; just past that it drops out.
  mono_ = 5300.0;
  EXPECT_EQ(verify({{"pin", "482913"}}, anna_).error(), kTooMany);
  mono_ = 5300.5;
  EXPECT_TRUE(set({{"pin", "111111"}, {"current_pin", "482913"}}, anna_).ok());
}

TEST_F(SecurityPinTest, ThePinNeverReachesTheLog) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto logger = talvo::app::runtime::log("api.security");
  logger->sinks().push_back(sink);
  ASSERT_TRUE(set({{"pin", "482913"}}, anna_).ok());
  verify({{"pin", "739164"}}, anna_);
  ASSERT_TRUE(set({{"pin", "551177"}, {"current_pin", "482913"}}, anna_).ok());
  logger->sinks().pop_back();
  const std::string text = captured.str();
  EXPECT_NE(text.find("SECURITY PIN updated"), std::string::npos) << text;
  EXPECT_NE(text.find("SECURITY PIN verify failed for anna"), std::string::npos) << text;
  for (const char* pin : {"482913", "739164", "551177"}) EXPECT_EQ(text.find(pin), std::string::npos) << pin;
  {
    auto conn = open();
    const std::string stored = talvo::app::storage::get_settings(conn)["security_pin_hash"];
    EXPECT_EQ(stored.size(), 97u);
    EXPECT_EQ(stored.find("551177"), std::string::npos);
  }
}
