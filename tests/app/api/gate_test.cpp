#include "app/api/gate.hpp"
#include "app/runtime/paths.hpp"

#include "access_fixture.hpp"
#include "app/storage/kept.hpp"
#include "app/api/access.hpp"
#include "app/api/session_cache.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace api = talvo::app::api;
namespace web = talvo::web;

namespace {

class RequestGate : public talvo::test::SeededDatabase {
 protected:
  void SetUp() override {
    SeededDatabase::SetUp();
    secret_ = api::load_or_create();
    add_operator("root", "admin");
    add_operator("mgr", "manager");
    add_operator("view", "viewer");
    add_operator("odd", "auditor");  // an unknown role counts as a viewer
    gate_ = api::make_require_session([this] { return secret_; });
  }

  std::string token_for(const std::string& who) const {
    if (who.empty()) return "";
    if (who == "<secret>") return secret_;
    return api::make_session(who, secret_);
  }
  std::string proof_for(const std::string& who) const {
    return api::make_pin_proof(secret_, who == "<secret>" ? "<shared>" : who);
  }

  struct Outcome {
    int status;  // 0: handed on
    std::string body;
    const api::Identity* identity = nullptr;
  };
  Outcome run(web::Request& req) {
    bool reached = false;
    web::Response r = gate_(req, [&](web::Request&) {
      reached = true;
      return web::Response::text("inner");
    });
    Outcome o{reached ? 0 : r.status, reached ? "" : r.body, api::request_identity(req)};
    if (!reached) EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
    return o;
  }

  std::string secret_;
  web::Middleware gate_;
};

web::Request make_request(std::string method, std::string path) {
  web::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.target = req.path;
  return req;
}

constexpr const char* k401 = R"({"error":"unauthorized"})";
constexpr const char* k403 = R"({"error":"forbidden"})";
constexpr const char* kPin = R"({"error":"security pin required"})";

}  // namespace

TEST_F(RequestGate, RoleMethodPathAndProofTable) {
  struct Case {
    const char* who;  // "" no token, "<secret>" the server secret, else an operator
    const char* method;
    const char* path;
    bool proof;
    int status;
    const char* body;
  };
  const std::vector<Case> cases = {
      // passes without a session
      {"", "OPTIONS", "/api/operators", false, 0, ""},
      {"", "GET", "/api/health", false, 0, ""},
      {"", "POST", "/api/auth/login", false, 0, ""},
      {"", "POST", "/api/auth/recover", false, 0, ""},
      {"", "GET", "/", false, 0, ""},
      {"", "GET", "/assets/app.js", false, 0, ""},
      // everything else under /api needs one
      {"", "GET", "/api/health/", false, 401, k401},
      {"", "GET", "/apidocs", false, 401, k401},
      {"", "GET", "/api/reports", false, 401, k401},
      {"", "GET", "/api/auth/recover/codes", false, 401, k401},
      // ordinary paths
      {"view", "GET", "/api/reports", false, 0, ""},
      {"view", "HEAD", "/api/reports", false, 0, ""},
      {"view", "POST", "/api/reports", false, 403, k403},
      {"odd", "DELETE", "/api/reports/3", false, 403, k403},
      {"mgr", "POST", "/api/reports", false, 0, ""},
      {"root", "DELETE", "/api/reports/3", false, 0, ""},
      {"view", "GET", "/apidocs", false, 0, ""},
      // admin-only paths
      {"mgr", "GET", "/api/settings", false, 403, k403},
      {"view", "GET", "/api/settingsx", false, 403, k403},
      {"root", "GET", "/api/settings", false, 0, ""},
      {"root", "PUT", "/api/settingsx", false, 0, ""},
      {"<secret>", "POST", "/api/wipe-all-attendance", false, 0, ""},
      // PIN-protected paths
      {"root", "GET", "/api/operators", false, 403, kPin},
      {"root", "GET", "/api/operators", true, 0, ""},
      {"root", "POST", "/api/auth/recover/codes", true, 0, ""},
      {"root", "GET", "/api/databasex", false, 403, kPin},
      {"mgr", "GET", "/api/operators", true, 403, k403},
      {"view", "GET", "/api/diagnostics/bundle", false, 403, k403},
      {"<secret>", "GET", "/api/operators", false, 403, kPin},
      {"<secret>", "GET", "/api/operators", true, 0, ""},
  };
  for (const auto& c : cases) {
    web::Request req = make_request(c.method, c.path);
    if (*c.who) req.headers.set("x-admin-token", token_for(c.who));
    if (c.proof) req.headers.set("x-security-pin", proof_for(c.who));
    const Outcome o = run(req);
    SCOPED_TRACE(std::string(c.who) + " " + c.method + " " + c.path + (c.proof ? " +proof" : ""));
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.body, c.body);
    // The identity is attached exactly when a session was found.
    if (*c.who && c.status != 401) {
      ASSERT_NE(o.identity, nullptr);
      EXPECT_EQ(o.identity->server_secret, std::string(c.who) == "<secret>");
    } else {
      EXPECT_EQ(o.identity, nullptr);
    }
  }
}

