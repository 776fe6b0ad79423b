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

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvo::test {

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
  std::string error() const { return json.value("error", std::string()); }
  bool ok() const { return json.value("ok", false); }
};

class SigninApp : public SeededDatabase {
 protected:
  static constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

  void SetUp() override {
    SeededDatabase::SetUp();
    namespace api = app::api;
    app_.add_middleware(api::make_require_session([] { return std::string(kSecret); }));
    auto secret = [] { return std::string(kSecret); };
    app_.router().include(api::routers::operators::make_router());
    app_.router().include(api::routers::security::make_router(secret));
    app_.router().include(api::routers::auth::make_router(secret));
    api::login_attempts().reset();
    api::pin_attempts().reset();
    api::login_attempts().set_clock([this] { return mono_; });
    api::pin_attempts().set_clock([this] { return mono_; });
    api::set_trusted_proxies({});
    api::set_authority_pubkey("");
    api::routers::auth::set_wall_clock({});
  }
  void TearDown() override {
    namespace api = app::api;
    api::login_attempts().set_clock({});
    api::pin_attempts().set_clock({});
    api::login_attempts().reset();
    api::pin_attempts().reset();
    api::set_authority_pubkey("");
    api::routers::auth::set_wall_clock({});
    SeededDatabase::TearDown();
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = {},
             const std::vector<std::pair<std::string, std::string>>& headers = {},
             const std::string& peer = "127.0.0.1") const {
    web::Request req;
    req.method = method;
    req.target = path;
    req.path = path;
    req.body = body;
    req.client_host = peer;
    if (!body.empty()) req.headers.add("content-type", "application/json");
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    web::Response res = app_.handle(req);
    Reply r;
    r.status = res.status;
    r.body = res.body;
    r.json = nlohmann::ordered_json::parse(res.body, nullptr, false);
    return r;
  }
  Reply post(const std::string& path, const nlohmann::ordered_json& body,
             const std::vector<std::pair<std::string, std::string>>& headers = {},
             const std::string& peer = "127.0.0.1") const {
    return call("POST", path, body.dump(), headers, peer);
  }

  // A session token for an existing operator.
  std::string session(const std::string& user) {
    auto c = open();
    auto row = app::storage::get_operator(c, user);
    EXPECT_TRUE(row) << user;
    return app::api::make_session(user, kSecret, row ? row->password_hash : "");
  }
  // Headers of an operator's session with a valid PIN proof.
  std::vector<std::pair<std::string, std::string>> with_pin(const std::string& user) {
    return {{"x-admin-token", session(user)}, {"x-security-pin", app::api::make_pin_proof(kSecret, user)}};
  }
  std::vector<std::pair<std::string, std::string>> shared_with_pin() {
    return {{"x-admin-token", kSecret}, {"x-security-pin", app::api::make_pin_proof(kSecret, "<shared>")}};
  }
  void add_operator(const std::string& user, const std::string& password, const std::string& role) {
    auto c = open();
    app::storage::create_operator(c, user, password, role);
  }
  long long count(const std::string& sql) {
    auto c = open();
    return c.query_one(sql)->get<long long>(0);
  }

  web::App app_;
  double mono_ = 5000.0;
};

}  // namespace talvo::test
