/*
 * Checks session tokens, PIN proofs, the path tables of the request gate and the lookup of the
 * operator behind a token. The first suites compare against fixed values and pass the clock in, so
 * age limits are tested without waiting. The later ones run on a seeded database: load_or_create
 * supplies the secret, make_session signs with it and the operator's stored hash, and
 * resolve_scope turns the token back into a role and a department scope. An operator must
 * therefore be added before a session is made for it.
 */
#include "app/api/access.hpp"

#include "access_fixture.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace api = talvo::app::api;
namespace st = talvo::app::storage;

namespace {

// Independent values (Python hmac/hashlib, openssl dgst):
//   secret  = "00112233445566778899aabbccddeeff"
//   kPw     = pbkdf2 hash of "pässwörd" with salt "0123456789abcdef0123456789abcdef"
//   tag     = sha256(kPw)[:16]                          = 134142720ff375b5
//   session = hmac(secret, "tv.session.1anna:1700000000:" + tag)
//   session after a password change: same with the tag of kPw2
//   proof   = hmac(secret, "tv.pin.1anna:1700000000")
constexpr const char* kSecret = "00112233445566778899aabbccddeeff";
constexpr const char* kPw =
    "0123456789abcdef0123456789abcdef$7693ef5a8f938623ca2d42976f5b0fa9bd7499414a4f594db925c3217d5e2c99";
constexpr const char* kPw2 =
    "0123456789abcdef0123456789abcdef$068894d44547bd34914029bd38c0c9f585311f8002fc5039b688857f20c82033";
// Ten digits, which the substr offsets below count on: in "anna:1700000000:" the second colon is
// at 15 and the signature starts at 16.
constexpr std::int64_t kIssued = 1700000000;
constexpr const char* kToken = "anna:1700000000:e8fbc45038d6471c02dcfb765518b2891cf0e400c3643e9569fdc3997a7535f4";
constexpr const char* kTokenPw2 =
    "anna:1700000000:ccf0ee23f6fbbb19496b1a6200a8dedc102f36a63aff1b2fc22ea12918a14657";
// The trailing 900 is the lifetime in seconds. The signature does not cover it, so the table below
// can change it and keep a valid signature.
constexpr const char* kProof =
    "anna:1700000000:d38027b0ac44d17c02fafa0f16ead856530744d29ad824bdb1a059cf07797380:900";

// Changes any text that is not empty: a final "0" becomes "1", anything else becomes "0". kToken
// ends in 4 and gets a 0; the proof without its lifetime ends in 0 and gets a 1.
std::string flip_last(std::string s) {
  s.back() = s.back() == '0' ? '1' : '0';
  return s;
}

}  // namespace

TEST(SessionToken, TextFormAndSignatureMatchIndependentHmac) {
  EXPECT_EQ(api::password_tag(kPw), "13bb88b5988ea2a2");
  EXPECT_EQ(api::make_session("anna", kSecret, kPw, kIssued), kToken);
  EXPECT_EQ(api::make_session("anna", kSecret, kPw2, kIssued), kTokenPw2);
  const auto fresh = api::make_session("anna", kSecret, kPw);
  EXPECT_TRUE(std::regex_match(fresh, std::regex("anna:[0-9]+:[0-9a-f]{64}")));
  EXPECT_EQ(api::_verify_token(fresh, kSecret, kPw), "anna");
}

TEST(SessionToken, VerificationTable) {
  const double t0 = static_cast<double>(kIssued);
  // Puts the two UTF-8 bytes of one accented letter in place of the first two signature digits, so
  // the length stays right and only the characters are wrong.
  std::string non_ascii = std::string(kToken).substr(0, 16) + "\xc3\xa9" + std::string(kToken).substr(18);
  std::string changed_secret = kSecret;
  changed_secret[5] = 'f';
  struct Case {
    const char* what;
    std::string token;
    std::string password_hash;
    double now;
    std::optional<std::string> expected;
  };
  // The age limit is 30 * 86400 = 2592000 seconds, inclusive; the row with .25 shows that the age
  // is compared with its fraction, not cut to whole seconds. An issue time ahead of the clock is
  // accepted. Rows that alter the name or the issue time keep the old signature, which covers
  // both.
  const std::vector<Case> cases = {
      {"fresh", kToken, kPw, t0 + 5, "anna"},
      {"exactly 30 days old", kToken, kPw, t0 + 2592000.0, "anna"},
      {"a fraction past 30 days", kToken, kPw, t0 + 2592000.25, std::nullopt},
      {"one second past 30 days", kToken, kPw, t0 + 2592001, std::nullopt},
      {"issued in the future", kToken, kPw, t0 - 1000, "anna"},
      {"tampered signature", flip_last(kToken), kPw, t0 + 5, std::nullopt},
      {"issued before a password change", kToken, kPw2, t0 + 5, std::nullopt},
      {"new password's token", kTokenPw2, kPw2, t0 + 5, "anna"},
      {"other name, same signature", "bob" + std::string(kToken).substr(4), kPw, t0 + 5, std::nullopt},
      {"issue time rewritten", "anna:1700000001" + std::string(kToken).substr(15), kPw, t0 + 5, std::nullopt},
      {"empty", "", kPw, t0, std::nullopt},
      {"one colon", "anna:1700000000", kPw, t0, std::nullopt},
      {"issue time not a number", "anna:17e8:" + std::string(kToken).substr(16), kPw, t0, std::nullopt},
      {"signature with non-ASCII", non_ascii, kPw, t0 + 5, std::nullopt},
      {"extra field", std::string(kToken) + ":900", kPw, t0 + 5, std::nullopt},
      {"the secret itself", kSecret, kPw, t0, "<shared>"},
      {"the secret with one character changed", changed_secret, kPw, t0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::_verify_token(c.token, kSecret, c.password_hash, c.now), c.expected) << c.what;
  }
}

