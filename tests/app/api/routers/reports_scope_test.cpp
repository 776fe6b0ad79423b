// The department scope of the reports API: what each operator may list, download, preview and
// delete, and that a report outside the scope answers exactly as a missing one.
#include "reports_fixture.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace talvo::test {
namespace {

class ReportsScope : public ReportsApp {};

// A scoped operator sees the reports of its current departments, whoever made them, and nothing
// else: not a report without a department, not its own report of a department it has left.
TEST_F(ReportsScope, EachOperatorSeesTheReportsOfItsCurrentDepartments) {
  const auto a = add_dept("Assembly");
  const auto b = add_dept("Bakery");
  struct Case {
    const char* what;
    std::optional<std::vector<std::int64_t>> scope;  // mona's
    std::set<std::string> visible;
  } cases[] = {
      {"scoped to A", std::vector<std::int64_t>{a}, {"A by root"}},
      {"scoped to A and B", std::vector<std::int64_t>{b, a}, {"A by root", "B by root", "B by mona"}},
      {"empty scope", std::vector<std::int64_t>{}, {}},
      {"no scope", std::nullopt, {"A by root", "B by root", "null by root", "null by mona", "B by mona"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    sql("DELETE FROM report");
    scope_manager(k.scope);
    std::map<std::string, std::int64_t> reports = {
        {"A by root", stored("a.csv", "h\r\nA\r\n", named("a.csv"), "root", a)},
        {"B by root", stored("b.csv", "h\r\nB\r\n", named("b.csv"), "root", b)},
        {"null by root", stored("n.csv", "h\r\nN\r\n", named("n.csv"), "root")},
        {"null by mona", stored("m.csv", "h\r\nM\r\n", named("m.csv"), "mona")},
        {"B by mona", stored("mb.csv", "h\r\nMB\r\n", named("mb.csv"), "mona", b)},
    };
    const auto listed = ids_of(get("/api/reports", manager_));
    std::vector<std::int64_t> all_ids;
    for (const auto& [label, id] : reports) {
      SCOPED_TRACE(label);
      all_ids.push_back(id);
      const bool visible = k.visible.count(label) > 0;
      EXPECT_EQ(std::count(listed.begin(), listed.end(), id), visible ? 1 : 0);
      const auto download = get("/api/reports/" + std::to_string(id) + "/download", manager_);
      EXPECT_EQ(download.status, 200);
      const bool not_found = download.json.is_object() && download.error() == "report not found";
      EXPECT_EQ(not_found, !visible);
      const auto preview = get("/api/reports/" + std::to_string(id) + "/preview", manager_);
      EXPECT_EQ(preview.ok(), visible) << preview.body;
      // The administrator sees every report whatever mona's scope.
      EXPECT_TRUE(get("/api/reports/" + std::to_string(id) + "/preview", admin_).ok());
    }
    const auto deleted = post("/api/reports/bulk-delete", {{"ids", all_ids}}, manager_);
    EXPECT_EQ(deleted.json["deleted"], k.visible.size());
    for (const auto& [label, id] : reports) {
      const bool visible = k.visible.count(label) > 0;
      EXPECT_EQ(count("SELECT COUNT(*) FROM report WHERE id=" + std::to_string(id)), visible ? 0 : 1) << label;
    }
  }
}

TEST_F(ReportsScope, OutsideTheScopeAnswersAsMissing) {
  const auto a = add_dept("Assembly");
  const auto b = add_dept("Bakery");
  scope_manager(std::vector<std::int64_t>{a});
  const auto other = stored("b.xlsx", "not read", named("b.xlsx"), "root", b);
  const std::string missing = std::to_string(other + 1000);
  const std::string hidden = std::to_string(other);
  for (const std::string route : {"/download", "/preview", "/download?inline=true"}) {
    SCOPED_TRACE(route);
    const auto out_of_scope = get("/api/reports/" + hidden + route, manager_);
    const auto absent = get("/api/reports/" + missing + route, manager_);
    EXPECT_EQ(out_of_scope.status, absent.status);
    EXPECT_EQ(out_of_scope.body, absent.body);
    EXPECT_EQ(out_of_scope.body, R"({"ok":false,"error":"report not found"})");
  }
  // The bulk routes pass over it without a word.
  EXPECT_EQ(post("/api/reports/bulk-delete", {{"ids", {other}}}, manager_).body, R"({"ok":true,"deleted":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM report"), 1);
}

TEST_F(ReportsScope, RolesAndRequestsWithoutIdentity) {
  const auto id = stored("v.csv", "h\r\n1\r\n", named("v.csv"));
  // A viewer reads but does not change.
  EXPECT_EQ(get("/api/reports", viewer_).json.size(), 1u);
  EXPECT_TRUE(get("/api/reports/" + std::to_string(id) + "/preview", viewer_).ok());
  for (const std::string path : {"/api/reports", "/api/reports/bulk-delete", "/api/reports/bulk-download"}) {
    const auto r = post(path, {{"ids", {id}}, {"type", "users"}}, viewer_);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.error(), "forbidden");
  }
  EXPECT_EQ(get("/api/reports", {}).status, 401);

  // Without the gate, a request carries no identity: it is refused, never taken as unrestricted.
  web::App bare;
  bare.router().include(app::api::routers::reports::make_router());
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/reports"},
           {"GET", "/api/reports/" + std::to_string(id) + "/download"},
           {"GET", "/api/reports/" + std::to_string(id) + "/preview"},
           {"POST", "/api/reports/bulk-delete"},
           {"POST", "/api/reports/bulk-download"},
           {"POST", "/api/reports"}}) {
    SCOPED_TRACE(path);
    web::Request req;
    req.method = method;
    req.target = req.path = path;
    if (method == "POST") {
      req.body = nlohmann::json{{"ids", {id}}}.dump();
      req.headers.add("content-type", "application/json");
    }
    const auto res = bare.handle(req);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, R"({"error":"unauthorized"})");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM report"), 1);
}

