// docs/api.md against the server: every route it registers is listed once in the table of the
// group that registers it, nothing else is listed, and the roles agree with the request gate.
#include "app/api/access.hpp"
#include "app/api/application.hpp"
#include "app/api/routers/attendance.hpp"
#include "app/api/routers/auth.hpp"
#include "app/api/routers/cloud.hpp"
#include "app/api/routers/departments.hpp"
#include "app/api/routers/devices.hpp"
#include "app/api/routers/maintenance.hpp"
#include "app/api/routers/operators.hpp"
#include "app/api/routers/printing.hpp"
#include "app/api/routers/reports.hpp"
#include "app/api/routers/security.hpp"
#include "app/api/routers/settings.hpp"
#include "app/api/routers/users.hpp"
#include "api_doc_table.hpp"
#include "shell_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace talvo::test {
namespace {

namespace api = app::api;
namespace routers = app::api::routers;

using api_doc::DocRoute;
using api_doc::doc_routes;

// Builds keys in the form doc_routes gives its rows, "METHOD path", with WS as the method of a
// websocket route, so both sides compare as plain text.
std::set<std::string> keys_of(const web::Router& router) {
  std::set<std::string> out;
  for (const auto& r : router.routes()) out.insert((r.websocket ? std::string("WS") : r.method) + " " + r.pattern);
  return out;
}

std::string joined(const std::set<std::string>& s) {
  std::string out;
  for (const auto& k : s) out += "\n  " + k;
  return out;
}

// The keys of a that b lacks. The tests call it both ways, since a route without a row and a row
// without a route are separate failures.
std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  for (const auto& k : a) {
    if (!b.count(k)) out.insert(k);
  }
  return out;
}

class ApiDoc : public ShellTest {
 protected:
  // A failed ASSERT here keeps the test body from running: with an empty doc_ the loops over it
  // would pass without checking anything.
  void SetUp() override {
    ShellTest::SetUp();
    const char* source = std::getenv("TALVO_TEST_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "TALVO_TEST_SOURCE_DIR is not set";
    doc_ = doc_routes(read_text(fs::path(source) / "docs" / "api.md"));
    ASSERT_FALSE(doc_.empty()) << "docs/api.md lists no route";
  }
  // An empty section stands for the whole document. The set merges repeated rows, so repeats have
  // to be counted from doc_ itself.
  std::set<std::string> doc_keys(const std::string& section) const {
    std::set<std::string> out;
    for (const auto& r : doc_) {
      if (section.empty() || r.section == section) out.insert(r.key);
    }
    return out;
  }
  std::vector<DocRoute> doc_;
};

TEST_F(ApiDoc, EachGroupsTableListsExactlyItsRoutes) {
  const std::string dir = "src/app/api/routers/";
  // The keys are the file names the section headings carry, and a group finds its table by that
  // text. A new router needs an entry here and a table under the same path.
  const std::map<std::string, std::function<web::Router()>> groups = {
      {dir + "devices.cpp", [] { return routers::devices::make_router(); }},
      {dir + "users.cpp", [] { return routers::users::make_router(); }},
      {dir + "attendance.cpp", [] { return routers::attendance::make_router(); }},
      {dir + "reports.cpp", [] { return routers::reports::make_router(); }},
      {dir + "settings.cpp", [] { return routers::settings::make_router(); }},
      {dir + "maintenance.cpp", [] { return routers::maintenance::make_router(); }},
      {dir + "printing.cpp", [] { return routers::printing::make_router(); }},
      {dir + "cloud.cpp", [] { return routers::cloud::make_router(); }},
      {dir + "operators.cpp", [] { return routers::operators::make_router(); }},
      {dir + "security.cpp", [] { return routers::security::make_router(); }},
      {dir + "auth.cpp", [] { return routers::auth::make_router(); }},
      {dir + "departments.cpp", [] { return routers::departments::make_router(); }},
  };
  for (const auto& [file, make] : groups) {
    SCOPED_TRACE(file);
    const auto registered = keys_of(make());
    const auto listed = doc_keys(file);
    EXPECT_EQ(minus(registered, listed), std::set<std::string>{}) << "registered, not in its table:" << joined(minus(registered, listed));
    EXPECT_EQ(minus(listed, registered), std::set<std::string>{}) << "in the table, not registered:" << joined(minus(listed, registered));
  }
  // Every table names a file the test knows: a table of its own for a new group fails here.
  for (const auto& r : doc_) {
    // application.cpp is let through because its routes come from the application, not from a
    // group; the next test checks its table.
    if (r.section != "src/app/api/application.cpp") EXPECT_TRUE(groups.count(r.section)) << r.key << " under " << r.section;
  }
}

TEST_F(ApiDoc, ListsWhatTheServerRegistersOnceEach) {
  const auto app = api::make_app(dir_ / "no-web");
  const auto registered = keys_of(app->router());
  const auto listed = doc_keys("");
  EXPECT_EQ(minus(registered, listed), std::set<std::string>{}) << "registered, not listed:" << joined(minus(registered, listed));
  EXPECT_EQ(minus(listed, registered), std::set<std::string>{}) << "listed, not registered:" << joined(minus(listed, registered));
  std::multiset<std::string> seen;
  for (const auto& r : doc_) seen.insert(r.key);
  for (const auto& k : listed) EXPECT_EQ(seen.count(k), 1u) << k << " is listed more than once";
  // The routes the application adds itself are in its own table.
  const std::set<std::string> own = {"GET /api/health", "GET /api/version"};
  // An exact match: a route the application adds itself has to be entered in this set as well as
  // in the table.
  EXPECT_EQ(doc_keys("src/app/api/application.cpp"), own);
}

// The gate's least role for a path and method; a route may ask for more itself, never less.
TEST_F(ApiDoc, RolesAreNeverLooserThanTheGate) {
  // A higher number is a stricter role. The PIN is a further step for an admin, not a higher role,
  // so it shares rank 3 and is checked apart at the end of the loop.
  const std::map<std::string, int> rank = {{"public", 0}, {"viewer", 1}, {"manager", 2}, {"admin", 3}, {"admin + PIN", 3}};
  for (const auto& r : doc_) {
    SCOPED_TRACE(r.key);
    // Stops the test, since rank.at below would throw for a role that is not in the map.
    ASSERT_TRUE(rank.count(r.role)) << "unknown role '" << r.role << "'";
    int gate = 0;
    // The order matters: /api/auth/login is also admin-only, so the public check comes first. GET
    // /api/reports gives 1 and POST on the same path 2; WS is neither GET nor HEAD and gives 2 as
    // well, unless the path is public or admin-only.
    if (!r.path.starts_with("/api") || api::is_public_api(r.path)) gate = 0;
    else if (api::is_admin_only(r.path)) gate = 3;
    else if (r.method == "GET" || r.method == "HEAD") gate = 1;
    else gate = 2;
    EXPECT_GE(rank.at(r.role), gate);
    // The comparison above would let a public path be listed with a stricter role, so these are
    // held to the exact word.
    if (api::is_public_api(r.path)) EXPECT_EQ(r.role, "public");
    // Holds in both directions: a protected path listed without the PIN fails, and so does the PIN
    // role on an unprotected path.
    EXPECT_EQ(r.role == "admin + PIN", r.path.starts_with("/api") && api::is_pin_protected(r.path));
  }
}

}  // namespace
}  // namespace talvo::test