// _read_token takes no password hash, unlike _verify_token. It returns a claim, and server_secret
// in it, not the name, marks the shared session.
TEST(SessionToken, SharedClaimOnlyFromTheSecretItself) {
  const auto secret_claim = api::_read_token(kSecret, kSecret, 0);
  ASSERT_TRUE(secret_claim);
  EXPECT_TRUE(secret_claim->server_secret);
  EXPECT_EQ(secret_claim->name, "<shared>");
  // A correctly signed token whose name field reads "<shared>" is an ordinary claim.
  const auto token = api::make_session("<shared>", kSecret, kPw, kIssued);
  const auto claim = api::_read_token(token, kSecret, static_cast<double>(kIssued));
  ASSERT_TRUE(claim);
  EXPECT_FALSE(claim->server_secret);
  // With no secret known nothing is the shared session.
  EXPECT_FALSE(api::_read_token("x", "", 0).has_value() && api::_read_token("x", "", 0)->server_secret);
}

TEST(PinProof, TextFormMatchesIndependentHmac) {
  EXPECT_EQ(api::make_pin_proof(kSecret, "anna", api::PIN_TTL, kIssued), kProof);
  EXPECT_TRUE(api::check_pin_proof(api::make_pin_proof(kSecret, "anna"), kSecret, "anna"));
}

TEST(PinProof, VerificationTable) {
  const double t0 = static_cast<double>(kIssued);
  const std::string base = std::string(kProof).substr(0, std::string(kProof).size() - 4);  // without ":900"
  struct Case {
    const char* what;
    std::string proof;
    std::string user;
    double now;
    bool expected;
  };
  // The lifetime that counts is the smaller of the one written in the proof and 900 seconds, both
  // inclusive: 5000 still ends after 900, 60 ends after 60. The session token with a lifetime
  // appended has the right shape but was signed under the other label, so its signature does not
  // match.
  const std::vector<Case> cases = {
      {"fresh", kProof, "anna", t0 + 1, true},
      {"900 seconds old", kProof, "anna", t0 + 900, true},
      {"901 seconds old", kProof, "anna", t0 + 901, false},
      {"lifetime raised does not extend it", base + ":5000", "anna", t0 + 901, false},
      {"lifetime 60 at 60 s", base + ":60", "anna", t0 + 60, true},
      {"lifetime 60 at 61 s", base + ":60", "anna", t0 + 61, false},
      {"another operator's session", kProof, "ben", t0 + 1, false},
      {"tampered signature", flip_last(base) + ":900", "anna", t0 + 1, false},
      {"session token with :900 appended", std::string(kToken) + ":900", "anna", t0 + 1, false},
      {"no lifetime", base, "anna", t0 + 1, false},
      {"lifetime not a number", base + ":x", "anna", t0 + 1, false},
      {"issue time not a number", "anna:abc:" + base.substr(16) + ":900", "anna", t0 + 1, false},
      {"signature with non-ASCII", base.substr(0, 20) + "\xff\xfe" + base.substr(22) + ":900", "anna", t0 + 1, false},
      {"empty", "", "anna", t0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::check_pin_proof(c.proof, kSecret, c.user, c.now), c.expected) << c.what;
  }
  // No proof is a session token either.
  EXPECT_EQ(api::_verify_token(kProof, kSecret, kPw, t0 + 1), std::nullopt);
}

