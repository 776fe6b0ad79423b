/*
 * Drives the enroll route of the employee API against an in-process application and fake
 * terminals, then checks the reply, the database, the terminals' own records, the backup archives
 * and the live feed against each other. A typical test adds an employee, assigns it to terminals,
 * puts matching records on them, injects faults and sends the request. Finger enrolment answers
 * first and finishes in the background, so join_enrolments() must run before its outcome is read.
 * The backup directory, enrolment hooks and feed loop are shared by the process, so the fixture
 * puts them back after each test.
 */
#include "users_fixture.hpp"

#include "app/api/live_feed.hpp"
#include "app/service/employees/enrolment.hpp"
#include "app/service/terminals/driver.hpp"
#include "app/storage/punches.hpp"
#include "support/test_terminal.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

using nlohmann::ordered_json;
using talvo::test::FakeTerminal;
using talvo::test::Reply;
using talvo::test::TestTerminal;
using Strings = std::vector<std::string>;
namespace users = talvo::app::service::employees;
namespace live_feed = talvo::app::api::live_feed;
namespace zkdev = talvo::test::zkdev;
namespace zkrec = talvo::test::zkrec;
namespace zkwire = talvo::test::zkwire;

namespace {

// The three UTF-8 bytes of an em dash, which the expected messages must match byte for byte.
const std::string kDash = "\xE2\x80\x94";

// A terminal user as a fake terminal holds it (72-byte record).
struct TermUser {
  std::uint16_t slot = 0;
  std::string pin, name, password;
  std::uint32_t card = 0;
};

// Decodes the records inside the state callback and returns copies, so the result stays usable
// after the terminal changes.
std::vector<TermUser> users_on(TestTerminal& t) {
  return t.term.with_state([](FakeTerminal::State& s) {
    std::vector<TermUser> out;
    for (const auto& u : s.users) {
      // Text fields have a fixed width and are padded with NULs: "42" in the 24-byte PIN field is
      // followed by 22 of them. A field that fills its width has no NUL; find() then returns npos
      // and the whole field is kept.
      auto cut = [&](std::size_t off, std::size_t n) {
        std::string f = u.substr(off, n);
        return f.substr(0, f.find('\0'));
      };
      // Follows the member order of TermUser, not the record's: the slot is at byte 0, the
      // password at 3, the name at 11, the card at 35 and the PIN at 48.
      out.push_back({zkwire::rd16(u, 0), cut(48, 24), cut(11, 24), cut(3, 8), zkwire::rd32(u, 35)});
    }
    return out;
  });
}

// Template bytes the terminal holds for a slot, by finger.
std::map<int, std::string> fingers_on(TestTerminal& t, std::uint16_t slot) {
  return t.term.with_state([slot](FakeTerminal::State& s) {
    std::map<int, std::string> out;
    // Each entry has the slot at byte 2, the finger at byte 4 and the template from byte 6 on.
    // Going through unsigned char keeps a finger byte of 0x80 or more from becoming a negative
    // key.
    for (const auto& e : s.templates)
      if (zkwire::rd16(e, 2) == slot) out[static_cast<unsigned char>(e[4])] = e.substr(6);
    return out;
  });
}

// A live-feed client that keeps what it is sent, and an event loop that runs posts at once.
class FeedClient : public talvo::web::WsConnection {
 public:
  // Runs on whichever thread sends, which may be a background enrolment, hence the lock shared
  // with sent().
  bool send_text(std::string message) override {
    std::lock_guard<std::mutex> lk(mu_);
    sent_.push_back(std::move(message));
    return true;
  }
  void close(std::uint16_t, std::string) override {}
  void after(std::chrono::milliseconds, std::function<void()>) override {}
  const talvo::web::Request& request() const override { return req_; }
  std::uint64_t id() const override { return 0; }
  bool is_open() const override { return true; }
  // Returns a copy made under the lock, so the caller can inspect it while further messages
  // arrive.
  Strings sent() {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  Strings sent_;
  talvo::web::Request req_;
};

class InlineLoop : public talvo::web::EventLoop {
 public:
  // The function has finished when post() returns, so once the posting thread is joined there is
  // no queue left to drain before checking the feed.
  bool post(std::function<void()> fn) override {
    fn();
    return true;
  }
};

}  // namespace

// Owns the fake terminals and the feed client, and redirects the process-wide hooks that the
// enrolment code reads.
class UsersEnrollTest : public talvo::test::UsersApp {
 protected:
  void SetUp() override {
    UsersApp::SetUp();
    // Archives go below the test's own directory, so backups() counts only what this test caused.
    // The old value is kept because the variable outlives the fixture.
    saved_backup_dir_ = talvo::app::service::terminals::BACKUP_DIR;
    talvo::app::service::terminals::BACKUP_DIR = dir_ / "backups";
  }
  void TearDown() override {
    // Must come first: a running enrolment may still use the attempt hook, the feed loop and the
    // terminals that the next lines take away.
    users::join_enrolments();
    users::set_enroll_waits({});
    users::set_enroll_attempt({});
    // feed_ is null unless the test called listen().
    if (feed_) live_feed::feed_clients().remove(feed_);
    live_feed::main_loop = nullptr;
    terms_.clear();
    talvo::app::service::terminals::BACKUP_DIR = saved_backup_dir_;
    UsersApp::TearDown();
  }

