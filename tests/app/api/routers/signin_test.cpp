/*
 * Drives the sign-in routes (login, bootstrap, recovery with one-time codes, break-glass reset)
 * and checks their replies, the rows they leave and the limit on attempts. The database starts
 * without operators, so a test that needs one creates it by bootstrap or add_operator. An address
 * gets ten admitted calls in 300 seconds of mono_, counted over these routes together, and a test
 * with many calls has to reset the counter, change the peer or stay within that number. Requests
 * go in-process through the fixture, except in the last test, which also uses a real HTTP
 * connection.
 */
#include "signin_fixture.hpp"
#include "support/http_client.hpp"

#include <atomic>
#include <regex>
#include <set>
#include <thread>

namespace api = talvo::app::api;
using nlohmann::ordered_json;
using talvo::test::Reply;
using talvo::test::SigninApp;

namespace {

// The escapes are the UTF-8 bytes of a long dash. The text must match the reply byte for byte.
const std::string kTooMany = "too many login attempts \xE2\x80\x94 try again later";
using Keys = std::vector<std::string>;

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

class SigninTest : public SigninApp {};

TEST_F(SigninTest, FirstRunFlow) {
  Reply r = call("GET", "/api/auth/status");
  EXPECT_EQ(r.body, R"({"ok":true,"initialized":false})");

  // With no operator at all, the credentials do not matter: the reply tells the client to offer
  // the first-run setup.
  r = post("/api/auth/login", {{"username", "root"}, {"password", "whatever"}});
  EXPECT_EQ(r.body,
            "{\"ok\":false,\"error\":\"no_operators\",\"hint\":\"no administrator configured \xE2\x80\x94 "
            "create one with this username and password\"}");

  // The blanks around the name are trimmed, so the operator is created, and reported back, as
  // "root".
  r = post("/api/auth/bootstrap", {{"username", "  root "}, {"password", "s3cret!"}});
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(r.keys(), (Keys{"ok", "token", "operator", "role", "recovery_codes", "show_once"}));
  EXPECT_EQ(r.json["operator"], "root");
  EXPECT_EQ(r.json["role"], "admin");
  EXPECT_EQ(r.json["show_once"], true);
  std::set<std::string> codes;
  for (const auto& c : r.json["recovery_codes"]) {
    EXPECT_TRUE(std::regex_match(c.get<std::string>(), std::regex("[0-9A-F]{10}"))) << c;
    codes.insert(c.get<std::string>());
  }
  // A set drops duplicates, so a size of ten also shows that the codes differ from one another.
  EXPECT_EQ(codes.size(), 10u);
  const std::string boot_token = r.json["token"];
  // The token from bootstrap opens a gated route at once, with no login in between.
  EXPECT_EQ(call("GET", "/api/security/pin/status", {}, {{"x-admin-token", boot_token}}).status, 200);

  EXPECT_EQ(call("GET", "/api/auth/status").body, R"({"ok":true,"initialized":true})");
  // A different name is used so that the refusal is due to the existing administrator and not to a
  // name already taken. The counts that follow show that the refused call added neither an
  // operator nor codes.
  r = post("/api/auth/bootstrap", {{"username", "other"}, {"password", "s3cret!"}});
  EXPECT_EQ(r.error(), "administrator already configured");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operator"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recovery_code WHERE used=0"), 10);

  r = post("/api/auth/login", {{"username", " root\t"}, {"password", "s3cret!"}});
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(r.keys(), (Keys{"ok", "token", "operator", "role"}));
  EXPECT_EQ(r.json["operator"], "root");
  EXPECT_EQ(r.json["role"], "admin");
  EXPECT_EQ(call("GET", "/api/security/pin/status", {}, {{"x-admin-token", r.json["token"]}}).status, 200);

  // One message for an unknown name, a wrong password and a password with an extra blank.
  for (auto [user, pw] : {std::pair{"nobody", "s3cret!"}, {"root", "wrong!!"}, {"root", "s3cret! "}, {"Root", "s3cret!"}}) {
    // "Root" fails as well, so names are compared with their case, and the password is not trimmed
    // the way the name is.
    EXPECT_EQ(post("/api/auth/login", {{"username", user}, {"password", pw}}).error(), "invalid username or password")
        << user << "/" << pw;
  }
  EXPECT_EQ(post("/api/auth/login", {{"username", "root"}}).error(), "username and password are required");
}

