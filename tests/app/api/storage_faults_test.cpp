// A full disk, a read-only file or a database file removed while the server runs: every
// route says which, with 503, instead of a bare 500; a removed file is never made anew.
#include "app/api/storage_faults.hpp"
#include "app/storage/faults.hpp"
#include "wire_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <system_error>

namespace talvo::test {
namespace {

namespace st = app::storage;

// Makes storage fail in two ways and checks what the client and app.log are told. The first test
// adds probe routes that throw chosen exceptions; the second renames the live database file away
// and back while the server runs. Both start through start_signed_in() and send requests with
// call(), which carries the session made there. Log lines are counted, not just searched for, so a
// fault reported too often fails as well.
class StorageFaults : public WireTest {
 protected:
  // The server goes up first, because sign_in_root() inserts into the operator table and needs the
  // database in place.
  void start_signed_in(const std::function<void(web::App&)>& extend = {}) {
    start({}, extend);
    sign_in_root();
  }
  // How many lines of app.log match.
  int log_lines(const std::string& pattern) {
    const std::regex re(pattern);
    const std::string log = app_log();
    // This counts matches, not lines. The two agree as long as a pattern matches at most once in a
    // line; a dot does not match a newline, so it cannot run on into the next line.
    return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator()));
  }
  // The ordered JSON type keeps "ok" ahead of "error", so the result can be compared with a reply
  // byte for byte.
  static std::string refusal(std::string_view error) {
    return nlohmann::ordered_json{{"ok", false}, {"error", std::string(error)}}.dump();
  }
};

// What a route's storage failure becomes, whatever the route.
TEST_F(StorageFaults, EachFaultIsSaidSoWithItsMethodAndPath) {
  struct Case {
    const char* method;
    // Names the probe route and labels the failure trace, so it must be unique among the cases.
    const char* kind;
    std::function<void()> fail;
    int status;
    std::string body;         // empty: the server's own 500
    const char* log_pattern;  // a line the fault leaves in app.log
  };
  const std::vector<Case> cases = {
      {"POST", "full", [] { throw st::DbError("database or disk is full", SQLITE_FULL); }, 503,
       refusal(app::api::DISK_FULL_ERROR), R"(\[WARNING\] \[api\] POST /api/probe/full: database or disk is full)"},
      {"PUT", "file-full",
       [] { throw std::filesystem::filesystem_error("write", std::make_error_code(std::errc::no_space_on_device)); },
       503, refusal(app::api::DISK_FULL_ERROR), R"(\[WARNING\] \[api\] PUT /api/probe/file-full: database or disk)"},
      {"DELETE", "read-only",
       [] { throw st::DbError("attempt to write a readonly database", SQLITE_READONLY); }, 503,
       refusal(app::api::READ_ONLY_ERROR), R"(\[WARNING\] \[api\] DELETE /api/probe/read-only: database is read-only)"},
      {"GET", "missing", [] { throw st::DatabaseMissing("/nowhere/app.db"); }, 503,
       refusal(app::api::DATABASE_MISSING_ERROR), R"(\[ERROR\] \[api\] database file .* is missing)"},
      {"PATCH", "folder-read-only",
       [] { throw std::system_error(std::make_error_code(std::errc::permission_denied), "firmware folder"); }, 503,
       refusal(app::api::READ_ONLY_ERROR),
       R"(\[WARNING\] \[api\] PATCH /api/probe/folder-read-only: database is read-only)"},
      {"POST", "constraint", [] { throw st::DbError("NOT NULL constraint failed: user.pin", SQLITE_CONSTRAINT_NOTNULL); },
       500, "", R"(\[ERROR\] \[api\] unexpected error in POST /api/probe/constraint)"},
  };
  // The handlers hold references to elements of the vector, so it must neither change nor go away
  // while requests are being served.
  start_signed_in([&](web::App& app) {
    for (const auto& c : cases) {
      app.router().add(c.method, std::string("/api/probe/") + c.kind, [&c](web::Request&) -> web::Response {
        c.fail();
        return web::Response::text("not reached");
      });
    }
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const HttpReply r = call(c.method, std::string("/api/probe/") + c.kind);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("X-Frame-Options"), "DENY");  // made inside the chain, like any route's reply
    }
    // Polled so that a line written after the reply still counts. Except for the missing database,
    // each pattern holds its own probe path, which keeps the cases apart in the shared log.
    EXPECT_TRUE(wait_for([&] { return log_lines(c.log_pattern) == 1; })) << app_log();
  }
}

TEST_F(StorageFaults, RemovedDatabaseIsRefusedUntilItIsBack) {
  start_signed_in();
  ASSERT_EQ(call("POST", "/api/departments", R"({"name":"Before"})").status, 200);
  // The new name is in the same folder, so the rename moves the file without touching its
  // contents.
  const std::string aside = db() + ".aside";
  fs::rename(db(), aside);  // an antivirus takes the file away

  struct Case {
    const char* method;
    const char* path;
    const char* body;
    bool with_session;
  };
  const Case cases[] = {
      {"GET", "/api/departments", "", true},               // the session look-up meets it first
      {"POST", "/api/departments", R"({"name":"X"})", true},
      {"GET", "/api/users", "", true},
      {"GET", "/api/settings", "", true},
      {"GET", "/api/auth/status", "", false},              // public: the route meets it
      {"GET", "/api/health", "", false},                   // a monitor sees it too
  };
  // Two rounds of six requests give twelve refusals but, as checked below, a single error line.
  // The second round also shows that the first did not bring the file back.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      // A bare client sends no session header, so these requests reach the public routes as a
      // stranger's would.
      const HttpReply r = c.with_session ? call(c.method, c.path, c.body)
                                         : HttpClient(port()).request(c.method, c.path, {}, c.body);
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.body, refusal(app::api::DATABASE_MISSING_ERROR));
    }
  }
  // SQLite's default open mode creates a missing file, which would hide the loss behind an empty
  // database.
  EXPECT_FALSE(fs::exists(db())) << "a new empty database was made";
  EXPECT_EQ(log_lines(R"(\[ERROR\].* is missing)"), 1) << app_log();

  fs::rename(aside, db());  // restored by hand
  const HttpReply health = HttpClient(port()).request("GET", "/api/health", {}, "");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true,"version":"1.1.0"})");
  const HttpReply back = call("GET", "/api/departments");
  ASSERT_EQ(back.status, 200) << back.body;
  // This department was stored before the file went away, so finding it shows that the restored
  // data is being read.
  EXPECT_NE(back.body.find("Before"), std::string::npos);
  EXPECT_EQ(call("POST", "/api/departments", R"({"name":"After"})").status, 200);

  // A second spell is reported again, once.
  fs::rename(db(), aside);
  // Two more refusals raise the count from one to two, not three: the file's return in between is
  // what lets the loss be reported again.
  EXPECT_EQ(call("GET", "/api/users").status, 503);
  EXPECT_EQ(call("GET", "/api/users").status, 503);
  EXPECT_EQ(log_lines(R"(\[ERROR\].* is missing)"), 2) << app_log();
  fs::rename(aside, db());
}

}  // namespace
}  // namespace talvo::test