TEST_F(RequestGate, ProofMustBelongToTheSessionsOperator) {
  add_operator("root2", "admin");
  web::Request req = make_request("GET", "/api/operators");
  req.headers.set("x-admin-token", token_for("root"));
  req.headers.set("x-security-pin", proof_for("root2"));
  EXPECT_EQ(run(req).body, kPin);
}

TEST_F(RequestGate, HeaderTokenWinsOverQueryToken) {
  const std::string good = token_for("mgr");
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> query;
    int status;
  };
  const std::vector<Case> cases = {
      {std::nullopt, good, 0},
      {"", good, 0},                  // an empty header falls back to the query
      {"not-a-token", good, 401},     // a non-empty header wins
      {good, "not-a-token", 0},
      {std::nullopt, std::nullopt, 401},
  };
  for (const auto& c : cases) {
    web::Request req = make_request("POST", "/api/reports");
    if (c.header) req.headers.set("x-admin-token", *c.header);
    if (c.query) {
      req.query.emplace_back("token", *c.query);
      req.raw_query = "token=" + *c.query;
    }
    const Outcome o = run(req);
    EXPECT_EQ(o.status, c.status) << c.header.value_or("<none>") << " / " << c.query.value_or("<none>");
    if (c.status == 0) {
      ASSERT_NE(o.identity, nullptr);
      EXPECT_EQ(o.identity->operator_name, "mgr");
    }
  }
}

TEST_F(RequestGate, ScopeIsAttachedAndLookupFailurePropagates) {
  {
    auto c = open();
    talvo::app::storage::set_operator_dept_ids(c, "mgr", talvo::app::storage::DeptIds{4, 9});
  }
  web::Request req = make_request("GET", "/api/attendance");
  req.headers.set("x-admin-token", token_for("mgr"));
  const Outcome o = run(req);
  ASSERT_NE(o.identity, nullptr);
  EXPECT_EQ(o.identity->role, "manager");
  EXPECT_EQ(o.identity->dept_ids, (std::vector<std::int64_t>{4, 9}));

  // The gate catches nothing: a database that cannot be read fails the request.
  const std::string tok = token_for("mgr");
  break_database();
  web::Request again = make_request("GET", "/api/attendance");
  again.headers.set("x-admin-token", tok);
  EXPECT_ANY_THROW(gate_(again, [](web::Request&) { return web::Response::text("inner"); }));
  restore_database();
}

// A thread that serves requests keeps its database connection: the session look-up and
// the handlers of one request and of the next one use the same.
TEST_F(RequestGate, RequestsOnOneThreadShareTheirDatabaseConnection) {
  std::vector<std::int64_t> cache_sizes;  // set by the first handler on its connection
  std::thread([&] {
    for (int i = 0; i < 2; ++i) {
      web::Request req = make_request("GET", "/api/attendance");
      req.headers.set("x-admin-token", token_for("view"));
      gate_(req, [&](web::Request&) {
        auto c = talvo::app::storage::connect(talvo::app::runtime::DB.string());
        if (i == 0) c.execute("PRAGMA cache_size=-1234");
        cache_sizes.push_back(c.query_one("PRAGMA cache_size")->get<std::int64_t>(0));
        return web::Response::text("inner");
      });
    }
  }).join();
  EXPECT_EQ(cache_sizes, (std::vector<std::int64_t>{-1234, -1234}));
}

