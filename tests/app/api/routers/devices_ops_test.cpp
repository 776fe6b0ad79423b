// Clock, commands, full sync, clone and wake: route checks with fakes, terminal work against
// fake terminals in this process's loopback block.
#include "devices_fixture.hpp"

#include "app/service/terminals/clock.hpp"
#include "app/service/terminals/pull.hpp"
#include "app/service/terminals/driver.hpp"
#include "support/test_terminal.hpp"

using nlohmann::ordered_json;
using talvo::test::FakeTerminal;
using talvo::test::Reply;
using talvo::test::TestTerminal;
namespace dv = talvo::app::api::routers::devices;
namespace tc = talvo::app::service::terminals;
namespace zkrec = talvo::test::zkrec;
namespace zkdev = talvo::test::zkdev;

// Exercises the routes that act on a terminal: commands, clock, full sync, clone and wake. Input
// checks run on the base fixture's fakes, where an empty ops_ proves that nothing was contacted.
// The other tests install their own Terminals first, either with hooks that record calls or with
// real access to fake terminals on loopback. Those then check both the reply and what reached the
// terminal.
class DevicesOps : public talvo::test::DevicesApp {
 protected:
  // Real terminal access with short waits.
  void use_real_terminals() {
    // A fresh Terminals carries none of the fixture's hooks, so this has to run before the first
    // request of a test.
    dv::Terminals t;
    t.session_timeout = 1.0;
    dv::set_terminals(t);
  }
  // No password is given, so these rows only suit terminals started without a key.
  void register_terminal(const std::string& serial, const TestTerminal& term) {
    auto c = open();
    c.execute("INSERT INTO device (serial, name, ip, port) VALUES (?, ?, ?, ?)",
              {serial, serial, term.ip(), static_cast<int>(term.port())});
    c.commit();
  }
};

TEST(IsoTime, Reader) {
  struct Case {
    std::string text;
    bool ok;
    tc::WallClock t;
  };
  // Missing parts become zero, fractions are dropped, and a zone is accepted but not applied:
  // 08:30:00+05:30 stays 8:30. Dates are checked against the calendar, so 29 February passes in
  // 2024 and fails in 2023. The last text is built with its length, because a plain literal would
  // end at the NUL and read as a valid date.
  const Case cases[] = {
      {"2024-03-01T08:30", true, {2024, 3, 1, 8, 30, 0}},
      {"2024-03-01 08:30:15.123456", true, {2024, 3, 1, 8, 30, 15}},
      {"2024-03-01", true, {2024, 3, 1, 0, 0, 0}},
      {"2024-03-01T08", true, {2024, 3, 1, 8, 0, 0}},
      {"2024-02-29T23:59:59Z", true, {2024, 2, 29, 23, 59, 59}},
      {"2024-03-01T08:30:00+05:30", true, {2024, 3, 1, 8, 30, 0}},
      {"2024-03-01T08:30-0200", true, {2024, 3, 1, 8, 30, 0}},
      {"yesterday", false, {}},
      {"2023-02-29", false, {}},
      {"2024-13-01", false, {}},
      {"2024-03-01T24:00", false, {}},
      {"2024-03-01T08:60", false, {}},
      {"2024-03-01X08:30", false, {}},
      {"2024-03-01T08:30:00.", false, {}},
      {"2024-03-01T08:30+5", false, {}},
      {"2024-03-01T", false, {}},
      {"", false, {}},
      {std::string("2024-03-01\0", 11), false, {}},
  };
  for (const auto& c : cases) {
    auto t = tc::_read_iso_time(c.text);
    // Stops at the first mismatch, since the fields of t are read below.
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!t) continue;
    EXPECT_EQ(std::vector<int>({t->year, t->month, t->day, t->hour, t->minute, t->second}),
              std::vector<int>({c.t.year, c.t.month, c.t.day, c.t.hour, c.t.minute, c.t.second}))
        << c.text;
  }
}

