// An application with the request gate and the sign-in, security-PIN and
// operators route groups over a fresh seeded database; requests go through
// App::handle as the server would send them.
#pragma once

#include "../access_fixture.hpp"
#include "app/api/attempts.hpp"
#include "app/api/access.hpp"
#include "app/api/breakglass.hpp"
#include "app/api/gate.hpp"
#include "app/api/routers/auth.hpp"
#include "app/api/routers/operators.hpp"
#include "app/api/routers/security.hpp"
#include "app/storage/credentials.hpp"
#include "web/http.hpp"

#include <boost/url/pct_string_view.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace talvo::test {

// What a test sees of a response. The ordered JSON type keeps members as they were sent, which
// keys() depends on; the default nlohmann type would sort them by name.
struct Reply {
  int status = 0;
  std::string body;
  nlohmann::ordered_json json;
  // Member names in order.
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    for (auto it = json.begin(); it != json.end(); ++it) k.push_back(it.key());
    return k;
  }
  // value() throws when the JSON is not an object, so error() and ok() are for object replies; for
  // others, compare status or body.
  std::string error() const { return json.value("error", std::string()); }
  bool ok() const { return json.value("ok", false); }
};

class SigninApp : public SeededDatabase {
 protected:
  // Serves both as the signing secret for sessions and PIN proofs and, in shared_with_pin(), as
  // the admin token itself.
  static constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

  void SetUp() override {
    SeededDatabase::SetUp();
    namespace api = app::api;
    app_.add_middleware(api::make_require_session([] { return std::string(kSecret); }));
    auto secret = [] { return std::string(kSecret); };
    app_.router().include(api::routers::operators::make_router());
    app_.router().include(api::routers::security::make_router(secret));
    app_.router().include(api::routers::auth::make_router(secret));
    // The attempt counters outlive a single test, so they are emptied here and again in TearDown;
    // otherwise calls made by one test would use up the next one's allowance.
    api::login_attempts().reset();
    api::pin_attempts().reset();
    // Both counters read mono_ through this fixture, so a test moves time by changing that member
    // and needs no waiting.
    api::login_attempts().set_clock([this] { return mono_; });
    api::pin_attempts().set_clock([this] { return mono_; });
    api::set_trusted_proxies({});
    api::set_authority_pubkey("");
    api::routers::auth::set_wall_clock({});
  }
  void TearDown() override {
    namespace api = app::api;
    // The clocks installed in SetUp hold a pointer to this fixture and must be taken out before it
    // is destroyed.
    api::login_attempts().set_clock({});
    api::pin_attempts().set_clock({});
    api::login_attempts().reset();
    api::pin_attempts().reset();
    api::set_authority_pubkey("");
    api::routers::auth::set_wall_clock({});
    SeededDatabase::TearDown();
  }

  using Headers = std::vector<std::pair<std::string, std::string>>;

  // A request as the server hands it on: the query of `target` split at "&" into its
  // percent-decoded name and value ("+" a blank), empty pieces left out.
  Reply call(const std::string& method, const std::string& target, const std::string& body = {},
             const Headers& headers = {}, const std::string& peer = "127.0.0.1") const {
    web::Request req;
    req.method = method;
    req.target = target;
    const auto qm = target.find('?');
    // Without a "?" qm is npos, and substr then returns the whole target.
    req.path = target.substr(0, qm);
    if (qm != std::string::npos) {
      req.raw_query = target.substr(qm + 1);
      // rest and piece are views into req.raw_query, so that string must not change while the loop
      // runs. The query "a=1&&b" gives ("a", "1") and ("b", "").
      std::string_view rest = req.raw_query;
      while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        // The piece is split at its first "=" before decoding, so an escaped "%26" or "%3D" ends
        // up in the value and does not split it; "a=b=c" gives "a" and "b=c".
        req.query.emplace_back(decode(piece.substr(0, eq)),
                               eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
      }
    }
    req.body = body;
    req.client_host = peer;
    if (!body.empty()) req.headers.add("content-type", "application/json");
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    web::Response res = app_.handle(req);
    Reply r;
    r.status = res.status;
    r.body = res.body;
    // With exceptions turned off, a body that is not JSON gives a discarded value here, and the
    // test can still look at status and body.
    r.json = nlohmann::ordered_json::parse(res.body, nullptr, false);
    return r;
  }
  Reply get(const std::string& target, const Headers& headers) const { return call("GET", target, {}, headers); }
  Reply post(const std::string& target, const nlohmann::ordered_json& body, const Headers& headers = {},
             const std::string& peer = "127.0.0.1") const {
    return call("POST", target, body.dump(), headers, peer);
  }
  // A query name or value as the server decodes it; a broken escape stays as sent.
  static std::string decode(std::string_view s) {
    // The check fails on an escape such as "%zz", and the text is then returned unchanged, plus
    // signs included.
    auto pv = boost::urls::make_pct_string_view(s);
    if (!pv) return std::string(s);
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    return pv->decode(opts);
  }

  // A session token for an existing operator.
  std::string session(const std::string& user) {
    // The stored password hash goes into the token, so a token must be made after the last
    // password change. For an unknown user the test is marked failed but goes on with an empty
    // hash.
    auto c = open();
    auto row = app::storage::get_operator(c, user);
    EXPECT_TRUE(row) << user;
    return app::api::make_session(user, kSecret, row ? row->password_hash : "");
  }
  // Headers of an operator's session with a valid PIN proof.
  Headers with_pin(const std::string& user) {
    // The proof is made for the same name as the session, so both headers speak for one operator.
    return {{"x-admin-token", session(user)}, {"x-security-pin", app::api::make_pin_proof(kSecret, user)}};
  }
  Headers shared_with_pin() {
    // "<shared>" takes the place of an operator name in the proof; bootstrap refuses names
    // starting with "<", so it cannot create an operator that collides with it.
    return {{"x-admin-token", kSecret}, {"x-security-pin", app::api::make_pin_proof(kSecret, "<shared>")}};
  }
  void add_operator(const std::string& user, const std::string& password, const std::string& role) {
    auto c = open();
    app::storage::create_operator(c, user, password, role);
  }
  long long count(const std::string& sql) {
    // The result is dereferenced unchecked, so pass a query that yields a row; a plain COUNT(*)
    // does so even on an empty table.
    auto c = open();
    return c.query_one(sql)->get<long long>(0);
  }

  web::App app_;
  // Time in seconds as the attempt counters see it. It stands still unless a test changes it.
  double mono_ = 5000.0;
};

}  // namespace talvo::test
