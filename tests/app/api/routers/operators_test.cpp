#include "signin_fixture.hpp"

#include "app/api/body_fields.hpp"
#include "base/text.hpp"

#include <thread>

namespace api = talvo::app::api;
using nlohmann::ordered_json;
using talvo::test::Reply;

namespace {
using Keys = std::vector<std::string>;
}

class OperatorsTest : public talvo::test::SigninApp {
 protected:
  void SetUp() override {
    SigninApp::SetUp();
    add_operator("root", "rootpass", "admin");
    root_ = with_pin("root");
  }
  Reply create(const ordered_json& body) { return post("/api/operators", body, root_); }
  // The listed operator of that name, or null.
  ordered_json listed(const std::string& name) {
    Reply r = call("GET", "/api/operators", {}, root_);
    for (const auto& op : r.json["operators"]) {
      if (op["username"] == name) return op;
    }
    return nullptr;
  }
  std::vector<std::pair<std::string, std::string>> root_;
};

TEST_F(OperatorsTest, AScopedOperatorIsWrittenWithItsScopeOrNotAtAll) {
  // A write that fails at one point of the creation: the scope on its own (as a second
  // write after the row would be), or the row itself. Either way no viewer may be left
  // without the scope it was given, which would read as no limit at all.
  const char* failures[] = {
      "CREATE TRIGGER fail_here BEFORE UPDATE OF dept_ids ON operator BEGIN SELECT RAISE(ABORT, 'injected'); END",
      "CREATE TRIGGER fail_here AFTER INSERT ON operator BEGIN SELECT RAISE(ABORT, 'injected'); END",
  };
  bool created_once = false;
  for (const char* failure : failures) {
    SCOPED_TRACE(failure);
    {
      auto c = open();
      c.execute(failure);
    }
    Reply r = create({{"username", "vera"}, {"password", "secret1"}, {"role", "viewer"}, {"dept_ids", {3, "4"}}});
    {
      auto c = open();
      c.execute("DROP TRIGGER fail_here");
    }
    const ordered_json op = listed("vera");
    if (r.status == 200) {
      EXPECT_TRUE(r.ok()) << r.body;
      created_once = true;
      EXPECT_EQ(op["dept_ids"], ordered_json({3, 4}));
    } else {
      EXPECT_EQ(r.status, 500) << r.body;  // the failure ends the request
      EXPECT_TRUE(op.is_null()) << op.dump();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM operator WHERE username='vera' AND dept_ids IS NULL"), 0);
    auto c = open();
    c.execute("DELETE FROM operator WHERE username='vera'");
    c.commit();
  }
  EXPECT_TRUE(created_once);  // a failure on the scope alone cannot stop a creation that writes it with the row
}

TEST_F(OperatorsTest, CreateTable) {
  struct Case {
    ordered_json body;
    std::string error;       // empty: success
    std::string role;        // stored role on success
    ordered_json dept_ids;   // listed scope on success
  };
  const Case cases[] = {
      {{{"username", " mia "}, {"password", "secret1"}, {"role", " Manager "}}, "", "manager", nullptr},
      {{{"username", "vic"}, {"password", "secret1"}}, "", "admin", nullptr},
      {{{"username", "ada"}, {"password", "secret1"}, {"role", "admin"}, {"dept_ids", {1, 2}}}, "", "admin", nullptr},
      {{{"username", "val"}, {"password", "secret1"}, {"role", "viewer"}, {"dept_ids", {3, "4", 5.9}}}, "", "viewer",
       {3, 4, 5}},
      {{{"username", "vera"}, {"password", "secret1"}, {"role", "viewer"}, {"dept_ids", ordered_json::array()}}, "",
       "viewer", ordered_json::array()},
      {{{"username", "sam"}, {"password", "secret1"}, {"role", "superuser"}}, "unknown role", "", nullptr},
      {{{"username", "ro:ot"}, {"password", "secret1"}}, "username cannot contain ':'", "", nullptr},
      {{{"username", "<shared>"}, {"password", "secret1"}}, "username cannot start with '<'", "", nullptr},
      {{{"username", "kim"}, {"password", "12345"}}, "password must be at least 6 characters", "", nullptr},
      {{{"username", "  "}, {"password", "secret1"}}, "username and password are required", "", nullptr},
      {{{"username", "root"}, {"password", "secret1"}}, "operator already exists", "", nullptr},
  };
  for (const auto& c : cases) {
    Reply r = create(c.body);
    const std::string name(talvo::base::trim(c.body.value("username", "")));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.body.dump() << " " << r.body;
      EXPECT_EQ(r.keys(), (Keys{"ok", "operator", "role"}));
      EXPECT_EQ(r.json["operator"], name);
      EXPECT_EQ(r.json["role"], c.role);
      ordered_json op = listed(name);
      EXPECT_EQ(op["role"], c.role);
      EXPECT_EQ(op["dept_ids"], c.dept_ids) << name;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.body.dump();
      if (name != "root") {
        EXPECT_TRUE(listed(name).is_null()) << name;
      }
    }
  }
  ordered_json op = listed("mia");
  std::vector<std::string> keys;
  for (auto it = op.begin(); it != op.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Keys{"username", "role", "active", "created_at", "dept_ids"}));
  EXPECT_EQ(op["active"], 1);
}

