// Who may call each route of the settings group (settings, printing, holidays, leave, rules,
// shifts, backups, restore, firmware, diagnostics): the request gate's answer for every role.
// The routes here answer "reached" so that only the gate decides.
#include "signin_fixture.hpp"

#include "app/storage/credentials.hpp"

using talvo::test::Reply;

namespace {

// Each value stands for a row of expected answers that the test's lambda spells out per caller.
// admin_pin asks for the admin role plus a PIN proof, and any_role still asks for a session.
enum class Access { admin, admin_pin, any_role, admin_or_manager };

struct Route {
  const char* method;
  const char* pattern;
  Access access;
};

// The path a request takes: each parameter filled in.
std::string path_of(std::string pattern) {
  // The count runs from the opening brace up to and including the closing one, so
  // "/api/leave/{leave_id}" becomes "/api/leave/7". The replacement holds no brace, so each round
  // removes one parameter and the loop ends. A pattern must close every brace it opens.
  for (auto at = pattern.find('{'); at != std::string::npos; at = pattern.find('{')) {
    pattern.replace(at, pattern.find('}', at) - at + 1, "7");
  }
  return pattern;
}

// The whole table, in the order of registration.
const Route kRoutes[] = {
    {"GET", "/api/settings", Access::admin},
    {"PUT", "/api/settings", Access::admin},
    {"POST", "/api/auto-print/test", Access::admin},
    {"GET", "/api/printers", Access::admin},
    {"GET", "/api/holidays/catalog", Access::any_role},
    {"GET", "/api/leave", Access::admin},
    {"POST", "/api/leave", Access::admin},
    {"DELETE", "/api/leave/{leave_id}", Access::admin},
    {"GET", "/api/leave/ledger", Access::admin},
    {"POST", "/api/leave/ledger/adjust", Access::admin},
    {"GET", "/api/attendance-rules", Access::any_role},
    {"POST", "/api/attendance-rules", Access::admin_or_manager},
    {"DELETE", "/api/attendance-rules/{rule_id}", Access::admin_or_manager},
    {"GET", "/api/shifts", Access::any_role},
    {"POST", "/api/shifts", Access::admin_or_manager},
    {"PUT", "/api/shifts/{shift_id}", Access::admin_or_manager},
    {"DELETE", "/api/shifts/{shift_id}", Access::admin_or_manager},
    {"POST", "/api/devices/{serial}/backup", Access::admin_or_manager},
    {"GET", "/api/backups", Access::any_role},
    {"GET", "/api/backups/{backup_id}/download", Access::any_role},
    {"GET", "/api/database/snapshot", Access::admin_pin},
    {"DELETE", "/api/backups/{backup_id}", Access::admin_or_manager},
    {"POST", "/api/restore/preview", Access::admin},
    {"POST", "/api/restore", Access::admin},
    {"GET", "/api/firmware", Access::admin},
    {"POST", "/api/firmware", Access::admin},
    {"DELETE", "/api/firmware/{firmware_id}", Access::admin},
    {"GET", "/api/diagnostics/bundle", Access::admin_pin},
};

}  // namespace

class SettingsAccess : public talvo::test::SigninApp {
 protected:
  // The base SetUp has to run first: it puts the gate in front of the router and readies the
  // database that the operators are written to. Two managers are created because sam is then
  // limited to department 1 while mona has no limit.
  void SetUp() override {
    SigninApp::SetUp();
    talvo::web::Router stubs;
    for (const auto& r : kRoutes) {
      stubs.add(r.method, r.pattern, [](talvo::web::Request&) {
        return talvo::web::Response::json(nlohmann::json{{"reached", true}});
      });
    }
    app_.router().include(stubs);
    add_operator("root", "rootpass", "admin");
    add_operator("mona", "monapass", "manager");
    add_operator("vic", "vicpass1", "viewer");
    add_operator("sam", "sampass1", "manager");
    auto c = open();
    talvo::app::storage::set_operator_dept_ids(c, "sam", std::vector<std::int64_t>{1});
  }
};

TEST_F(SettingsAccess, EveryRouteForEveryRole) {
  // The enum is unscoped so that a value converts to int for the trace: "as caller 4" means
  // scoped_manager. Reordering the names changes those numbers.
  enum Who { admin, admin_with_pin, manager, viewer, scoped_manager, nobody };
  const std::vector<std::pair<Who, Headers>> callers = {
      {admin, {{"x-admin-token", session("root")}}},
      {admin_with_pin, with_pin("root")},
      {manager, {{"x-admin-token", session("mona")}}},
      {viewer, {{"x-admin-token", session("vic")}}},
      {scoped_manager, {{"x-admin-token", session("sam")}}},
      {nobody, {}},
  };
  // The expected answer: "reached", or the gate's status and error.
  const auto expected = [](Access access, Who who) -> std::string {
    // This comes before the switch because a request without a session gets 401 on each route,
    // those open to any role included.
    if (who == nobody) return "401 unauthorized";
    const bool is_admin = who == admin || who == admin_with_pin;
    switch (access) {
      case Access::admin:
        return is_admin ? "reached" : "403 forbidden";
      case Access::admin_pin:
        // The role is judged before the PIN: a manager without a proof reads "forbidden", and only
        // an administrator is told that the PIN is missing.
        if (!is_admin) return "403 forbidden";
        return who == admin_with_pin ? "reached" : "403 security pin required";
      case Access::any_role:
        return "reached";
      case Access::admin_or_manager:
        // A manager limited to some departments gets the same answer as an unlimited one, since
        // the gate looks at the role here and not at the departments.
        return who == viewer ? "403 forbidden" : "reached";
    }
    // No reply can read "?", so an Access value added without a case above makes its rows fail.
    return "?";
  };
  for (const auto& route : kRoutes) {
    for (const auto& [who, headers] : callers) {
      SCOPED_TRACE(std::string(route.method) + " " + route.pattern + " as caller " + std::to_string(who));
      // PUT and POST carry an empty JSON object; for the rest the body stays empty and call() then
      // adds no content type.
      const bool has_body = std::string(route.method) != "GET" && std::string(route.method) != "DELETE";
      Reply r = call(route.method, path_of(route.pattern), has_body ? "{}" : "", headers);
      // A refusal has no "reached" member, so its status and error text are joined, for example
      // "403 forbidden", and one string comparison covers both.
      const std::string got =
          r.json.value("reached", false) ? "reached" : std::to_string(r.status) + " " + r.error();
      EXPECT_EQ(got, expected(route.access, who));
    }
  }
}