  // Empty headers mean the administrator, so a request without a session cannot be sent through
  // this helper.
  Reply enroll(std::int64_t id, const ordered_json& body, const Headers& h = {}) const {
    return send("POST", "/api/users/" + std::to_string(id) + "/enroll", body, h.empty() ? admin_ : h);
  }
  // A fake terminal registered under `serial`.
  TestTerminal& terminal(const std::string& serial) {
    // The first argument is 30 for the first terminal, 31 for the second and so on. Each terminal
    // sits behind a unique_ptr, so references returned earlier stay valid when the vector grows.
    terms_.push_back(std::make_unique<TestTerminal>(static_cast<unsigned>(30 + terms_.size()), 0, std::nullopt, serial));
    add_device(serial, terms_.back()->ip(), terms_.back()->port());
    return *terms_.back();
  }
  // The terminal refuses every session (its connect is answered with an error), or no longer does.
  static void refuse_sessions(TestTerminal& t, bool on) {
    // Clearing first keeps repeated calls from piling up faults, but it also drops faults set
    // through refuse().
    t.term.clear_faults();
    if (!on) return;
    refuse(t, zkwire::kConnect);
  }
  static void refuse(TestTerminal& t, std::uint16_t command) {
    FakeTerminal::Fault f;
    f.kind = FakeTerminal::FaultKind::Refuse;
    f.command = command;
    // A count of -1 keeps the refusal in force until clear_faults(), however many sessions are
    // opened.
    f.times = -1;
    t.term.add_fault(f);
  }
  // Puts a user on the terminal as a sync would have left it.
  static void hold(TestTerminal& t, std::uint16_t slot, const std::string& pin, const std::string& name,
                   const std::string& password = "", std::uint32_t card = 0) {
    // Changes the terminal only; the employee row and the assignment have to be added separately.
    t.term.with_state([&](FakeTerminal::State& s) { s.users.push_back(zkrec::user72(slot, 0, password, name, card, "", pin)); });
  }
  std::size_t backups() const {
    std::size_t n = 0;
    const auto dir = dir_ / "backups";
    // The directory may not exist before the first archive, and directory_iterator throws on a
    // missing path, so that case counts as zero.
    if (std::filesystem::exists(dir))
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
  }
  // Takes the live feed's messages from here on.
  void listen() {
    // The loop is set before the client is added, so a registered client has a loop to be served
    // by.
    feed_ = std::make_shared<FeedClient>();
    live_feed::main_loop = &loop_;
    live_feed::feed_clients().add(feed_);
  }
  // Punches stored the way the sync stores them, each with its link in the chain.
  void punch(const std::string& serial, const std::string& pin, const std::string& ts) {
    // One connection does both steps: last_insert_rowid() refers to its latest insert, and the
    // commit stores the punch together with its chain link.
    auto c = open();
    c.execute("INSERT INTO attendance (device_serial, pin, timestamp, verify_method, punch_type) VALUES (?, ?, ?, 1, '0')",
              {serial, pin, ts});
    // The method 1 and type "0" repeat the literals of the INSERT. The link must be computed from
    // the stored values, or the chain check in PinChange would not hold.
    talvo::app::storage::record_attendance_hash(c, c.last_insert_rowid(),
                                                talvo::app::storage::PunchRecord{serial, pin, ts, 1, "0"});
    c.commit();
  }