// An operator's session that an earlier request has looked up is decided again without the
// database, so on the connection's I/O thread too; one whose operator rows were written since,
// or whose database file was replaced, is looked up again (on a worker).
TEST_F(RequestGate, KnownSessionIsDecidedWithoutTheDatabaseUntilOperatorsOrTheFileChange) {
  namespace st = talvo::app::storage;
  const std::string path = talvo::app::runtime::DB.string();
  const std::string tok = token_for("mgr");
  // What the gate does with the request on the I/O thread: "worker" when it must look the
  // session up, else the status (0 handed on) and the role attached.
  const auto on_io = [&](const std::string& token) -> std::string {
    web::Request req = make_request("POST", "/api/users");
    req.headers.set("x-admin-token", token);
    req.on_io_thread = true;
    try {
      const Outcome o = run(req);
      return std::to_string(o.status) + (o.identity ? " " + o.identity->role : "");
    } catch (const web::WouldBlock&) {
      return "worker";
    }
  };
  const auto on_worker = [&](const std::string& token) {
    web::Request req = make_request("POST", "/api/users");
    req.headers.set("x-admin-token", token);
    const Outcome o = run(req);
    return std::to_string(o.status) + (o.identity ? " " + o.identity->role : "");
  };
  const auto set_role = [&](const char* role) {
    auto c = open();
    c.execute("UPDATE operator SET role=? WHERE username='mgr'", {st::Value(role)});
    c.commit();
  };
  // Needs no look-up at all: no token, a malformed one, the server secret.
  EXPECT_EQ(on_io(""), "401");
  EXPECT_EQ(on_io("mgr:1:abc"), "401");
  EXPECT_EQ(on_io(secret_), "0 admin");

  EXPECT_EQ(on_io(tok), "worker");
  EXPECT_EQ(on_worker(tok), "0 manager");
  EXPECT_EQ(on_io(tok), "0 manager");

  set_role("viewer");
  EXPECT_EQ(on_io(tok), "worker");
  EXPECT_EQ(on_worker(tok), "403 viewer");
  EXPECT_EQ(on_io(tok), "403 viewer");

  // Deactivated: refused, and known as refused.
  {
    auto c = open();
    c.execute("UPDATE operator SET active=0 WHERE username='mgr'");
    c.commit();
  }
  EXPECT_EQ(on_io(tok), "worker");
  EXPECT_EQ(on_worker(tok), "401");
  EXPECT_EQ(on_io(tok), "401");
  set_role("manager");
  {
    auto c = open();
    c.execute("UPDATE operator SET active=1 WHERE username='mgr'");
    c.commit();
  }
  EXPECT_EQ(on_worker(tok), "0 manager");

  // Another file put at the path by other means, where mgr is a viewer.
  const std::string copy = (dir_ / "restored.db").string();
  {
    st::Connection c(path);
    c.execute("VACUUM INTO '" + copy + "'");
  }
  {
    st::Connection c(copy);
    c.execute("UPDATE operator SET role='viewer' WHERE username='mgr'");
    c.commit();
  }
  st::keep_connections_on_this_thread(false);
  std::filesystem::rename(copy, path);
  EXPECT_EQ(on_io(tok), "worker");
  EXPECT_EQ(on_worker(tok), "403 viewer");
  EXPECT_EQ(on_io(tok), "403 viewer");

  // Every operator deleted by one statement.
  {
    auto c = open();
    c.execute("DELETE FROM operator");
    c.commit();
  }
  EXPECT_EQ(on_io(tok), "worker");
  EXPECT_EQ(on_worker(tok), "401");
}