TEST_F(SigninTest, EveryLoginWithBothFieldsComputesExactlyOneDigest) {
  // An unknown or inactive name costs the same one digest as a known one (against a fixed
  // stand-in hash), so the time taken does not tell which names exist.
  add_operator("root", "s3cret!", "admin");
  add_operator("gone", "s3cret!", "viewer");
  {
    // The change is made on a separate connection and must be committed before the route, which
    // opens its own view of the data, can see it.
    auto c = open();
    c.execute("UPDATE operator SET active=0 WHERE username='gone'");
    c.commit();
  }
  struct Case {
    const char* user;
    const char* password;
    bool ok;
    // How far the digest counter must move for this login.
    std::uint64_t digests;
  };
  // An empty name or password is refused before hashing, hence 0. Those cases give nothing away,
  // because the answer depends on the request alone.
  const Case cases[] = {
      {"root", "s3cret!", true, 1},  {"root", "wrong!!", false, 1}, {"nobody", "s3cret!", false, 1},
      {"gone", "s3cret!", false, 1}, {"nobody", "", false, 0},      {"", "s3cret!", false, 0},
  };
  for (const auto& c : cases) {
    // The counter only grows, so the test takes the difference around the call; the reading has to
    // come right before the login.
    const std::uint64_t before = talvo::app::storage::password_digests_computed();
    EXPECT_EQ(post("/api/auth/login", {{"username", c.user}, {"password", c.password}}).ok(), c.ok) << c.user;
    EXPECT_EQ(talvo::app::storage::password_digests_computed() - before, c.digests) << c.user << "/" << c.password;
  }
}

TEST_F(SigninTest, LoginAcceptsAStoredShortPassword) {
  // add_operator writes to storage directly, which lets in a password of 3 characters where
  // bootstrap asks for 6. Login must not apply that minimum, or such an operator would be locked
  // out.
  add_operator("old", "abc", "viewer");
  Reply r = post("/api/auth/login", {{"username", "old"}, {"password", "abc"}});
  EXPECT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(r.json["role"], "viewer");
}

TEST_F(SigninTest, BootstrapRefusalsCreateNothing) {
  struct Case {
    ordered_json body;
    std::string error;
  };
  // A null password counts as missing, and "  <x" is refused because the name is trimmed before
  // its first character is checked.
  const Case cases[] = {
      {{{"username", ""}, {"password", "secret1"}}, "username and password are required"},
      {{{"username", "root"}, {"password", nullptr}}, "username and password are required"},
      {{{"username", "ro:ot"}, {"password", "secret1"}}, "username cannot contain ':'"},
      {{{"username", "<shared>"}, {"password", "secret1"}}, "username cannot start with '<'"},
      {{{"username", "  <x"}, {"password", "secret1"}}, "username cannot start with '<'"},
      {{{"username", "root"}, {"password", "12345"}}, "password must be at least 6 characters"},
      {{{"username", "root"}, {"password", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6"}},
       "password must be at least 6 characters"},  // 5 characters in 10 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post("/api/auth/bootstrap", c.body, {}, "127.0.0.5").error(), c.error) << c.body.dump();
    // Refused calls count as attempts too, so the window is emptied after each case to keep the
    // list free to grow past ten.
    api::login_attempts().reset();
  }
  // Checked before the successful bootstrap at the end, which does add rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operator"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recovery_code"), 0);
  // A malformed body is the HTTP layer's 422.
  EXPECT_EQ(call("POST", "/api/auth/bootstrap", "[1,2]").status, 422);
  EXPECT_EQ(call("POST", "/api/auth/bootstrap", "{nope").status, 422);
  // Six characters is enough; an operator row that is not active blocks its own name only.
  EXPECT_TRUE(post("/api/auth/bootstrap", {{"username", "root"}, {"password", "123456"}}).ok());
}

TEST_F(SigninTest, BootstrapOverAnInactiveRowOfTheSameName) {
  add_operator("root", "secret1", "admin");
  {
    auto c = open();
    c.execute("UPDATE operator SET active=0");
    c.commit();
  }
  // The inactive row does not count as an administrator, so the call gets past that check and
  // fails on the name instead. The login after it still answers "no_operators" for the same
  // reason.
  EXPECT_EQ(post("/api/auth/bootstrap", {{"username", "root"}, {"password", "secret1"}}).error(),
            "operator already exists");
  EXPECT_EQ(post("/api/auth/login", {{"username", "root"}, {"password", "secret1"}}).error(), "no_operators");
}

TEST_F(SigninTest, ConcurrentBootstrapsCreateExactlyOneAdministrator) {
  // Stays below the ten attempts of one window, and each thread also uses its own peer address, so
  // the limit plays no part in the outcome.
  constexpr int kThreads = 6;
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Reply r = post("/api/auth/bootstrap", {{"username", "admin" + std::to_string(i)}, {"password", "secret1"}}, {},
                     "127.0.1." + std::to_string(i));
      // A reply that is neither a success nor this refusal, such as a database error, raises
      // neither counter and shows up as a wrong total below.
      if (r.ok()) ++created;
      else if (r.error() == "administrator already configured") ++refused;
    });
  }
  // The threads use the fixture and the local counters by reference, so they must finish before
  // the totals are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operator"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM recovery_code"), 10);
}