  std::vector<std::unique_ptr<TestTerminal>> terms_;
  std::filesystem::path saved_backup_dir_;
  std::shared_ptr<FeedClient> feed_;
  // main_loop points at this member, so TearDown clears that pointer before the fixture is
  // destroyed.
  InlineLoop loop_;
};

// Runs each change three times: with A refusing, with B refusing and with both accepting. This
// shows that one terminal's failure neither stops the other nor lets the new value into the
// database.
TEST_F(UsersEnrollTest, CredentialChangesAnswerForEveryTarget) {
  struct Case {
    std::string type;
    ordered_json value;
    std::string column;  // the row column the change stores ("" for none)
    std::string stored;  // its value once every target took the change
    std::size_t backups;  // archives taken on two targets
  };
  // A null value is left out of the request. A password of two blanks is a real password and is
  // stored as such, whereas a blank card number is refused in RefusalsAndMalformedValues. Only the
  // two clearing changes take archives, one for each terminal.
  const Case cases[] = {
      {"card", "123", "card_no", "123", 0},
      {"clear_card", nullptr, "card_no", "", 2},
      {"password", "  ", "password", "  ", 0},
      {"clear_password", nullptr, "password", "", 2},
      {"cancel", nullptr, "", "", 0},
  };
  auto& a = terminal("A");
  auto& b = terminal("B");
  const auto id = add_user("42", "Ann", std::nullopt, "", 0, 1);
  assign("42", "A");
  assign("42", "B");
  hold(a, 1, "42", "Ann", "pw", 55);
  hold(b, 1, "42", "Ann", "pw", 55);
  // Joins both columns so that one comparison also catches a change to the wrong one. Clearing the
  // card gives "|pw"; a NULL in either column would make the whole text NULL.
  const std::string row = "SELECT card_no || '|' || password FROM user WHERE id=" + std::to_string(id);
  for (const auto& c : cases) {
    for (const std::string failing : {"A", "B", ""}) {
      SCOPED_TRACE(c.type + ", refused by '" + failing + "'");
      // Every round starts from "55|pw", so finding that value after a failure shows that this
      // round stored nothing.
      sql("UPDATE user SET card_no='55', password='pw' WHERE id=" + std::to_string(id));
      refuse_sessions(a, failing == "A");
      refuse_sessions(b, failing == "B");
      const std::size_t before = backups();
      ordered_json body{{"type", c.type}};
      if (!c.value.is_null()) body["value"] = c.value;
      const Reply r = enroll(id, body);
      // Holds in the failing rounds too: a terminal that refuses its session still gets its
      // archive.
      EXPECT_EQ(backups() - before, c.backups);
      ASSERT_EQ(r.json["results"].size(), 2u) << r.body;
      // The JSON type keeps insertion order, so the first key shows that A was handled before B.
      EXPECT_EQ(r.json["results"].begin().key(), "A");
      if (failing.empty()) {
        EXPECT_EQ(r.keys(), (Strings{"ok", "result", "results"}));
        EXPECT_TRUE(r.ok()) << r.body;
        // Cancel reports true; the other changes carry a null result, which is what a default
        // ordered_json() compares equal to.
        EXPECT_EQ(r.json["result"], c.type == "cancel" ? ordered_json(true) : ordered_json());
        // Builds the expected pair: card 123 gives "123|pw", clearing the password gives "55|",
        // and cancel, which stores nothing, leaves "55|pw".
        const std::string want = c.column == "card_no" ? c.stored + "|pw" : c.column == "password" ? "55|" + c.stored : "55|pw";
        EXPECT_EQ(text(row), want);
      } else {
        // Every target was tried; the failure is named, the other target's success kept.
        EXPECT_EQ(r.keys(), (Strings{"ok", "error", "results"}));
        EXPECT_EQ(r.error(), failing + ": Invalid response: Can't connect");
        EXPECT_FALSE(r.json["results"][failing]["ok"].get<bool>());
        EXPECT_TRUE(r.json["results"][failing == "A" ? "B" : "A"]["ok"].get<bool>());
        // The terminal that succeeded has already taken the change, yet the row moves only when
        // all targets did.
        EXPECT_EQ(text(row), "55|pw");
      }
    }
  }
  refuse_sessions(a, false);
  refuse_sessions(b, false);
  // What the terminals hold after the last successful card and password changes.
  Reply r = enroll(id, {{"type", "card"}, {"value", 987}});
  ASSERT_TRUE(r.ok()) << r.body;
  r = enroll(id, {{"type", "password"}, {"value", "s3"}});
  ASSERT_TRUE(r.ok()) << r.body;
  // The card was sent as the JSON number 987 and the password as text; both forms must reach both
  // terminals.
  for (auto* t : {&a, &b}) {
    const auto held = users_on(*t);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].card, 987u);
    EXPECT_EQ(held[0].password, "s3");
  }
  // A card that is no number fails on both; nothing is stored.
  r = enroll(id, {{"type", "card"}, {"value", "12ab"}});
  EXPECT_FALSE(r.ok());
  // Failures are joined with "; " in target order, each led by its serial.
  EXPECT_EQ(r.error(), "A: card number is not a whole number: 12ab; B: card number is not a whole number: 12ab");
  EXPECT_EQ(text("SELECT card_no FROM user WHERE id=" + std::to_string(id)), "987");
}