TEST_F(OperatorsTest, MalformedScopeLeavesNothingBehind) {
  const ordered_json bad[] = {{"x"}, {1, nullptr}, {true}, ordered_json("3"), ordered_json{{"a", 1}}};
  for (const auto& d : bad) {
    Reply r = create({{"username", "bad"}, {"password", "secret1"}, {"role", "viewer"}, {"dept_ids", d}});
    EXPECT_EQ(r.status, 500) << d.dump();
    EXPECT_TRUE(listed("bad").is_null()) << d.dump();
  }
  // The scope change with a bad list keeps the old scope.
  ASSERT_TRUE(create({{"username", "mia"}, {"password", "secret1"}, {"role", "manager"}, {"dept_ids", {7}}}).ok());
  EXPECT_EQ(call("PATCH", "/api/operators/mia/departments", R"({"dept_ids":["x"]})", root_).status, 500);
  EXPECT_EQ(listed("mia")["dept_ids"], ordered_json({7}));
  // A body is required on every route that takes one.
  EXPECT_EQ(call("POST", "/api/operators", "", root_).status, 422);
  EXPECT_EQ(call("POST", "/api/operators", "null", root_).status, 422);
}

TEST_F(OperatorsTest, ScopeAndPassword) {
  ASSERT_TRUE(create({{"username", "mia"}, {"password", "secret1"}, {"role", "manager"}, {"dept_ids", {1}}}).ok());
  struct Case {
    std::string user;
    std::string body;
    std::string error;
    ordered_json after;
  };
  const Case cases[] = {
      {"root", R"({"dept_ids":[1]})", "admins always have full access \xE2\x80\x94 dept scope not applicable", nullptr},
      {"nobody", R"({"dept_ids":[1]})", "operator not found", nullptr},
      {"mia", R"({"dept_ids":[2,"3"]})", "", {2, 3}},
      {"mia", R"({"dept_ids":[]})", "", ordered_json::array()},
      {"mia", R"({"dept_ids":null})", "", nullptr},
      {"mia", R"({"dept_ids":[4]})", "", {4}},
      {"mia", R"({})", "", nullptr},
  };
  for (const auto& c : cases) {
    Reply r = call("PATCH", "/api/operators/" + c.user + "/departments", c.body, root_);
    if (c.error.empty()) {
      EXPECT_EQ(r.body, R"({"ok":true})") << c.body;
      EXPECT_EQ(listed(c.user)["dept_ids"], c.after) << c.body;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.user;
    }
  }
  // The password rule comes before the name is looked up.
  EXPECT_EQ(post("/api/operators/nobody/password", {{"password", "12345"}}, root_).error(),
            "password must be at least 6 characters");
  EXPECT_EQ(post("/api/operators/nobody/password", {{"password", "123456"}}, root_).error(), "operator not found");
  EXPECT_EQ(post("/api/operators/mia/password", {{"password", "newpass1"}}, root_).body, R"({"ok":true})");
  EXPECT_TRUE(post("/api/auth/login", {{"username", "mia"}, {"password", "newpass1"}}).ok());
}

TEST_F(OperatorsTest, DeleteRules) {
  add_operator("ann", "annpass1", "admin");
  add_operator("mo", "mopass11", "manager");
  auto del = [&](const std::string& who, const std::vector<std::pair<std::string, std::string>>& as) {
    return call("DELETE", "/api/operators/" + who, {}, as);
  };
  EXPECT_EQ(del("ghost", root_).error(), "operator not found");
  // One's own account, even with another administrator present.
  EXPECT_EQ(del("root", root_).error(), "you cannot delete your own account");
  EXPECT_EQ(del("mo", root_).body, R"({"ok":true})");
  EXPECT_EQ(del("ann", root_).body, R"({"ok":true})");
  // The shared session is no operator row, but the last administrator stays.
  EXPECT_EQ(del("root", shared_with_pin()).error(), "cannot delete the last administrator");
  // A deleted operator's session ends.
  add_operator("ann", "annpass1", "admin");
  auto ann = with_pin("ann");
  ASSERT_EQ(call("GET", "/api/operators", {}, ann).status, 200);
  EXPECT_TRUE(del("ann", root_).ok());
  EXPECT_EQ(call("GET", "/api/operators", {}, ann).status, 401);
  // The gate keeps managers and callers without a proof out.
  add_operator("max", "maxpass1", "manager");
  EXPECT_EQ(call("GET", "/api/operators", {}, with_pin("max")).body, R"({"error":"forbidden"})");
  EXPECT_EQ(call("GET", "/api/operators", {}, {{"x-admin-token", session("root")}}).body,
            R"({"error":"security pin required"})");
}

TEST_F(OperatorsTest, CrossDeletesLeaveOneAdministrator) {
  add_operator("ann", "annpass1", "admin");
  for (int round = 0; round < 3; ++round) {
    const std::string a = round == 0 ? "root" : "a" + std::to_string(round);
    const std::string b = "b" + std::to_string(round);
    if (round > 0) add_operator(a, "secret11", "admin");
    add_operator(b, "secret11", "admin");
    // Everyone else goes first, so a and b are the only administrators.
    auto c = open();
    c.execute("DELETE FROM operator WHERE username NOT IN (?, ?)", {a, b});
    c.commit();
    auto as_a = with_pin(a), as_b = with_pin(b);
    Reply ra, rb;
    std::thread t1([&] { ra = call("DELETE", "/api/operators/" + b, {}, as_a); });
    std::thread t2([&] { rb = call("DELETE", "/api/operators/" + a, {}, as_b); });
    t1.join();
    t2.join();
    EXPECT_EQ(ra.ok() + rb.ok(), 1) << ra.body << " " << rb.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM operator WHERE role='admin'"), 1);
    const Reply& loser = ra.ok() ? rb : ra;
    // The loser either lost the race or its own session ended with its row.
    EXPECT_TRUE(loser.error() == "cannot delete the last administrator" || loser.status == 401) << loser.body;
  }
}
