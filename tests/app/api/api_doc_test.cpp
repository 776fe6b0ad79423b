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

// One line of a table: "METHOD path" with its role, and the section it stands in.
struct DocRoute {
  std::string key;
  std::string method, path, role, section;
};

std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

std::string unquote(std::string s) {
  s = trim(s);
  if (s.size() >= 2 && s.front() == '`' && s.back() == '`') s = s.substr(1, s.size() - 2);
  return s;
}

// The file a "## ..." heading names first in backticks ("" when none).
std::string section_file(const std::string& heading) {
  const auto a = heading.find('`');
  if (a == std::string::npos) return {};
  const auto b = heading.find('`', a + 1);
  return b == std::string::npos ? std::string() : heading.substr(a + 1, b - a - 1);
}

std::vector<DocRoute> doc_routes(const std::string& text) {
  static const std::set<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "WS"};
  std::vector<DocRoute> out;
  std::istringstream in(text);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) section = section_file(line);
    if (line.rfind("| ", 0) != 0) continue;
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(trim(cell));
    if (cells.size() < 5 || !methods.count(cells[0])) continue;
    DocRoute r;
    r.method = cells[0];
    r.path = unquote(cells[1]);
    r.role = cells[2];
    r.section = section;
    r.key = r.method + " " + r.path;
    out.push_back(r);
  }
  return out;
}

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

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  for (const auto& k : a) {
    if (!b.count(k)) out.insert(k);
  }
  return out;
}

class ApiDoc : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    const char* source = std::getenv("TALVO_TEST_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "TALVO_TEST_SOURCE_DIR is not set";
    doc_ = doc_routes(read_text(fs::path(source) / "docs" / "api.md"));
    ASSERT_FALSE(doc_.empty()) << "docs/api.md lists no route";
  }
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
  EXPECT_EQ(doc_keys("src/app/api/application.cpp"), own);
}

// The gate's least role for a path and method; a route may ask for more itself, never less.
TEST_F(ApiDoc, RolesAreNeverLooserThanTheGate) {
  const std::map<std::string, int> rank = {{"public", 0}, {"viewer", 1}, {"manager", 2}, {"admin", 3}, {"admin + PIN", 3}};
  for (const auto& r : doc_) {
    SCOPED_TRACE(r.key);
    ASSERT_TRUE(rank.count(r.role)) << "unknown role '" << r.role << "'";
    int gate = 0;
    if (!r.path.starts_with("/api") || api::is_public_api(r.path)) gate = 0;
    else if (api::is_admin_only(r.path)) gate = 3;
    else if (r.method == "GET" || r.method == "HEAD") gate = 1;
    else gate = 2;
    EXPECT_GE(rank.at(r.role), gate);
    if (api::is_public_api(r.path)) EXPECT_EQ(r.role, "public");
    EXPECT_EQ(r.role == "admin + PIN", r.path.starts_with("/api") && api::is_pin_protected(r.path));
  }
}

}  // namespace
}  // namespace talvo::test