// Tells apart two kinds of refusal: a request that cannot be carried out is answered with status
// 200 and an error text, one whose fields have the wrong JSON type with 422.
TEST_F(UsersEnrollTest, RefusalsAndMalformedValues) {
  terminal("A");
  const auto id = add_user("42", "Ann", std::nullopt, "", 0, 1);
  assign("42", "A");
  const auto lonely = add_user("43", "Nobody");
  struct Case {
    std::int64_t id;
    ordered_json body;
    std::string error;
  };
  // The cases also fix the order of the checks. The employee without a terminal gets "no device
  // registered yet" although the type is missing too, and an unknown id is reported before the
  // missing card number. " NOPE " comes back trimmed.
  const Case cases[] = {
      {id, {{"type", "card"}, {"value", "  "}}, "card number required"},
      {id, {{"type", "password"}, {"value", ""}}, "password required"},
      {id, ordered_json::object(), "unknown enroll type 'None'"},
      {id, {{"type", "Finger"}}, "unknown enroll type 'Finger'"},
      {id, {{"type", 7}}, "unknown enroll type '7'"},
      {lonely, ordered_json::object(), "no device registered yet"},
      {99999, {{"type", "card"}}, "user not found"},
      {id, {{"type", "card"}, {"value", "1"}, {"device_serial", " NOPE "}}, "NOPE: unknown device"},
      {id, {{"type", "finger"}, {"device_serial", "NOPE"}}, "device not registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const Reply r = enroll(c.id, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.error(), c.error) << r.body;
  }
  // Values of a type no form sends are a malformed request; nothing is looked up or written.
  for (const auto& body : {ordered_json{{"type", ordered_json::array({"card"})}},
                           ordered_json{{"type", "card"}, {"value", {{"n", 1}}}},
                           ordered_json{{"type", "card"}, {"value", "1"}, {"device_serial", true}}}) {
    SCOPED_TRACE(body.dump());
    const Reply r = enroll(id, body);
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(r.json.contains("detail")) << r.body;
  }
  // The column was NULL from the start, so this covers all the requests above, including those
  // that carried card "1".
  EXPECT_EQ(text("SELECT card_no FROM user WHERE id=" + std::to_string(id)), "<null>");
}

// An employee outside the manager's departments must look exactly like one that does not exist,
// whatever the change.
TEST_F(UsersEnrollTest, DepartmentScope) {
  auto& a = terminal("A");
  const auto d1 = add_dept("In"), d2 = add_dept("Out");
  const auto inside = add_user("801", "In", d1, "", 0, 1);
  const auto outside = add_user("802", "Out", d2, "", 0, 1);
  const auto none = add_user("803", "None", std::nullopt, "", 0, 1);
  for (const std::string pin : {"801", "802", "803"}) {
    // Turns the PIN into a slot of its own: 801 gives 1, 803 gives 3.
    assign(pin, "A");
    hold(a, static_cast<std::uint16_t>(std::stoi(pin) - 800), pin, pin);
  }
  scope_manager(std::vector<std::int64_t>{d1});
  // Empties the log, so the later check sees only traffic caused by the refused requests.
  a.term.clear_received();
  // Covers both ways to be out of scope: another department, and no department at all.
  for (auto id : {outside, none}) {
    for (const auto& body : {ordered_json{{"type", "card"}, {"value", "5"}}, ordered_json{{"type", "finger"}},
                             ordered_json{{"type", "pin"}, {"value", "9"}}}) {
      SCOPED_TRACE(std::to_string(id) + " " + body.dump());
      EXPECT_EQ(enroll(id, body, manager_).error(), "user not found");
    }
  }
  // The scope is checked before any terminal is contacted, so not a single command arrived.
  EXPECT_TRUE(a.term.received().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM user WHERE card_no='5' OR pin='9'"), 0);
  EXPECT_TRUE(enroll(inside, {{"type", "card"}, {"value", "5"}}, manager_).ok());
  // Without a scope every employee is reachable.
  EXPECT_TRUE(enroll(none, {{"type", "card"}, {"value", "6"}}, admin_).ok());
}

// Walks a PIN change through its refusals, a stop part-way and a retry, checking that the database
// keeps the old PIN until every terminal has taken the new one.
TEST_F(UsersEnrollTest, PinChange) {
  auto& a = terminal("A");
  auto& b = terminal("B");
  const auto id = add_user("42", "Ann", std::nullopt, "", 0, 1);
  add_user("77", "Taken");
  assign("42", "A");
  assign("42", "B");
  assign("0042", "A");  // left behind under the new PIN: collapses with the moved row
  hold(a, 1, "42", "Ann");
  hold(b, 1, "42", "Ann");
  // Finger 3 is stored for A only and finger 6 for B only, so finding both on both terminals at
  // the end shows that templates are gathered across devices.
  const std::string fp3("\x01\x02\x03\x04\x05", 5), fp6("\x06\x07\x08", 3);
  {
    auto c = open();
    c.execute("INSERT INTO template (user_id, device_serial, finger_id, template) VALUES (?, 'A', 3, ?), (?, 'B', 6, ?)",
              {id, talvo::app::storage::Blob(fp3.begin(), fp3.end()), id,
               talvo::app::storage::Blob(fp6.begin(), fp6.end())});
    c.commit();
  }
  punch("A", "42", "2026-01-02 09:00:00");
  punch("B", "42", "2026-01-02 18:00:00");
  sql("INSERT INTO leave (pin, date) VALUES ('42', '2026-02-01')");
  sql("INSERT INTO leave_ledger (pin, leave_type, change_amount) VALUES ('42', 'sick', 1)");

  EXPECT_EQ(enroll(id, {{"type", "pin"}, {"value", "4a2"}}).error(), "PIN must be numeric");
  EXPECT_EQ(enroll(id, {{"type", "pin"}, {"value", ""}}).error(), "PIN must be numeric");
  // The employee's present PIN, sent as a number, is accepted without doing anything: the reply
  // has neither "results" nor "changed".
  EXPECT_EQ(enroll(id, {{"type", "pin"}, {"value", 42}}).body, R"({"ok":true})");
  EXPECT_EQ(enroll(id, {{"type", "pin"}, {"value", "77"}}).error(), "PIN 77 already in use");
  // Leave of the new PIN on a date of the old PIN's leave: refused before any archive or session.
  sql("INSERT INTO leave (pin, date) VALUES ('0042', '2026-02-01')");
  a.term.clear_received();
  b.term.clear_received();
  // The value is trimmed first. PINs are compared as text, so "0042" and "42" are different PINs.
  EXPECT_EQ(enroll(id, {{"type", "pin"}, {"value", " 0042 "}}).error(),
            "PIN 0042 already has leave records on the same dates " + kDash + " resolve those first");
  EXPECT_TRUE(a.term.received().empty());
  EXPECT_TRUE(b.term.received().empty());
  // Counts from the start of the test, so none of the refusals above took an archive either.
  EXPECT_EQ(backups(), 0u);
  sql("DELETE FROM leave WHERE pin='0042'");

  // The change stops at the first terminal that fails; the row keeps the old PIN.
  struct Stop {
    std::string failing;
    std::uint16_t command;
    Strings tried, changed;
  };
  // When A refuses the connection, B is not tried and nothing has changed. When B accepts the
  // session but refuses the user record, A already has the new PIN and is listed as changed.
  const Stop stops[] = {
      {"A", zkwire::kConnect, {"A"}, {}},
      {"B", zkrec::kUserWrq, {"A", "B"}, {"A"}},
  };
  for (const auto& s : stops) {
    SCOPED_TRACE(s.failing);
    refuse(s.failing == "A" ? a : b, s.command);
    const Reply r = enroll(id, {{"type", "pin"}, {"value", "0042"}});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.keys(), (Strings{"ok", "error", "results", "changed"}));
    EXPECT_EQ(r.error().rfind(s.failing + ": ", 0), 0u) << r.error();
    Strings tried;
    for (auto it = r.json["results"].begin(); it != r.json["results"].end(); ++it) tried.push_back(it.key());
    EXPECT_EQ(tried, s.tried);
    EXPECT_EQ(r.json["changed"], ordered_json(s.changed));
    EXPECT_EQ(text("SELECT pin FROM user WHERE id=" + std::to_string(id)), "42");
    // Both assignments still stand under the old PIN, which is what lets the retry find both
    // terminals.
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_assign WHERE pin='42'"), 2);
    a.term.clear_faults();
    b.term.clear_faults();
  }

  // The retry reaches every terminal; the PIN's rows move with it, punches stay.
  const std::size_t before = backups();
  const Reply r = enroll(id, {{"type", "pin"}, {"value", "0042"}});
  ASSERT_TRUE(r.ok()) << r.body;
  // A is listed again although the second stop had already changed it: the retry goes through
  // every terminal from the start.
  EXPECT_EQ(r.json["changed"], ordered_json::array({"A", "B"}));
  EXPECT_EQ(backups() - before, 2u);
  EXPECT_EQ(text("SELECT pin FROM user WHERE id=" + std::to_string(id)), "0042");
  // The inner ORDER BY fixes the concatenation order. The moved row for A meets the existing
  // "0042" row there, and one must remain.
  EXPECT_EQ(text("SELECT group_concat(device_serial) FROM (SELECT device_serial FROM device_assign WHERE pin='0042' "
                 "ORDER BY 1)"),
            "A,B");
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_assign WHERE pin='42'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM leave WHERE pin='0042'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM leave_ledger WHERE pin='0042'"), 1);
  // The stored punches keep the PIN they were made under.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance WHERE pin='42'"), 2);
  {
    auto c = open();
    // This is the result for an intact chain; rewriting the PIN of a linked punch would break it.
    EXPECT_EQ(talvo::app::storage::verify_attendance_chain(c), (std::pair<bool, std::int64_t>{true, -1}));
  }
  // Both terminals hold the employee under the new PIN only, with every stored fingerprint.
  for (auto* t : {&a, &b}) {
    const auto held = users_on(*t);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].pin, "0042");
    EXPECT_EQ(held[0].name, "Ann");
    EXPECT_EQ(fingers_on(*t, held[0].slot), (std::map<int, std::string>{{3, fp3}, {6, fp6}}));
  }
}

