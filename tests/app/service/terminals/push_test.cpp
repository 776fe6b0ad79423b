// Pushing chosen employees to a fake terminal.

#include "app/service/terminals/push.hpp"

#include "backup_fixture.hpp"
#include "support/test_terminal.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace talvo::test {
namespace {

namespace svc = app::service::terminals;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
using Fault = FakeTerminal::Fault;
using Kind = FakeTerminal::FaultKind;

// A user record as the terminal keeps it (72 bytes).
struct OnTerminal {
  int privilege;
  std::string name, pin;
  std::uint32_t card;
};

std::string cstr(const std::string& field) { return field.substr(0, field.find('\0')); }

class Push : public ::testing::Test {
 protected:
  Push() : term_(2) {
    auto c = root_.conn();
    c.execute("INSERT INTO device (serial, ip, port) VALUES ('T1', ?, ?)", {term_.ip(), static_cast<int>(term_.port())});
    for (const char* pin : {"7", "8", "9", "11", "12", "13", "14"})
      c.execute("INSERT INTO user (pin, name, synced_to_device) VALUES (?, 'x', 0)", {pin});
    c.execute("INSERT INTO template (user_id, device_serial, finger_id, template) VALUES "
              "((SELECT id FROM user WHERE pin='7'), 'T1', 6, x'0a0b'), ((SELECT id FROM user WHERE pin='7'), 'OLD', 6, x'0c0d'), "
              "((SELECT id FROM user WHERE pin='9'), 'T1', 1, x'0909')");
    // The mirror of T1's user list as the last pull left it.
    c.execute("INSERT INTO device_user (device_serial, pin, name) VALUES ('T1', '7', '  ann '), "
              "('T1', '8', 'Robert'), ('T1', '10', NULL), ('OTHER', '11', 'Someone')");
    c.commit();
  }
  std::map<std::string, OnTerminal> on_terminal() {
    std::map<std::string, OnTerminal> out;
    term_.term.with_state([&](FakeTerminal::State& s) {
      for (const auto& r : s.users) {
        if (r.size() != 72) continue;
        out[cstr(r.substr(48, 24))] = {static_cast<unsigned char>(r[2]), cstr(r.substr(11, 24)),
                                       cstr(r.substr(48, 24)), zkwire::rd32(r, 35)};
      }
    });
    return out;
  }
  std::string synced() {
    return app::storage::rows_to_json(root_.conn().query("SELECT pin FROM user WHERE synced_to_device=1 ORDER BY pin"))
        .dump();
  }

  DataRoot root_;
  TestTerminal term_;
};

TEST_F(Push, ConflictsFailuresAndMarks) {
  // The second template upload (PIN 9's) is refused.
  term_.term.add_fault(Fault{Kind::Refuse, zkdev::kSaveUserTemps, 1});
  const json users = json::array({
      {{"pin", "7"}, {"name", "Ann"}, {"card_no", "123"}},  // same name in other case and blanks
      {{"pin", "8"}, {"name", "Bob"}},                      // held by another person
      {{"pin", "10"}},                                      // mirror name empty: a conflict with "10"
      {{"pin", "11"}, {"name", ""}},                        // not in this terminal's mirror: written as "11"
      {{"pin", 12}, {"name", "Cy"}, {"privilege", "14"}},
      {{"pin", "13"}, {"name", "Di"}, {"privilege", "x"}},  // fails, nothing written
      {{"pin", "9"}, {"name", "Ed"}},                       // user written, templates refused: failed
      {{"pin", "14"}, {"name", "Flo"}, {"privilege", 2}, {"password", "55"}},  // still written
  });
  const auto r = svc::push_selected(root_.db(), "T1", users);
  EXPECT_EQ(r.dump(), ojson::parse(R"({"ok": true, "result": {"pushed": 4, "failed": 2, "conflicts": [
      {"pin": "8", "device_name": "Robert", "talvo_name": "Bob"},
      {"pin": "10", "device_name": "", "talvo_name": "10"}], "pushed_pins": ["7", "11", "12", "14"]}})")
                          .dump());

  const auto t = on_terminal();
  EXPECT_EQ(t.count("8"), 0u);
  EXPECT_EQ(t.count("10"), 0u);
  EXPECT_EQ(t.count("13"), 0u);
  ASSERT_EQ(t.count("7"), 1u);
  EXPECT_EQ(t.at("7").name, "Ann");
  EXPECT_EQ(t.at("7").card, 123u);
  EXPECT_EQ(t.at("11").name, "11");
  EXPECT_EQ(t.at("12").privilege, 14);
  EXPECT_EQ(t.at("14").privilege, 2);
  EXPECT_EQ(t.count("9"), 1u);  // its record went out before the refused upload
  // PIN 7's finger 6 from both terminals went up in one upload.
  const auto [saves, upload] = term_.dev.with([](FakeTerminal::State&, DeviceState& d) {
    return std::make_pair(d.saves, d.last_upload);
  });
  EXPECT_EQ(saves, 1);
  EXPECT_NE(upload.find("\x0a\x0b"), std::string::npos);
  EXPECT_NE(upload.find("\x0c\x0d"), std::string::npos);

  EXPECT_EQ(synced(), R"([{"pin":"11"},{"pin":"12"},{"pin":"14"},{"pin":"7"}])");
}

TEST_F(Push, EmptyListStillConnects) {
  EXPECT_EQ(svc::push_selected(root_.db(), "T1", json::array()).dump(),
            R"({"ok":true,"result":{"pushed":0,"failed":0,"conflicts":[],"pushed_pins":[]}})");
  const auto cmds = term_.term.commands();
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), zkwire::kConnect), 1);
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), zkwire::kExit), 1);
}

TEST_F(Push, RefusedWithoutWritingOrMarking) {
  EXPECT_EQ(svc::push_selected(root_.db(), "NOPE", json::array({{{"pin", "7"}}})).dump(),
            R"({"ok":false,"error":"unknown device"})");
  EXPECT_TRUE(term_.term.commands().empty());

  // An employee without a PIN ends the session; the ones before it stay on the terminal.
  const auto r = svc::push_selected(root_.db(), "T1", json::array({{{"pin", "11"}}, {{"name", "Nobody"}}}));
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(on_terminal().count("11"), 1u);
  EXPECT_EQ(synced(), "[]");
}

}  // namespace
}  // namespace talvo::test
