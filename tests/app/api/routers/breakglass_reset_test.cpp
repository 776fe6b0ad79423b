/*
 * Drives the administrator password reset over HTTP in its two steps: a challenge hands out a
 * machine id and a nonce, and a ticket signed over both comes back with a user name and a new
 * password. The fixture installs its signer's public key as the authority and a clock the tests
 * can move, and it remembers the values of the latest challenge. A ticket is therefore built only
 * after a challenge, from those remembered values. The tests cover the order of the refusals,
 * single use, the lifetime limit and the attempt window shared with sign-in.
 */
#include "signin_fixture.hpp"
#include "support/ticket_signer.hpp"

#include "app/storage/settings.hpp"

#include <regex>

namespace api = talvo::app::api;
using nlohmann::ordered_json;
using talvo::test::Reply;
using talvo::test::TicketSigner;

namespace {

using Keys = std::vector<std::string>;
constexpr double kT0 = 1700000000.0;

// The cast to unsigned char comes first because toupper is undefined for a negative char.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

class BreakglassResetTest : public talvo::test::SigninApp {
 protected:
  void SetUp() override {
    SigninApp::SetUp();
    api::set_authority_pubkey(signer_.public_key_hex());
    // The lambda reads wall_ at each call, so a test moves the time by assigning wall_, with no
    // need to install the clock again.
    api::routers::auth::set_wall_clock([this] { return wall_; });
    add_operator("root", "lostpass1", "admin");
    add_operator("mia", "miapass1", "manager");
  }
  // Each call from an address of its own, so the shared window stays out of the way.
  Reply reset(const ordered_json& body) {
    return post("/api/auth/breakglass/reset", body, {}, "127.0.2." + std::to_string(++peer_ % 250));
  }
  // Overwrites mid_ and nonce_, so a ticket for an earlier challenge must be signed before this is
  // called again. A reply without the keys leaves them empty.
  Reply challenge() {
    Reply r = post("/api/auth/breakglass/challenge", ordered_json::object());
    mid_ = r.json.value("machine_id", "");
    nonce_ = r.json.value("nonce", "");
    return r;
  }
  ordered_json body(const std::string& user, const std::string& ticket, const std::string& pw = "newpass1") {
    return {{"username", user}, {"ticket", ticket}, {"new_password", pw}};
  }