// Reports made through the API: the department is the one every covered employee shares, the
// creator is kept by its operator id, and neither a name nor an old department opens a report.
TEST_F(ReportsScope, CreatedReportsKeepTheirScope) {
  const auto a = add_dept("Assembly");
  const auto b = add_dept("Bakery");
  const auto ann = add_user("1001", "Ann", a);
  const auto amy = add_user("1002", "Amy", a);
  const auto bob = add_user("2001", "Bob", b);
  const auto zed = add_user("3001", "Zed");  // no department
  add_operator("admin", "adminpass", "viewer");
  {
    auto c = open();
    app::storage::set_operator_dept_ids(c, "admin", std::vector<std::int64_t>{a, b});
  }
  const Headers namesake = {{"x-admin-token", session("admin")}};
  auto make = [&](const std::vector<std::int64_t>& users, const Headers& who) {
    const auto r = post("/api/reports", {{"type", "users"}, {"format", "csv"}, {"user_ids", users}}, who);
    EXPECT_TRUE(r.ok()) << r.body;
    return r.json["id"].get<std::int64_t>();
  };
  auto column = [&](const char* name, std::int64_t id) {
    return text(std::string("SELECT ") + name + " FROM report WHERE id=" + std::to_string(id));
  };
  struct Case {
    const char* what;
    std::vector<std::int64_t> users;
    const Headers* by;
    std::string dept;  // stored
    bool namesake_sees;
  };
  const Case cases[] = {
      {"all of A", {ann, amy}, &admin_, std::to_string(a), true},
      {"A and nobody's", {ann, zed}, &admin_, "<null>", false},
      {"nobody's", {zed}, &admin_, "<null>", false},
      {"A and B", {ann, bob}, &admin_, "<null>", false},
      {"server secret, A and nobody's", {ann, zed}, &shared_, "<null>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = make(c.users, *c.by);
    EXPECT_EQ(column("dept_id", id), c.dept);
    const auto download = get("/api/reports/" + std::to_string(id) + "/download", namesake);
    EXPECT_EQ(download.json.is_object() && download.error() == "report not found", !c.namesake_sees) << download.body;
    EXPECT_EQ(get("/api/reports/" + std::to_string(id) + "/download", admin_).body.find("report not found"),
              std::string::npos);
  }
  // The server secret records "admin" by name but no operator id; an operator records its own.
  const auto by_secret = make({ann}, shared_);
  EXPECT_EQ(column("generated_by", by_secret), "admin");
  EXPECT_EQ(column("generated_by_id", by_secret), "<null>");
  const auto by_root = make({ann}, admin_);
  EXPECT_EQ(column("generated_by_id", by_root), text("SELECT rowid FROM operator WHERE username='root'"));

  // A manager moved from A to B: its own department-A report is gone from its list and downloads.
  scope_manager(std::vector<std::int64_t>{a});
  const auto own = make({ann, amy}, manager_);
  EXPECT_EQ(column("generated_by_id", own), text("SELECT rowid FROM operator WHERE username='mona'"));
  EXPECT_EQ(ids_of(get("/api/reports", manager_)).size(), 4u);  // every report of A
  scope_manager(std::vector<std::int64_t>{b});
  const auto listed = ids_of(get("/api/reports", manager_));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), own), 0);
  EXPECT_EQ(get("/api/reports/" + std::to_string(own) + "/download", manager_).error(), "report not found");
  EXPECT_FALSE(get("/api/reports/" + std::to_string(own) + "/preview", manager_).ok());
  // A report spanning its own departments is not its own to see either.
  scope_manager(std::vector<std::int64_t>{a, b});
  const auto spanning = make({ann, bob}, manager_);
  EXPECT_EQ(get("/api/reports/" + std::to_string(spanning) + "/download", manager_).error(), "report not found");
}

}  // namespace
}  // namespace talvo::test