TEST_F(SigninTest, OneAttemptWindowPerAddressAcrossTheRoutes) {
  add_operator("root", "secret1", "admin");
  const ordered_json wrong = {{"username", "root"}, {"password", "nope!!"}};
  // Ten admitted calls in any mix, successes included.
  EXPECT_EQ(post("/api/auth/login", wrong).error(), "invalid username or password");
  // The first attempt was at 5000. The next nine (2 failed logins, 1 good one, 2 each of
  // bootstrap, recover and reset) fall at 5001 and fill the window of ten.
  mono_ += 1;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(post("/api/auth/login", wrong).error(), "invalid username or password");
  EXPECT_TRUE(post("/api/auth/login", {{"username", "root"}, {"password", "secret1"}}).ok());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(post("/api/auth/bootstrap", wrong).error(), "administrator already configured");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(post("/api/auth/recover", {}).error(), "username, recovery code and new password are required");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(post("/api/auth/breakglass/reset", {}).error(), "username, reset ticket and new password are required");
  // Now 5299, so the oldest attempt is 299 s old and all ten still count.
  mono_ += 298;

  // Even the right password is refused while the window is full.
  EXPECT_EQ(post("/api/auth/login", {{"username", "root"}, {"password", "secret1"}}).error(), kTooMany);
  EXPECT_EQ(post("/api/auth/breakglass/reset", {}).error(), kTooMany);
  EXPECT_EQ(post("/api/auth/recover", {}).error(), kTooMany);
  // Made-up forwarding headers from an untrusted peer change nothing.
  EXPECT_EQ(post("/api/auth/login", wrong, {{"x-forwarded-for", "10.1.2.3"}, {"cf-connecting-ip", "10.3.2.1"}}).error(),
            kTooMany);
  // Another address has its own window.
  EXPECT_EQ(post("/api/auth/login", wrong, {}, "127.0.0.2").error(), "invalid username or password");
  // A malformed body is refused by the HTTP layer without counting.
  EXPECT_EQ(call("POST", "/api/auth/login", "\"text\"", {}, "127.0.0.2").status, 422);

  // The first attempt leaves the window once it is more than 300 s old; refusals did not extend it.
  mono_ = 5300.0;  // exactly 300 s: still counts
  EXPECT_EQ(post("/api/auth/login", wrong).error(), kTooMany);
  // The attempt made at 5000 is now 300.5 s old and drops out, while the nine from 5001 remain.
  // That frees exactly one place.
  mono_ = 5300.5;
  EXPECT_TRUE(post("/api/auth/login", {{"username", "root"}, {"password", "secret1"}}).ok());
  // The login just admitted was the tenth again. Had refusals been counted as well, it would not
  // have been admitted at all.
  EXPECT_EQ(post("/api/auth/login", wrong).error(), kTooMany);
}

TEST_F(SigninTest, ForwardingHeadersOnlyFromATrustedProxy) {
  api::set_trusted_proxies({"127.0.0.9"});
  const ordered_json body = {{"username", "x"}, {"password", "y"}};
  for (int i = 0; i < 10; ++i) post("/api/auth/login", body, {{"x-forwarded-for", "10.0.0.1, 127.0.0.9"}}, "127.0.0.9");
  EXPECT_EQ(post("/api/auth/login", body, {{"x-forwarded-for", "10.0.0.1"}}, "127.0.0.9").error(), kTooMany);
  // The other header naming the same client leads to the same full window, so switching headers
  // wins no new attempts.
  EXPECT_EQ(post("/api/auth/login", body, {{"cf-connecting-ip", "10.0.0.1"}}, "127.0.0.9").error(), kTooMany);
  // Behind the proxy, another client is another window; the proxy itself is untouched.
  EXPECT_EQ(post("/api/auth/login", body, {{"x-forwarded-for", "10.0.0.2"}}, "127.0.0.9").error(), "no_operators");
  // Without a forwarding header the proxy is counted under its own address. "no_operators" is the
  // normal login answer here and shows that the call was admitted.
  EXPECT_EQ(post("/api/auth/login", body, {}, "127.0.0.9").error(), "no_operators");
  // The same header from a peer that is not the proxy is ignored.
  EXPECT_EQ(post("/api/auth/login", body, {{"x-forwarded-for", "10.0.0.1"}}, "127.0.0.8").error(), "no_operators");
}