TEST(PathTables, PublicAdminOnlyAndPinProtected) {
  struct Case {
    const char* path;
    bool is_public, admin_only, pin_protected;
  };
  // Public paths match exactly: a trailing slash on /api/health or a further segment after
  // /api/auth/recover ends the exemption. The other two match by plain prefix, so /api/settingsx
  // counts as /api/settings does. /api/auth/login is both public and admin-only, so a gate has to
  // ask is_public_api first.
  const std::vector<Case> cases = {
      {"/api/health", true, false, false},
      {"/api/health/", false, false, false},
      {"/api/auth/login", true, true, false},
      {"/api/auth/recover", true, true, false},
      {"/api/auth/recover/codes", false, true, true},
      {"/api/operators/anna/password", false, true, true},
      {"/api/databasex", false, true, true},
      {"/api/settings", false, true, false},
      {"/api/settingsx", false, true, false},
      {"/api/reports", false, false, false},
      {"/apidocs", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::is_public_api(c.path), c.is_public) << c.path;
    EXPECT_EQ(api::is_admin_only(c.path), c.admin_only) << c.path;
    EXPECT_EQ(api::is_pin_protected(c.path), c.pin_protected) << c.path;
  }
  // Whatever asks for the PIN must already be for admins only; a prefix added to the PIN list
  // alone fails here.
  for (auto p : api::PIN_PROTECTED_PREFIXES) EXPECT_TRUE(api::is_admin_only(p)) << p;
  // Neither label is a prefix of the other.
  EXPECT_FALSE(api::SESSION_LABEL.starts_with(api::PIN_LABEL));
  // The label is joined to the name with nothing between them, as in "tv.pin.1anna", so the two
  // kinds of signed text are kept apart only if neither label begins with the other.
  EXPECT_FALSE(api::PIN_LABEL.starts_with(api::SESSION_LABEL));
  EXPECT_EQ(api::SESSION_LABEL.size(), 12u);
  EXPECT_EQ(api::PIN_LABEL.size(), 8u);
}

class SessionResolution : public talvo::test::SeededDatabase {};