// Checks the retry rule with a scripted attempt, then one full dialogue with the fake terminal,
// then the refusals that keep an enrolment from starting.
TEST_F(UsersEnrollTest, BackgroundEnrolment) {
  auto& a = terminal("A");
  auto& b = terminal("B");
  const auto id = add_user("42", "Ann");
  assign("42", "A");
  assign("42", "B");
  listen();
  // Shortens the waits so that the retried cases stay quick; TearDown puts the defaults back.
  users::set_enroll_waits({std::chrono::milliseconds(1), 1.0});
  struct Case {
    Strings errors;  // each attempt's error in turn, "" for success
    int attempts;
    ordered_json ok, error;
  };
  // Only an unreachable terminal is tried again, in any letter case and just once; a second
  // failure is reported as "device not responding". "timed out" ends the enrolment at the first
  // attempt, so "unused" is not reached.
  const Case cases[] = {
      {{"Can't reach device", "can't REACH device"}, 2, false, "device not responding"},
      {{"timed out", "unused"}, 1, false, "timed out"},
      {{"Can't reach device", ""}, 2, true, nullptr},
      {{""}, 1, true, nullptr},
  };
  std::size_t rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errors[0]);
    int attempts = 0;
    // The hook replaces the dialogue and writes to the local counter by reference, so the
    // enrolment has to be joined before the counter is read or goes out of scope.
    users::set_enroll_attempt([&](const std::string& serial, const std::string& pin) {
      EXPECT_EQ(serial, "A");
      EXPECT_EQ(pin, "42");
      const std::string e = c.errors[attempts++];
      return e.empty() ? ordered_json{{"ok", true}, {"result", true}} : ordered_json{{"ok", false}, {"error", e}};
    });
    // The reply says only that the enrolment is waiting; its outcome comes later through the event
    // table and the feed.
    EXPECT_EQ(enroll(id, {{"type", "finger"}}).body, R"({"ok":true,"waiting":true})");
    users::join_enrolments();
    EXPECT_EQ(attempts, c.attempts);
    // One request adds exactly one event, even when it took two attempts.
    ASSERT_EQ(count("SELECT COUNT(*) FROM event WHERE type='enroll' AND device_serial='A'"), static_cast<long long>(++rows));
    const std::string payload = text("SELECT payload FROM event WHERE type='enroll' ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(payload, ordered_json({{"pin", "42"}, {"ok", c.ok}, {"error", c.error}}).dump());
    // The live feed carries the same outcome.
    const auto sent = feed_->sent();
    ASSERT_EQ(sent.size(), rows);
    // The feed wraps the stored payload text unchanged, so both carry the same bytes.
    EXPECT_EQ(sent.back(), R"({"type":"enroll","events":[)" + payload + "]}");
  }
  // The first request put the employee on both terminals, A first, and marked it.
  EXPECT_EQ(text("SELECT synced_to_device || enroll_status FROM user WHERE id=" + std::to_string(id)), "1synced");
  // hold() was not used here, so the records came from the requests. One record after four
  // requests shows that the employee is not pushed twice.
  EXPECT_EQ(users_on(a).size(), 1u);
  EXPECT_EQ(users_on(b).size(), 1u);

  // A real dialogue with the terminal.
  users::set_enroll_attempt({});
  const auto scan = [](int code) { return zkdev::enroll_event(static_cast<std::uint16_t>(code)); };
  // The events are queued before the request because the background dialogue may start reading
  // them at once.
  a.dev.with([&](FakeTerminal::State&, talvo::test::DeviceState& d) {
    d.enroll_events = {scan(1), scan(100), scan(1), scan(100), scan(1), scan(100), zkdev::enroll_event(0, 7, 8)};
  });
  EXPECT_TRUE(enroll(id, {{"type", "finger"}}).ok());
  users::join_enrolments();
  EXPECT_EQ(text("SELECT payload FROM event WHERE type='enroll' ORDER BY id DESC LIMIT 1"),
            R"({"pin":"42","ok":true,"error":null})");

  // Refusals before anything starts.
  sql("UPDATE device SET status='offline' WHERE serial='A'");
  // The stored status decides here: the terminal itself is still running.
  EXPECT_EQ(enroll(id, {{"type", "finger"}}).error(), "device is offline " + kDash + " cannot enroll now");
  // Any status but offline gets past that check, so the next refusal comes from really trying to
  // reach the stopped terminal.
  sql("UPDATE device SET status='unknown' WHERE serial='A'");
  a.term.stop();
  EXPECT_EQ(enroll(id, {{"type", "finger"}}).error(), "device unreachable " + kDash + " check network connection");
  // A push that fails ends the request with its reply; the row stays unmarked.
  const auto fresh = add_user("43", "Bo");
  // Only B is assigned, since A has been stopped.
  assign("43", "B");
  refuse(b, zkrec::kUserWrq);
  const Reply r = enroll(fresh, {{"type", "finger"}});
  EXPECT_FALSE(r.ok());
  // There is no "waiting" key: the failed push ended the request before any background work began.
  EXPECT_EQ(r.keys(), (Strings{"ok", "error"}));
  EXPECT_EQ(text("SELECT synced_to_device FROM user WHERE id=" + std::to_string(fresh)), "0");
  // The four scripted cases and the real dialogue make five events; the refused requests added
  // none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM event WHERE type='enroll'"), static_cast<long long>(rows + 1));
}
