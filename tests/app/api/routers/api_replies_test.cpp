// docs/api.md against real replies: the reply column of every route names members that a
// success reply of that route has, and no member of the reply goes unnamed unless the column
// says "...". Each route is called once, in an order that makes what the next one needs,
// against a fake terminal in this process's loopback block.
#include "maintenance_fixture.hpp"

#include "../api_doc_table.hpp"
#include "app/api/application.hpp"
#include "app/api/routers/attendance.hpp"
#include "app/api/routers/cloud.hpp"
#include "app/api/routers/departments.hpp"
#include "app/api/routers/devices.hpp"
#include "app/api/routers/printing.hpp"
#include "app/api/routers/reports.hpp"
#include "app/api/routers/settings.hpp"
#include "app/api/routers/users.hpp"
#include "app/service/collection/sync_threads.hpp"
#include "app/service/reports/folder.hpp"
#include "support/fake_receiver.hpp"
#include "support/test_terminal.hpp"
#include "support/ticket_signer.hpp"
#include "../../service/printing/printing_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <set>

namespace talvo::test {
namespace {

using nlohmann::ordered_json;
namespace dv = app::api::routers::devices;
namespace doc = api_doc;

// The fixture gives the application the full set of routers on top of MaintenanceApp and replaces
// the parts that would poll terminals, send wake packets or write reports outside the test
// directory. Those replacements are set through process-wide functions and a global path, not on
// app_, so whatever SetUp changes here has to be put back in TearDown or it carries over into the
// next test of the same program.
class ApiReplies : public MaintenanceApp {
 protected:
  void SetUp() override {
    // The base goes first because the lines below already use app_ and dir_.
    MaintenanceApp::SetUp();
    namespace r = app::api::routers;
    app_.router().include(r::devices::make_router());
    app_.router().include(r::users::make_router());
    app_.router().include(r::departments::make_router());
    app_.router().include(r::attendance::make_router());
    app_.router().include(r::reports::make_router());
    app_.router().include(r::settings::make_router());
    app_.router().include(r::printing::make_router());
    app_.router().include(r::cloud::make_router());
    app_.router().get("/api/health", app::api::health);
    // REPORTS_DIR is a global, so its value is kept before it is overwritten. Without the saved
    // copy, later tests in this process would go on using this test's directory.
    saved_reports_ = app::service::reports::REPORTS_DIR;
    app::service::reports::REPORTS_DIR = dir_ / "reports";
    std::filesystem::create_directories(dir_ / "reports");
    // The replacement loop does nothing but wait for its stop event. A sync thread started by a
    // device route therefore exists and can be stopped, but never talks to the fake terminal or
    // writes rows while the requests run.
    app::service::collection::set_sync_loop(
        [](auto, std::string, std::string, int, auto, std::shared_ptr<platform::StopEvent> stop) { stop->wait(); });
    dv::Terminals t;
    t.session_timeout = 1.0;
    t.wake_sender = [](const std::string&, int, const std::string&) {};  // nothing leaves this machine
    dv::set_terminals(t);
    // No other holder ever claims a terminal, since claimed_by answers nullopt for each serial,
    // and kick is an empty call. Device routes thus run as if this process had the terminals to
    // itself.
    dv::Peers p;
    p.claimed_by = [](const std::string&) { return std::optional<std::string>(); };
    p.kick = [] {};
    dv::set_peers(p);
  }
  void TearDown() override {
    // Sync threads are stopped before anything else is undone, while the loop they run, the hooks
    // and the base fixture's state are still in place. Resetting those first would pull them from
    // under a running thread.
    for (const auto& t : app::service::collection::active_threads()) app::service::collection::stop_sync_thread(t.dev_sn);
    dv::set_terminals({});
    dv::set_peers({});
    app::service::collection::set_sync_loop({});
    // Restored ahead of the base TearDown, so the global no longer points into dir_ once the base
    // fixture cleans up after itself.
    app::service::reports::REPORTS_DIR = saved_reports_;
    MaintenanceApp::TearDown();
  }
  std::filesystem::path saved_reports_;
};

// Reads in binary so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string and no error, so callers have to notice an empty result themselves.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every member name anywhere in a reply, at any depth.
void all_names(const ordered_json& j, std::set<std::string>& out) {
  // Array entries add no name of their own but are searched too: {"a":[{"b":1},{"b":2}]} gives a
  // and b. The set merges repeated names, and scalars end the recursion.
  if (j.is_object()) {
    for (auto m = j.begin(); m != j.end(); ++m) {
      out.insert(m.key());
      all_names(m.value(), out);
    }
  } else if (j.is_array()) {
    for (const auto& e : j) all_names(e, out);
  }
}

// One request that gets a success reply of its route.
struct Sample {
  // Entries are filled by position, so the field order matters: one without a JSON body but with a
  // form or a before step writes {} in the skipped places. The key is also what the reply is
  // stored and looked up under, so it must match the documented pattern exactly, placeholders
  // included.
  std::string key;                       // "METHOD pattern" as docs/api.md lists it
  std::string target;                    // what is sent
  // A callable rather than a finished string, because some bodies need values from earlier
  // replies. It runs only when its request is about to be sent.
  std::function<std::string()> body{};   // a JSON body; none: no body
  std::function<std::vector<web::FormPart>()> form{};  // a multipart upload instead
  std::function<void()> before{};                        // what the database needs first
};

// The reply column of one route against the real reply made above, if any.
void check_column(const doc::DocRoute& route, const std::map<std::string, Reply>& got) {
  SCOPED_TRACE(route.key + ": " + route.reply);
  const doc::ReplyColumn column = doc::reply_column(route.reply);
  if (column.members.empty()) return;  // a file or a description, no members named
  // Looked up by the documented pattern, not the path sent. A route whose column names members but
  // that no sample calls is a failure, so a newly documented route cannot pass unchecked.
  const auto it = got.find(route.key);
  if (it == got.end()) {
    ADD_FAILURE() << "no real reply of this route is made by the test: add a request to its list or name no members";
    return;
  }
  const ordered_json* reply = &it->second.json;
  // For a list the column describes one entry, so only the first is compared. An empty list fails
  // instead of passing, since it would prove nothing about the entry's members.
  if (column.list) {
    if (!reply->is_array() || reply->empty()) {
      ADD_FAILURE() << "not a list with an entry to compare: " << it->second.body;
      return;
    }
    reply = &(*reply)[0];
  }
  if (!reply->is_object()) {
    ADD_FAILURE() << "not an object: " << it->second.body;
    return;
  }
  // Names are compared as sets in both directions. If the column lists ok and id and the reply has
  // ok and name, then id ends up in lacking and name in unlisted.
  std::set<std::string> has, lacking, unlisted;
  for (auto m = reply->begin(); m != reply->end(); ++m) has.insert(m.key());
  for (const auto& m : column.members)
    if (!has.count(m)) lacking.insert(m);
  const std::set<std::string> listed(column.members.begin(), column.members.end());
  // A partial column promises only that the names it gives exist, so extra top-level members are
  // not collected and unlisted stays empty.
  if (!column.partial) {
    for (const auto& m : has)
      if (!listed.count(m)) unlisted.insert(m);
  }
  // Inner names are accepted at any depth, so this shows that a nested member exists but not where
  // it sits. The check runs one way only: nested members the column leaves out are not reported.
  // For a list, the search covers just the first entry.
  std::set<std::string> anywhere;
  all_names(*reply, anywhere);
  for (const auto& m : column.inner)
    if (!anywhere.count(m)) lacking.insert(m);
  EXPECT_EQ(lacking, std::set<std::string>{}) << "listed, not in the reply " << it->second.body;
  EXPECT_EQ(unlisted, std::set<std::string>{}) << "in the reply, not listed " << it->second.body;
}

TEST_F(ApiReplies, EachReplyColumnNamesTheMembersOfARealReply) {
  const char* source = std::getenv("TALVO_TEST_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "TALVO_TEST_SOURCE_DIR is not set";
  const auto routes = doc::doc_routes(read_file(std::filesystem::path(source) / "docs" / "api.md"));
  // With no routes parsed, the final loop would have nothing to compare, so an unreadable or
  // reshaped document has to stop the test here.
  ASSERT_FALSE(routes.empty());

  // A fresh install: the first administrator comes from the bootstrap route.
  {
    auto c = open();
    c.execute("DELETE FROM operator");
    c.commit();
  }
  // Hosts 60 and 62 get a terminal and 61 is left without one, because the batch request relies on
  // that address not answering. The second terminal is the target of the clone request.
  TestTerminal term(60, 4370, std::nullopt, "SN-DOC"), other(62, 4370, std::nullopt, "SN-DOC2");
  FakeReceiver receiver;
  TicketSigner authority;
  // The server checks breakglass tickets against this key, so it has to be set before the reset
  // request sends a ticket signed by the same authority.
  app::api::set_authority_pubkey(authority.public_key_hex());
  printing::PrintingHooks printers;
  // The name has to match the printer asked for in the auto-print request near the end of the
  // list.
  printers.service->set_printers({"Office"});
  const auto sql = [this](const std::string& text) {
    auto c = open();
    c.execute(text);
    c.commit();
  };
  const std::string serial = "SN-DOC";
  const std::string dev = "/api/devices/" + serial;
  // For bodies known in advance: the JSON is captured by value. Bodies that depend on an earlier
  // reply, a terminal's address or the receiver's URL use their own lambdas with reference
  // captures instead.
  const auto json_of = [](ordered_json j) { return [j] { return j.dump(); }; };
  // Holds one reply per route, so a route called twice, such as POST /api/departments, is checked
  // against its last reply. The sample lambdas hold a reference to this map and read it as the run
  // goes on.
  std::map<std::string, Reply> got;
  // Stays empty through the bootstrap request, so the first requests go out without credentials.
  Headers who;  // the bootstrapped administrator with a PIN proof, once there is one
  // Filled by the request loop right after the backup is made, and read later by the restore
  // preview's form.
  std::string archive;

  // The order is part of the test. Paths and bodies carry literal ids, such as departments 1 and 2
  // or users 1 and 2, which depend on what earlier entries created, and deletions come after the
  // last use of what they remove. Inserting or moving a creating request can shift the ids that
  // later entries address.
  const std::vector<Sample> samples = {
      {"GET /api/health", "/api/health"},
      {"GET /api/auth/status", "/api/auth/status"},
      {"POST /api/auth/bootstrap", "/api/auth/bootstrap", json_of({{"username", "boss"}, {"password", "bosspass1"}})},
      {"POST /api/auth/login", "/api/auth/login", json_of({{"username", "boss"}, {"password", "bosspass1"}})},
      {"POST /api/auth/recover", "/api/auth/recover",
       [&] {
         // Uses the first recovery code from the bootstrap reply. The new password equals the old
         // one, so later entries that send bosspass1, such as the attendance wipe, still work.
         return ordered_json{{"username", "boss"},
                             {"code", got["POST /api/auth/bootstrap"].json["recovery_codes"][0]},
                             {"new_password", "bosspass1"}}
             .dump();
       }},
      {"POST /api/auth/recover/codes", "/api/auth/recover/codes", json_of(ordered_json::object())},
      {"POST /api/auth/breakglass/challenge", "/api/auth/breakglass/challenge", json_of(ordered_json::object())},
      {"POST /api/auth/breakglass/reset", "/api/auth/breakglass/reset",
       [&] {
         // The ticket is built from the machine id and nonce of the challenge reply, so the
         // challenge entry has to come before this one.
         const auto& c = got["POST /api/auth/breakglass/challenge"].json;
         return ordered_json{{"username", "boss"},
                             {"ticket", authority.ticket(c["machine_id"].get<std::string>(), c["nonce"].get<std::string>())},
                             {"new_password", "bosspass1"}}
             .dump();
       }},
      {"GET /api/security/pin/status", "/api/security/pin/status"},
      {"POST /api/security/pin/set", "/api/security/pin/set", json_of({{"pin", "246810"}})},
      {"POST /api/security/pin/verify", "/api/security/pin/verify", json_of({{"pin", "246810"}})},
      {"POST /api/operators", "/api/operators",
       json_of({{"username", "clerk"}, {"password", "clerkpass"}, {"role", "viewer"}})},
      {"GET /api/operators", "/api/operators"},
      {"PATCH /api/operators/{username}/departments", "/api/operators/clerk/departments",
       json_of({{"dept_ids", nullptr}})},
      {"POST /api/operators/{username}/password", "/api/operators/clerk/password", json_of({{"password", "newpass1"}})},
      {"DELETE /api/operators/{username}", "/api/operators/clerk"},
      {"POST /api/departments", "/api/departments", json_of({{"name", "Stores"}})},
      {"POST /api/departments", "/api/departments", json_of({{"name", "Spare"}})},
      {"GET /api/departments", "/api/departments"},
      {"PUT /api/departments/{dept_id}", "/api/departments/1", json_of({{"name", "Store"}})},
      // Terminals.
      {"POST /api/devices", "/api/devices", [&] { return ordered_json{{"ip", term.ip()}, {"port", 4370}}.dump(); }},
      {"GET /api/devices", "/api/devices"},
      {"GET /api/devices/{serial}", dev},
      {"GET /api/devices/discover", "/api/devices/discover?subnet=" + loopback_block().network(60, 32)},
      {"POST /api/devices/batch", "/api/devices/batch",
       [&] {  // the second address has no terminal: a failed entry
         return ordered_json{{"devices", {{{"ip", term.ip()}, {"port", 4370}}, {{"ip", loopback_block().host(61)}, {"port", 4370}}}}}
             .dump();
       }},
      {"PUT /api/devices/{serial}/ip", dev + "/ip", [&] { return ordered_json{{"ip", term.ip()}}.dump(); }},
      {"PUT /api/devices/{serial}/name", dev + "/name", json_of({{"name", "Gate"}})},
      {"PUT /api/devices/{serial}/password", dev + "/password", json_of({{"password", ""}})},
      {"GET /api/devices/{serial}/info", dev + "/info"},
      {"GET /api/devices/{serial}/status", dev + "/status"},
      {"POST /api/devices/{serial}/clock", dev + "/clock", json_of(ordered_json::object())},
      {"POST /api/devices/{serial}/command", dev + "/command", json_of({{"cmd", "enable"}})},
      {"POST /api/devices/{serial}/wake", dev + "/wake"},
      // Employees.
      {"POST /api/users", "/api/users", [&] {
         return ordered_json{{"pin", "7"}, {"name", "Ann"}, {"dept_id", 1}, {"device_serials", {serial}}}.dump();
       }},
      {"POST /api/users", "/api/users", json_of({{"pin", "8"}, {"name", "Bob"}})},
      {"GET /api/users", "/api/users"},
      {"GET /api/devices/{serial}/users", dev + "/users"},
      {"PUT /api/users/{user_id}", "/api/users/1", json_of({{"name", "Ann B"}})},
      {"POST /api/users/{user_id}/enroll", "/api/users/1/enroll",
       [&] { return ordered_json{{"type", "card"}, {"value", "1234"}, {"device_serial", serial}}.dump(); }},
      {"POST /api/users/groups", "/api/users/groups", json_of({{"primary_id", 1}, {"member_ids", {2}}})},
      {"POST /api/users/import/preview", "/api/users/import/preview", {},
       [] { return std::vector<web::FormPart>{file_part("pin,name\n9,Cy\n", "staff.csv")}; }},
      {"POST /api/users/import", "/api/users/import", {},
       [] { return std::vector<web::FormPart>{file_part("pin,name\n9,Cy\n7,Again\n", "staff.csv")}; }},
      {"POST /api/devices/{serial}/sync", dev + "/sync"},
{"GET /api/users/device-users", "/api/users/device-users", {}, {},
       [&] {  // what the sync loop mirrors from the terminal
         sql("INSERT INTO device_user (device_serial, pin, name, is_admin) VALUES ('SN-DOC', '7', 'Ann', 0)");
       }},
      {"POST /api/devices/clone", "/api/devices/clone",
       [&] { return ordered_json{{"source", serial}, {"targets", {"SN-DOC2"}}}.dump(); },
       {},
       [&] {
         sql("INSERT INTO device (serial, name, ip, port) VALUES ('SN-DOC2', 'Back door', '" + other.ip() + "', 4370)");
       }},
      // Punches and reports.
      {"GET /api/attendance", "/api/attendance?with_total=1", {}, {},
       [&] {  // a day of punches, on the print service's day too
         sql("INSERT INTO attendance (device_serial, pin, timestamp, verify_method, punch_type) VALUES "
             "('SN-DOC', '7', '2025-03-05 09:00:00', 1, '0'), ('SN-DOC', '7', '2025-03-05 17:30:00', 1, '1')");
       }},
      {"GET /api/stats/today", "/api/stats/today"},
      {"GET /api/events", "/api/events", {}, {},
       [&] { sql("INSERT INTO event (device_serial, type, payload) VALUES ('SN-DOC', 'enroll', '{}')"); }},
      {"POST /api/reports", "/api/reports", json_of({{"type", "users"}, {"format", "csv"}})},
      {"GET /api/reports", "/api/reports"},
      {"GET /api/reports/{report_id}/preview", "/api/reports/1/preview"},
      {"POST /api/reports/bulk-delete", "/api/reports/bulk-delete", json_of({{"ids", {1}}})},
      // Settings, leave, rules and shifts.
      {"GET /api/holidays/catalog", "/api/holidays/catalog?country=PK&year=2025"},
      {"GET /api/settings", "/api/settings"},
      {"PUT /api/settings", "/api/settings",
       [&] { return ordered_json{{"org_name", "Acme"}, {"cloud_server_url", receiver.url()}}.dump(); }},
      {"POST /api/leave", "/api/leave", json_of({{"pin", "7"}, {"date", "2025-03-03"}})},
      {"GET /api/leave", "/api/leave"},
      {"DELETE /api/leave/{leave_id}", "/api/leave/1"},
      {"POST /api/leave/ledger/adjust", "/api/leave/ledger/adjust", json_of({{"pin", "7"}, {"change_amount", 2}})},
      {"GET /api/leave/ledger", "/api/leave/ledger?pin=7"},
      {"POST /api/attendance-rules", "/api/attendance-rules", json_of({{"name", "Default"}})},
      {"GET /api/attendance-rules", "/api/attendance-rules"},
      {"DELETE /api/attendance-rules/{rule_id}", "/api/attendance-rules/1"},
      {"POST /api/shifts", "/api/shifts", json_of({{"name", "Day"}})},
      {"GET /api/shifts", "/api/shifts"},
      {"PUT /api/shifts/{shift_id}", "/api/shifts/1", json_of({{"break_min", 30}})},
      {"DELETE /api/shifts/{shift_id}", "/api/shifts/1"},
      // Backups, restore and firmware.
      {"POST /api/devices/{serial}/backup", dev + "/backup", json_of(ordered_json::object())},
      {"GET /api/backups", "/api/backups"},
      {"POST /api/restore/preview", "/api/restore/preview", {},
       [&] { return std::vector<web::FormPart>{file_part(archive, "backup.zip")}; }},
      {"POST /api/restore", "/api/restore",
       [&] {
         // The preview id exists only once the upload in the entry before has been answered. The
         // restore is limited to PIN 7 and leaves attendance out.
         return ordered_json{{"preview_id", got["POST /api/restore/preview"].json["preview_id"]},
                             {"pins", {"7"}}, {"include_attendance", false}}
             .dump();
       }},
      {"DELETE /api/backups/{backup_id}", "/api/backups/1"},
      {"POST /api/firmware", "/api/firmware", {},
       [] { return std::vector<web::FormPart>{file_part("firmware image", "fw.bin")}; }},
      {"GET /api/firmware", "/api/firmware"},
      {"DELETE /api/firmware/{firmware_id}", "/api/firmware/1"},
      // Cloud connector and printing.
      {"POST /api/cloud/token", "/api/cloud/token", json_of({{"token", "abcdefghijklmnop"}})},
      {"POST /api/cloud/test", "/api/cloud/test", json_of(ordered_json::object())},
      {"POST /api/cloud/sync", "/api/cloud/sync", json_of(ordered_json::object())},
      {"GET /api/cloud/status", "/api/cloud/status"},
      {"GET /api/cloud/sites/summary", "/api/cloud/sites/summary"},
      {"POST /api/cloud/resume", "/api/cloud/resume", json_of(ordered_json::object())},
      {"DELETE /api/cloud/token", "/api/cloud/token"},
      {"GET /api/printers", "/api/printers"},
      {"POST /api/auto-print/test", "/api/auto-print/test", json_of({{"printer", "Office"}, {"pins", "7"}})},
      // Last, what removes.
      {"DELETE /api/users/{user_id}/devices/{serial}", "/api/users/1/devices/" + serial, {}, {},
       [&] {  // a user's last terminal is not taken away: a second one first
         sql("INSERT INTO device_assign (device_serial, pin) VALUES ('SN-SPARE', '7')");
       }},
      {"DELETE /api/users/{user_id}", "/api/users/2"},
      {"POST /api/wipe-all-attendance", "/api/wipe-all-attendance",
       json_of({{"confirm", "WIPE_ALL_ATTENDANCE"}, {"username", "boss"}, {"password", "bosspass1"}})},
      {"DELETE /api/devices/{serial}", dev},
      {"DELETE /api/departments/{dept_id}", "/api/departments/2"},
  };

  for (const auto& s : samples) {
    SCOPED_TRACE(s.key + " (" + s.target + ")");
    // The key splits at its first space, so "PUT /api/shifts/{shift_id}" sends PUT. The pattern
    // after it is never sent; the request goes to target.
    const std::string method = s.key.substr(0, s.key.find(' '));
    // Runs before the body or form is built and before the request, so its rows are committed by
    // the time the route reads the database.
    if (s.before) s.before();
    Reply r;
    if (s.form) {
      r = upload(s.target, s.form(), who);
    } else {
      r = call(method, s.target, s.body ? s.body() : std::string(), who);
    }
    // A failed request ends the whole test instead of moving on, because later entries build on
    // what this one created.
    ASSERT_EQ(r.status, 200) << r.body;
    // A route may report a refusal with status 200 and "ok": false, which is no sample of a
    // success reply. Replies that are lists, or objects without ok, pass this check.
    ASSERT_FALSE(r.json.is_object() && r.json.contains("ok") && r.json["ok"] == false) << r.body;
    got[s.key] = r;
    // A password change ends the sessions made before it: a fresh one for each request.
    if (got.count("POST /api/auth/bootstrap")) who = with_pin("boss");
    if (s.key == "POST /api/devices/{serial}/backup") {
      // The archive is fetched as soon as the backup exists, since the preview uploads it and a
      // later entry deletes backup 1. The raw response is used because the content is a file's
      // bytes, not JSON.
      web::Response file = raw("GET", "/api/backups/1/download", who);
      archive = reply_bytes(file);
    }
  }

  // Every request above is of a listed route.
  std::set<std::string> listed_routes;
  // This covers the opposite direction from the column check: a sample whose key is misspelt or no
  // longer documented would otherwise never be compared with anything.
  for (const auto& route : routes) listed_routes.insert(route.key);
  for (const auto& [key, reply] : got) EXPECT_TRUE(listed_routes.count(key)) << key << " is not in docs/api.md";

  // Runs only after all requests have succeeded. Each route is checked on its own, so one wrong
  // column does not hide the others.
  for (const auto& route : routes) check_column(route, got);
}

}  // namespace
}  // namespace talvo::test