TEST_F(SessionResolution, ServerSecretIsCreatedOnceAndKept) {
  const auto s1 = api::load_or_create();
  EXPECT_TRUE(std::regex_match(s1, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(api::load_or_create(), s1);
  {
    auto c = open();
    c.execute("UPDATE setting SET value='' WHERE key='admin_token'");
    c.commit();
  }
  // The secret is kept in the admin_token setting, so after the update above a new one is made,
  // and tokens signed with the first no longer verify.
  const auto s2 = api::load_or_create();
  EXPECT_TRUE(std::regex_match(s2, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(s2, s1);
}

TEST_F(SessionResolution, IdentityPerOperator) {
  const std::string secret = api::load_or_create();
  add_operator("anna", "admin");
  add_operator("mgr", "manager");
  add_operator("view", "viewer");
  // An operator that happens to be called "<shared>" is no super-administrator.
  add_operator("<shared>", "viewer");
  {
    auto c = open();
    // anna is an admin with a department on purpose, while view gets none. No commit follows these
    // calls, so each must store its change itself for resolve_scope to see it.
    st::set_operator_dept_ids(c, "anna", st::DeptIds{1});
    st::set_operator_dept_ids(c, "mgr", st::DeptIds{2, 5});
    st::set_operator_dept_ids(c, "<shared>", st::DeptIds{7});
  }
  const auto anna = api::resolve_scope(api::make_session("anna", secret), secret);
  ASSERT_TRUE(anna);
  EXPECT_EQ(anna->role, "admin");
  // No list means no department limit. Admins get none even when departments are stored for them,
  // here 1.
  EXPECT_EQ(anna->dept_ids, std::nullopt);
  EXPECT_FALSE(anna->server_secret);

  const auto mgr = api::resolve_scope(api::make_session("mgr", secret), secret);
  ASSERT_TRUE(mgr);
  EXPECT_EQ(mgr->role, "manager");
  EXPECT_EQ(mgr->dept_ids, (std::vector<std::int64_t>{2, 5}));

  const auto view = api::resolve_scope(api::make_session("view", secret), secret);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->dept_ids, std::nullopt);

  const auto named_shared = api::resolve_scope(api::make_session("<shared>", secret), secret);
  ASSERT_TRUE(named_shared);
  EXPECT_EQ(named_shared->operator_name, "<shared>");
  EXPECT_EQ(named_shared->role, "viewer");
  EXPECT_EQ(named_shared->dept_ids, (std::vector<std::int64_t>{7}));
  EXPECT_FALSE(named_shared->server_secret);

  EXPECT_EQ(api::resolve(api::make_session("mgr", secret), secret), "mgr");
  EXPECT_EQ(api::resolve("mgr:1:abc", secret), std::nullopt);
}

TEST_F(SessionResolution, SecretAndMalformedTokensNeedNoDatabase) {
  const std::string secret = api::load_or_create();
  // From here a result can only come without reading the database. The last make_session is given
  // kPw so that it need not look up the stored hash, which leaves the failure to resolve_scope.
  break_database();
  const auto shared = api::resolve_scope(secret, secret);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->operator_name, "<shared>");
  EXPECT_EQ(shared->role, "admin");
  EXPECT_EQ(shared->dept_ids, std::nullopt);
  EXPECT_TRUE(shared->server_secret);
  EXPECT_EQ(api::resolve(secret, secret), "<shared>");
  for (const char* bad : {"", "anna", "anna:x:y", "anna:1:"}) {
    EXPECT_EQ(api::resolve_scope(bad, secret), std::nullopt) << bad;
  }
  // An operator token does read the database, and its failure reaches the caller.
  EXPECT_ANY_THROW(api::resolve_scope(api::make_session("anna", secret, kPw), secret));
  restore_database();
}

TEST_F(SessionResolution, TokenEndsWithDeletionDeactivationAndPasswordChange) {
  const std::string secret = api::load_or_create();
  add_operator("anna");
  add_operator("ben");
  add_operator("cleo");
  const auto anna = api::make_session("anna", secret);
  const auto ben = api::make_session("ben", secret);
  const auto cleo = api::make_session("cleo", secret);
  // The tokens must work first, or the refusals below would prove nothing about the three changes.
  ASSERT_TRUE(api::resolve_scope(anna, secret));
  ASSERT_TRUE(api::resolve_scope(ben, secret));
  ASSERT_TRUE(api::resolve_scope(cleo, secret));
  {
    auto c = open();
    st::delete_operator(c, "anna");
    c.execute("UPDATE operator SET active=0 WHERE username='ben'");
    c.commit();
    // Comes after the commit, so it has to store its own change. The new hash gives a new tag, and
    // cleo's old token, signed over the old tag, stops matching.
    st::set_operator_password(c, "cleo", "cleo-new-pass");
  }
  EXPECT_EQ(api::resolve_scope(anna, secret), std::nullopt);
  EXPECT_EQ(api::resolve(anna, secret), std::nullopt);
  EXPECT_EQ(api::resolve_scope(ben, secret), std::nullopt);
  EXPECT_EQ(api::resolve_scope(cleo, secret), std::nullopt);
  EXPECT_EQ(api::resolve(cleo, secret), std::nullopt);
  // A token made after the change works.
  EXPECT_EQ(api::resolve(api::make_session("cleo", secret), secret), "cleo");
  // A deleted operator has no stored hash to sign with, so no session can be made at all.
  EXPECT_THROW(api::make_session("anna", secret), std::runtime_error);
}

TEST_F(SessionResolution, ScopedPins) {
  {
    auto c = open();
    c.execute("INSERT INTO department (id, name) VALUES (101, 'A'), (102, 'B'), (103, 'C')");
    c.execute("INSERT INTO user (pin, name, dept_id) VALUES ('10', 'a', 101), ('20', 'b', 102), ('30', 'c', 102), "
              "('40', 'd', NULL), ('50', 'e', 103)");
    c.commit();
  }
  talvo::web::Request req;
  EXPECT_EQ(api::scoped_pins(req), std::nullopt);  // no identity at all
  api::attach_identity(req, api::Identity{"<shared>", "admin", std::nullopt, true});
  EXPECT_EQ(api::scoped_pins(req), std::nullopt);
  // Attaching again replaces the identity on the request. Department 101 gives PIN 10 and 102
  // gives 20 and 30; 40 has no department and 50 is in 103, so both stay out. The test sorts the
  // result and so does not rely on its order.
  api::attach_identity(req, api::Identity{"mgr", "manager", std::vector<std::int64_t>{102, 101}, false});
  auto pins = api::scoped_pins(req);
  ASSERT_TRUE(pins);
  std::sort(pins->begin(), pins->end());
  EXPECT_EQ(*pins, (std::vector<std::string>{"10", "20", "30"}));
  // An empty list is the opposite of no list: it allows no department, so the result is an empty
  // list of PINs rather than the nullopt that means no limit.
  api::attach_identity(req, api::Identity{"mgr", "manager", std::vector<std::int64_t>{}, false});
  EXPECT_EQ(api::scoped_pins(req), std::vector<std::string>{});
  ASSERT_NE(api::request_identity(req), nullptr);
  EXPECT_EQ(api::request_identity(req)->operator_name, "mgr");
}