TEST_F(SigninTest, RecoveryWithOneTimeCodes) {
  Reply boot = post("/api/auth/bootstrap", {{"username", "root"}, {"password", "secret1"}});
  ASSERT_TRUE(boot.ok());
  std::vector<std::string> codes = boot.json["recovery_codes"];
  add_operator("ben", "benpass1", "viewer");
  // Kept from before the password change, to show below when it stops working.
  const std::string old_root_token = boot.json["token"];

  struct Case {
    ordered_json body;
    std::string error;
  };
  // The last case has the right form but an unknown code; the others use a real code and fail for
  // another reason, so a code spent too early would show in the count that follows.
  const Case refusals[] = {
      {{{"username", "root"}, {"code", codes[0]}}, "username, recovery code and new password are required"},
      {{{"username", "root"}, {"code", "  "}, {"new_password", "newpass1"}},
       "username, recovery code and new password are required"},
      {{{"username", "root"}, {"code", codes[0]}, {"new_password", "short"}}, "password must be at least 6 characters"},
      {{{"username", "nobody"}, {"code", codes[0]}, {"new_password", "newpass1"}}, "operator not found"},
      {{{"username", "root"}, {"code", "0000000000"}, {"new_password", "newpass1"}},
       "invalid or already-used recovery code"},
  };
  for (const auto& c : refusals) EXPECT_EQ(post("/api/auth/recover", c.body).error(), c.error) << c.body.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM recovery_code WHERE used=1"), 0);  // nothing consumed

  // Any operator, trimmed and upper-cased code; no token in the reply.
  Reply r = post("/api/auth/recover", {{"username", " ben "}, {"code", "  " + lower(codes[0]) + " "}, {"new_password", "benpass2"}});
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"operator":"ben"})");
  EXPECT_TRUE(post("/api/auth/login", {{"username", "ben"}, {"password", "benpass2"}}).ok());
  // The same code a second time, now spent, is refused just like an unknown one.
  EXPECT_EQ(post("/api/auth/recover", {{"username", "ben"}, {"code", codes[0]}, {"new_password", "benpass3"}}).error(),
            "invalid or already-used recovery code");

  // Recovering root's password ends root's earlier sessions.
  EXPECT_EQ(call("GET", "/api/security/pin/status", {}, {{"x-admin-token", old_root_token}}).status, 200);
  ASSERT_TRUE(post("/api/auth/recover", {{"username", "root"}, {"code", codes[1]}, {"new_password", "rootpass2"}}).ok());
  EXPECT_EQ(call("GET", "/api/security/pin/status", {}, {{"x-admin-token", old_root_token}}).status, 401);

  // Rotation: admin with a PIN proof only; afterwards every earlier code is refused.
  EXPECT_EQ(post("/api/auth/recover/codes", {}, {{"x-admin-token", session("root")}}).body,
            R"({"error":"security pin required"})");
  Reply rot = post("/api/auth/recover/codes", {}, with_pin("root"));
  ASSERT_TRUE(rot.ok()) << rot.body;
  EXPECT_EQ(rot.keys(), (Keys{"ok", "recovery_codes", "show_once"}));
  EXPECT_EQ(rot.json["recovery_codes"].size(), 10u);
  // Bootstrap, five refusals, three calls for ben and root's recovery make ten, so the window is
  // full and the next calls need it emptied.
  api::login_attempts().reset();
  // Code 1 was already spent, but code 2 was never used: its refusal shows that the rotation also
  // cancels unused codes.
  for (int i : {1, 2}) {
    EXPECT_EQ(post("/api/auth/recover", {{"username", "ben"}, {"code", codes[i]}, {"new_password", "benpass4"}}).error(),
              "invalid or already-used recovery code");
  }
  const std::string fresh = rot.json["recovery_codes"][0];
  EXPECT_TRUE(post("/api/auth/recover", {{"username", "ben"}, {"code", fresh}, {"new_password", "benpass4"}}).ok());
}

TEST_F(SigninTest, OverTheWireTheWindowIsKeyedByThePeerAddress) {
  talvo::test::TestServer server(app_);
  talvo::test::HttpClient client(server.port());
  auto r = client.post_json("/api/auth/bootstrap", {{"username", "root"}, {"password", "secret1"}});
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.json()["ok"].get<bool>()) << r.body;
  r = client.post_json("/api/auth/login", {{"username", "root"}, {"password", "secret1"}});
  EXPECT_TRUE(r.json()["ok"].get<bool>()) << r.body;
  // With the bootstrap and the login before it, these eight calls reach the limit of ten. mono_
  // stands still, so none of them ages out.
  for (int i = 0; i < 8; ++i) client.post_json("/api/auth/login", {{"username", "nobody"}, {"password", "x"}});
  // SetUp leaves the list of trusted proxies empty, so the header is ignored and the connection's
  // own address is the one counted.
  r = client.post_json("/api/auth/login", {{"username", "root"}, {"password", "secret1"}}, {{"x-forwarded-for", "10.1.1.1"}});
  EXPECT_EQ(r.json()["error"], kTooMany);
  // The same budget is spent for 127.0.0.1 in-process too.
  EXPECT_EQ(post("/api/auth/login", {{"username", "root"}, {"password", "secret1"}}, {}, "127.0.0.1").error(), kTooMany);
}