// S1 has no row in the database, so an accepted command shows up in ops_ on the strength of its
// body alone.
TEST_F(DevicesOps, CommandChecksComeBeforeAnyContact) {
  struct Case {
    std::string body;
    std::string error;  // empty: reaches the terminal
  };
  const std::string confirm = "send confirm='CLEAR_ALL' to wipe all users + templates from device";
  const std::string range = "seconds must be between 0 and 3600";
  // Names and the confirmation word are case-sensitive, and the range applies to unlock only:
  // restart with -1 passes. Both ends of the range are allowed. Numbers sent as text are checked
  // too, and values too big for an integer are out of range instead of wrapping round. Text that
  // isn't a number, null and fractions are let through.
  const Case cases[] = {
      {R"({"cmd":"clear_data"})", confirm},
      {R"({"cmd":"clear_data","confirm":"clear_all"})", confirm},
      {R"({"cmd":"clear_data","confirm":"CLEAR_ALL"})", ""},
      {R"({"cmd":"Restart"})", "unknown command 'Restart'"},
      {R"({"cmd":"reboot","seconds":-1})", "unknown command 'reboot'"},
      {R"({})", "unknown command ''"},
      {R"({"cmd":"unlock","seconds":-1})", range},
      {R"({"cmd":"unlock","seconds":3601})", range},
      {R"({"cmd":"unlock","seconds":1e300})", range},
      {R"({"cmd":"unlock","seconds":"-5"})", range},
      {R"({"cmd":"unlock","seconds":"99999999999999999999999"})", range},
      {R"({"cmd":"unlock","seconds":"abc"})", ""},
      {R"({"cmd":"unlock","seconds":null})", ""},
      {R"({"cmd":"unlock","seconds":7.9})", ""},
      {R"({"cmd":"unlock","seconds":3600})", ""},
      {R"({"cmd":"restart","seconds":-1})", ""},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the size tells about this request alone.
    ops_.clear();
    Reply r = call("POST", "/api/devices/S1/command", c.body, manager_);
    if (c.error.empty()) {
      EXPECT_EQ(ops_.size(), 1u) << c.body;
      EXPECT_EQ(r.error(), "no terminal in this test") << c.body;
    } else {
      EXPECT_TRUE(ops_.empty()) << c.body;
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
  EXPECT_EQ(call("POST", "/api/devices/S1/command", "", manager_).status, 422);
  // The command itself is valid, so the 403 comes from the viewer's role.
  EXPECT_EQ(call("POST", "/api/devices/S1/command", R"({"cmd":"enable"})", viewer_).status, 403);

  ops_.clear();
  Reply r = call("POST", "/api/devices/S1/clock", R"({"time":"yesterday"})", manager_);
  EXPECT_EQ(r.error(), "time must be ISO (YYYY-MM-DDTHH:MM[:SS])");
  EXPECT_TRUE(ops_.empty());
}

TEST_F(DevicesOps, CommandsAndClockOnATerminal) {
  use_real_terminals();
  TestTerminal term(70, 0, std::nullopt, "SN-OPS");
  register_terminal("SN-OPS", term);
  Reply r = call("POST", "/api/devices/SN-OPS/command", R"({"cmd":"disable"})", manager_);
  EXPECT_EQ(r.body, R"({"ok":true,"result":"device disabled"})");
  // 7.9 is cut to 7 seconds, and the payload checked below is 70, so the terminal is sent tenths
  // of a second.
  r = call("POST", "/api/devices/SN-OPS/command", R"({"cmd":"unlock","seconds":7.9})", manager_);
  EXPECT_EQ(r.body, R"({"ok":true,"result":null})");
  std::string unlock_payload;
  // The terminal also logs the other packets of the session, so the unlock packet is picked out by
  // its command.
  for (const auto& p : term.term.received()) {
    if (p.command == zkrec::kUnlock) unlock_payload = p.payload;
  }
  EXPECT_EQ(unlock_payload, talvo::test::zkwire::le32(70));
  EXPECT_EQ(call("POST", "/api/devices/NOPE/command", R"({"cmd":"enable"})", manager_).body,
            R"({"ok":false,"error":"unknown device"})");

  r = call("POST", "/api/devices/SN-OPS/clock", R"({"time":"2024-03-01T08:30"})", manager_);
  // The seconds missing from the request come back as 00.
  EXPECT_EQ(r.body, R"({"ok":true,"result":"2024-03-01T08:30:00"})");
  // A missing or empty time is a valid request here, although the reader itself refuses "". The
  // route must therefore settle the empty case before reading the text.
  for (const char* body : {"", "{}", R"({"time":""})", "null"}) {
    r = call("POST", "/api/devices/SN-OPS/clock", body, manager_);
    EXPECT_TRUE(r.ok()) << body << r.body;
  }
}

TEST_F(DevicesOps, FullSync) {
  add_device_row("S1", "10.0.0.1");
  dv::Terminals t;
  bool fail = false;
  // The hook sees fail by reference, so flipping the flag later makes the same hook throw.
  t.full_pull = [&](const talvo::app::storage::Row& row) -> ordered_json {
    EXPECT_FALSE(talvo::app::service::terminals::dev_locks().of("S1").try_lock());  // held by the route
    // The text of the exception becomes the error of the reply, as the second request shows.
    if (fail) throw std::runtime_error("can't reach " + row.get<std::string>("serial"));
    return ordered_json{{"users", 2}, {"templates", 3}, {"attendance", 4}};
  };
  dv::set_terminals(t);
  // The counts follow ok in the order the hook put them.
  EXPECT_EQ(call("POST", "/api/devices/S1/sync", "", manager_).body,
            R"({"ok":true,"users":2,"templates":3,"attendance":4})");
  fail = true;
  EXPECT_EQ(call("POST", "/api/devices/S1/sync", "", manager_).body, R"({"ok":false,"error":"can't reach S1"})");
  auto& lock = talvo::app::service::terminals::dev_locks().of("S1");
  EXPECT_TRUE(lock.try_lock());  // free after the failure
  // Given back at once, because this is the same lock the route takes for S1.
  lock.unlock();
  EXPECT_EQ(call("POST", "/api/devices/NOPE/sync", "", manager_).body, R"({"ok":false,"error":"unknown device"})");
}

TEST_F(DevicesOps, CloneCopiesUsersWithTheirTemplates) {
  use_real_terminals();
  TestTerminal source(71, 0, std::nullopt, "SRC");
  TestTerminal target(72, 0, std::nullopt, "DST");
  // The templates are listed in another order than the users, and one belongs to uid 9, which no
  // user has. A copy that pairs them by position, or sends them all, fails the checks below.
  source.term.with_state([](FakeTerminal::State& s) {
    s.users = {zkrec::user72(1, 0, "pw", "Ann", 0, "", "501"), zkrec::user72(2, 0, "", "", 99, "", "502"),
               zkrec::user72(3, 0, "", "Cy", 0, "", "503")};
    s.templates = {zkdev::template_entry(2, 0, 1, "TPL-502-F0"), zkdev::template_entry(1, 3, 1, "TPL-501-F3"),
                   zkdev::template_entry(9, 1, 1, "ORPHAN")};
  });
  register_terminal("SRC", source);
  register_terminal("DST", target);

  struct Refusal {
    std::string body;
    std::string error;
  };
  // Blank targets are dropped and names trimmed before the checks, so " X2 " is reported as X2.
  // One unknown target refuses the whole request.
  const Refusal refusals[] = {
      {R"({"targets":["DST"]})", "source device required"},
      {R"({"source":"SRC","targets":[" ",""]})", "at least one target device required"},
      {R"({"source":"NOPE","targets":["DST"]})", "unknown source device"},
      {R"({"source":"SRC","targets":["DST","X1"," X2 "]})", "unknown target device(s): X1, X2"},
  };
  for (const auto& c : refusals) EXPECT_EQ(call("POST", "/api/devices/clone", c.body, manager_).error(), c.error);
  // This includes the request that named DST next to unknown targets: the list is checked in full
  // before any copying starts.
  EXPECT_TRUE(target.term.received().empty());
  // The source is taken out of its own targets, which leaves nothing to do and still counts as
  // success.
  EXPECT_EQ(call("POST", "/api/devices/clone", R"({"source":"SRC","targets":["SRC"]})", manager_).body,
            R"({"ok":true,"results":{}})");
  EXPECT_EQ(call("POST", "/api/devices/clone", R"({"source":"SRC","targets":"DST"})", manager_).status, 422);

  Reply r = call("POST", "/api/devices/clone", R"({"source":"SRC","targets":["DST"]})", manager_);
  // Pushed counts users, not templates: three users and two usable templates give 3.
  EXPECT_EQ(r.body, R"({"ok":true,"results":{"DST":{"ok":true,"result":{"pushed":3,"failed":0}}}})");

  // The target is read back over a separate connection, so the check rests on what it stored and
  // not on the route's reply.
  talvo::app::service::terminals::PullDriver d(target.ip(), target.port(), std::int64_t{0}, 1.0);
  d.connect();
  const auto users = d.get_users();
  const auto fingers = d.get_templates();
  d.disconnect();
  // Templates carry only the uid, so they are matched to people through the pin; the comparison
  // then doesn't depend on how the target numbers its users.
  std::map<int, std::string> pin_of;
  std::map<std::string, std::string> names;
  for (const auto& u : users) {
    pin_of[u.uid] = u.user_id;
    names[u.user_id] = u.name;
  }
  // The user without a name arrives as NN- plus the pin.
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"501", "Ann"}, {"502", "NN-502"}, {"503", "Cy"}}));
  std::map<std::string, std::string> tpl_of;
  // Appending makes a template sent twice visible as doubled text, and a template of an unknown
  // uid would add an entry under an empty pin.
  for (const auto& f : fingers) tpl_of[pin_of[f.uid]] += f.template_;
  EXPECT_EQ(tpl_of, (std::map<std::string, std::string>{{"501", "TPL-501-F3"}, {"502", "TPL-502-F0"}}));

  // One user failing is counted and the copy goes on.
  FakeTerminal::Fault f;
  f.kind = FakeTerminal::FaultKind::Refuse;
  f.command = zkrec::kUserWrq;
  // One refusal hits one of the three user writes, hence 2 pushed and 1 failed.
  f.times = 1;
  target.term.add_fault(f);
  r = call("POST", "/api/devices/clone", R"({"source":"SRC","targets":["DST"]})", manager_);
  EXPECT_EQ(r.json["results"]["DST"]["result"].dump(), R"({"pushed":2,"failed":1})");

  source.term.stop();
  r = call("POST", "/api/devices/clone", R"({"source":"SRC","targets":["DST"]})", manager_);
  // A source that can't be read is reported under each target's own result.
  EXPECT_FALSE(r.json["results"]["DST"]["ok"].get<bool>());
}