  TicketSigner signer_;
  double wall_ = kT0;
  int peer_ = 0;
  std::string mid_, nonce_;
};

TEST_F(BreakglassResetTest, FullResetWithASignedTicket) {
  // The two calls differ only in the password, which shows that its length is checked before the
  // search for an active challenge.
  EXPECT_EQ(reset(body("root", "a:b:c", "short")).error(), "password must be at least 6 characters");
  EXPECT_EQ(reset(body("root", "a:b:c")).error(), "no active reset challenge \xE2\x80\x94 request a code first");

  Reply c = challenge();
  ASSERT_TRUE(c.ok()) << c.body;
  EXPECT_EQ(c.keys(), (Keys{"ok", "machine_id", "nonce"}));
  EXPECT_EQ(mid_, api::machine_id());
  EXPECT_TRUE(std::regex_match(mid_, std::regex("[0-9a-f]{16}")));
  // regex_match has to cover the whole string, so the length is checked too: 24 hex digits are 12
  // bytes.
  EXPECT_TRUE(std::regex_match(nonce_, std::regex("[0-9a-f]{24}")));

  const std::string ticket = signer_.ticket(mid_, nonce_);
  // Refusals in the order of the checks; none of them uses up the challenge.
  struct Case {
    const char* name;
    ordered_json body;
    std::string error;
  };
  // Rows ending in ":00" are refused for the id or nonce, so that comparison comes before the
  // signature. The last two rows carry a valid ticket, so the operator is looked up only after the
  // signature holds.
  const Case cases[] = {
      {"no fields", ordered_json::object(), "username, reset ticket and new password are required"},
      {"blank ticket", body("root", "   "), "username, reset ticket and new password are required"},
      {"short password", body("root", ticket, "12345"), "password must be at least 6 characters"},
      {"no colon", body("root", "garbage"), "malformed reset ticket"},
      {"other machine", body("root", "0000000000000000:" + nonce_ + ":00"), "reset ticket does not match this talvo"},
      {"machine id in upper case", body("root", upper(mid_) + ":" + nonce_ + ":00"),
       "reset ticket does not match this talvo"},
      {"nonce in upper case", body("root", mid_ + ":" + upper(nonce_) + ":00"), "reset ticket does not match this talvo"},
      {"only the two fields", body("root", mid_ + ":" + nonce_), "reset ticket signature invalid"},
      {"a fourth field", body("root", ticket + ":x"), "reset ticket signature invalid"},
      {"ordinary Ed25519 signature", body("root", signer_.standard_ticket(mid_, nonce_)), "reset ticket signature invalid"},
      {"another authority", body("root", TicketSigner().ticket(mid_, nonce_)), "reset ticket signature invalid"},
      {"manager", body("mia", ticket), "operator not found or not an administrator"},
      {"unknown operator", body("nobody", ticket), "operator not found or not an administrator"},
  };
  // The reset after the loop reuses the same ticket, and its success proves that these refusals
  // left the challenge alone.
  for (const auto& k : cases) EXPECT_EQ(reset(k.body).error(), k.error) << k.name;

  // The user name is trimmed, the password kept as sent.
  Reply r = reset(body("  root ", "  " + ticket + "\n", " new pass "));
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"operator":"root"})");
  // Signing in with the surrounding spaces proves that the password was not trimmed before it was
  // stored.
  EXPECT_TRUE(post("/api/auth/login", {{"username", "root"}, {"password", " new pass "}}).ok());
  EXPECT_FALSE(post("/api/auth/login", {{"username", "root"}, {"password", "lostpass1"}}).ok());
  {
    auto conn = open();
    auto settings = talvo::app::storage::get_settings(conn);
    // Success blanks the stored nonce and time, which is why the repeated ticket below finds no
    // active challenge.
    EXPECT_EQ(settings["breakglass_nonce"], "");
    EXPECT_EQ(settings["breakglass_ts"], "");
  }
  // One ticket, one reset.
  EXPECT_EQ(reset(body("root", ticket)).error(), "no active reset challenge \xE2\x80\x94 request a code first");
}

TEST_F(BreakglassResetTest, ChallengeLifetimeAndReplacement) {
  challenge();
  const std::string first = signer_.ticket(mid_, nonce_);
  // Half a second over the limit catches an age cut to whole seconds: 900.5 would become 900 and
  // pass.
  wall_ = kT0 + 900.5;
  EXPECT_EQ(reset(body("root", first)).error(), "reset challenge expired \xE2\x80\x94 request a new code");
  wall_ = kT0 + 901;
  EXPECT_EQ(reset(body("root", first)).error(), "reset challenge expired \xE2\x80\x94 request a new code");
  wall_ = kT0 + 900;  // exactly 900 s old still passes the age test
  // The manager's name gets past the age test but cannot complete a reset, so the challenge stays.
  // It also shows that the expired attempts did not delete it.
  EXPECT_EQ(reset(body("mia", first)).error(), "operator not found or not an administrator");

  // A new challenge replaces the first: its ticket no longer matches.
  wall_ = kT0 + 1000;
  challenge();
  // The first challenge would be 1000 s old by now, so a mismatch rather than an expiry shows that
  // the new one is compared.
  EXPECT_EQ(reset(body("root", first)).error(), "reset ticket does not match this talvo");

  // Without a configured authority key nothing verifies.
  api::set_authority_pubkey("");
  EXPECT_EQ(reset(body("root", signer_.ticket(mid_, nonce_))).error(), "reset ticket signature invalid");
  api::set_authority_pubkey(signer_.public_key_hex());
  EXPECT_TRUE(reset(body("root", signer_.ticket(mid_, nonce_))).ok());
}

TEST_F(BreakglassResetTest, SharesTheSignInWindow) {
  for (int i = 0; i < 10; ++i) post("/api/auth/login", {{"username", "nobody"}, {"password", "x"}});
  // Uses post() directly, since reset() would change the address and miss the full window. The
  // body is empty, so this error also shows that the limit is checked before the fields.
  EXPECT_EQ(post("/api/auth/breakglass/reset", ordered_json::object()).error(),
            "too many login attempts \xE2\x80\x94 try again later");
  // The challenge has no attempt limit.
  EXPECT_TRUE(post("/api/auth/breakglass/challenge", ordered_json::object()).ok());
}