TEST_F(DevicesOps, Wake) {
  dv::Terminals t;
  struct Sent {
    std::string dest;
    int port;
    std::string bytes;
  };
  std::vector<Sent> sent;
  // Collects the packets instead of sending them.
  t.wake_sender = [&](const std::string& dest, int port, const std::string& bytes) {
    sent.push_back({dest, port, bytes});
  };
  dv::set_terminals(t);
  {
    // W1 has six full bytes. W2 has only ten hex digits, which makes five bytes. W3 is empty, and
    // W4 has the right length but starts with letters that aren't hex.
    auto c = open();
    c.exec_script(
        "INSERT INTO device (serial, name, ip, mac) VALUES ('W1', 'a', '10.0.0.1', '00-17-61-AA-BB-CC'),"
        "('W2', 'b', '10.0.0.2', '0017-61AA-BB'), ('W3', 'c', '10.0.0.3', ''), ('W4', 'd', '10.0.0.4', 'zz1761aabbcc');");
  }
  Reply r = call("POST", "/api/devices/W1/wake", "", manager_);
  // The address is returned as it is stored, dashes included.
  EXPECT_EQ(r.body, R"({"ok":true,"mac":"00-17-61-AA-BB-CC"})");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dest, "255.255.255.255");
  EXPECT_EQ(sent[0].port, 9);
  // A wake packet is six FF bytes and then the address 16 times: 6 + 16 * 6 = 102.
  ASSERT_EQ(sent[0].bytes.size(), 102u);
  EXPECT_EQ(sent[0].bytes.substr(0, 6), std::string(6, '\xFF'));
  // The last copy starts at 6 + 15 * 6 = 96. The length is passed because the address begins with
  // a zero byte, which would end a plain literal.
  EXPECT_EQ(sent[0].bytes.substr(96), std::string("\x00\x17\x61\xAA\xBB\xCC", 6));

  EXPECT_EQ(call("POST", "/api/devices/W2/wake", "", manager_).error(), "no usable MAC on record (probe first)");
  EXPECT_EQ(call("POST", "/api/devices/W3/wake", "", manager_).error(), "mac address not recorded for device");
  EXPECT_FALSE(call("POST", "/api/devices/W4/wake", "", manager_).error().empty());
  EXPECT_EQ(call("POST", "/api/devices/NOPE/wake", "", manager_).error(), "unknown device");
  // Still the one packet for W1, so none of the refused requests sent anything.
  EXPECT_EQ(sent.size(), 1u);
}
