// Information panels and status against fake terminals in this process's loopback block.
#include "devices_fixture.hpp"

#include "support/test_terminal.hpp"

#include <ctime>

using nlohmann::ordered_json;
using talvo::test::FakeTerminal;
using talvo::test::Reply;
using talvo::test::TestTerminal;

namespace {
using Keys = std::vector<std::string>;
// Checks the information and status routes through real terminal access with short waits, against
// fake terminals that can be told to fail. Each test registers a terminal's address in the
// database, calls the route as a viewer and compares the JSON, including the order of its keys.
// The cases go from a live reply, through one with some reads failing, to replies built from
// stored data once nothing answers. Stored data comes from info_json first and from the device row
// after that.
Keys keys_of(const ordered_json& j) {
  Keys k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}
}  // namespace

class DevicesInfo : public talvo::test::DevicesApp {
 protected:
  void SetUp() override {
    DevicesApp::SetUp();
    // This replaces the fakes that the base SetUp installed, so hosts_ and probes_ play no part in
    // these tests.
    talvo::app::api::routers::devices::Terminals t;
    t.session_timeout = 1.0;  // real terminal access, short waits
    talvo::app::api::routers::devices::set_terminals(t);
  }
  // The key must match the one the terminal was started with; an empty one is stored as NULL.
  void register_terminal(const std::string& serial, const TestTerminal& term, const std::string& key = "") {
    auto c = open();
    c.execute("INSERT INTO device (serial, name, ip, port, password) VALUES (?, ?, ?, ?, ?)",
              {serial, "Name " + serial, term.ip(), static_cast<int>(term.port()),
               key.empty() ? talvo::app::storage::Value() : talvo::app::storage::Value(key)});
    c.commit();
  }
  void refuse(TestTerminal& term, std::uint16_t command, FakeTerminal::FaultKind kind = FakeTerminal::FaultKind::Refuse) {
    FakeTerminal::Fault f;
    f.kind = kind;
    f.command = command;
    f.times = -1;
    term.term.add_fault(f);
  }
};

TEST_F(DevicesInfo, LivePanelsWithSingleReadsFailing) {
  // The terminal wants key 77, and the row below holds the same key as text.
  TestTerminal term(60, 0, 77, "SN-INFO");
  register_terminal("SN-INFO", term, "77");
  Reply r = call("GET", "/api/devices/SN-INFO/info", {}, viewer_);
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(r.keys(), (Keys{"ok", "capacity", "device", "firmware", "clock", "unreachable"}));
  EXPECT_EQ(r.json["unreachable"], false);
  EXPECT_EQ(keys_of(r.json["capacity"]),
            (Keys{"users", "users_cap", "fingers", "fingers_cap", "faces", "faces_cap", "cards", "records", "rec_cap"}));
  EXPECT_EQ(r.json["device"]["serial"], "SN-INFO");
  EXPECT_EQ(r.json["device"]["ip"], term.ip());
  // A value that could not be had stays in the reply as null, so the panel keeps its shape.
  EXPECT_EQ(r.json["firmware"]["mcu_version"], nullptr);
  EXPECT_EQ(r.json["clock"]["net"]["ip"], "10.0.0.9");
  EXPECT_TRUE(r.json["clock"]["device_time"].is_string());
  EXPECT_EQ(r.json["clock"]["lock_state"], true);
  auto row = device_row("SN-INFO");
  // A live reply is also saved in the device row, which is what the cached replies are later made
  // from.
  auto stored = ordered_json::parse(row->get<std::string>("info_json"));
  // The time is the last key of the saved copy and is not in the live reply. "2024-02-02T10:00:00"
  // has 19 characters, so fractions or a zone suffix would fail here.
  EXPECT_EQ(stored.back().get<std::string>().size(), 19u);  // cached_at, local time to the second
  EXPECT_EQ(stored["device"], r.json["device"]);

  // Sizes, time and lock state failing: the rest still comes.
  refuse(term, 50);
  refuse(term, 201);
  refuse(term, 75, FakeTerminal::FaultKind::Silent);
  r = call("GET", "/api/devices/SN-INFO/info", {}, viewer_);
  ASSERT_TRUE(r.ok()) << r.body;
  // Failed sizes give 0 under every key, not missing keys.
  for (const auto& [k, v] : r.json["capacity"].items()) EXPECT_EQ(v, 0) << k;
  // A clock that can't be read shows as the text "None", while the lock state becomes a JSON null.
  EXPECT_EQ(r.json["clock"]["device_time"], "None");
  EXPECT_EQ(r.json["clock"]["lock_state"], nullptr);
  EXPECT_EQ(r.json["device"]["serial"], "SN-INFO");
  EXPECT_EQ(r.json["firmware"]["fp_version"], 10);

  EXPECT_EQ(call("GET", "/api/devices/NOPE/info", {}, viewer_).body, R"({"ok":false,"error":"device not found"})");
}

TEST_F(DevicesInfo, CachedRepliesSayUnreachable) {
  // A terminal is started and destroyed just to get a port on which nothing listens any more, so
  // each request below has to fall back on stored data.
  std::uint16_t dead_port = 0;
  {
    TestTerminal gone(61);
    dead_port = gone.port();
  }
  const std::string ip = talvo::test::loopback_block().host(61);
  // Null pointers are bound as SQL NULL, which is how a row without a last contact or without
  // saved info is made.
  auto add = [&](const std::string& serial, const char* last_seen, const char* info_json) {
    auto c = open();
    c.execute("INSERT INTO device (serial, name, ip, port, firmware, last_seen, info_json) VALUES (?, ?, ?, ?, 'fw', ?, ?)",
              {serial, "Disp " + serial, ip, static_cast<int>(dead_port),
               last_seen ? talvo::app::storage::Value(last_seen) : talvo::app::storage::Value(),
               info_json ? talvo::app::storage::Value(info_json) : talvo::app::storage::Value()});
    c.commit();
  };
  // The four rows step down through the fallbacks: a usable saved reply, no saved reply, saved
  // JSON that is an array instead of an object, and text that doesn't parse on a terminal never
  // seen.
  add("STORED", "2024-01-01 00:00:00", R"({"ok":true,"device":{"serial":"STORED"},"unreachable":false,"cached_at":"2024-02-02T10:00:00"})");
  add("ROW", "2024-03-03 09:00:00", nullptr);
  add("BAD", "2024-03-03 09:00:00", "[1,2]");
  add("NONE", nullptr, "not json");

  Reply r = call("GET", "/api/devices/STORED/info", {}, viewer_);
  // The saved keys keep their places: unreachable changes from false to true where it stands, and
  // cached and error are appended.
  EXPECT_EQ(r.keys(), (Keys{"ok", "device", "unreachable", "cached_at", "cached", "error"}));
  EXPECT_EQ(r.json["unreachable"], true);
  EXPECT_EQ(r.json["cached"], true);
  EXPECT_EQ(r.json["cached_at"], "2024-02-02T10:00:00");
  EXPECT_FALSE(r.error().empty());

  // An array in info_json counts as no saved reply, so both rows give the same panels, built from
  // the device columns.
  for (const char* serial : {"ROW", "BAD"}) {
    r = call("GET", std::string("/api/devices/") + serial + "/info", {}, viewer_);
    EXPECT_EQ(r.keys(), (Keys{"device", "firmware", "capacity", "clock", "cached_at", "ok", "cached", "error",
                              "unreachable"}))
        << serial;
    EXPECT_EQ(r.json["device"]["name"], std::string("Disp ") + serial);
    EXPECT_EQ(r.json["firmware"]["kernel_version"], "fw");
    EXPECT_EQ(r.json["capacity"], nullptr);
    // With no saved reply to take a time from, last_seen stands in as cached_at.
    EXPECT_EQ(r.json["cached_at"], "2024-03-03 09:00:00");
    EXPECT_EQ(r.json["unreachable"], true);
  }
  // Without last_seen there is nothing to show, so the reply carries no panels at all.
  r = call("GET", "/api/devices/NONE/info", {}, viewer_);
  EXPECT_EQ(r.keys(), (Keys{"ok", "error"}));
  EXPECT_FALSE(r.ok());
}

TEST_F(DevicesInfo, StatusCountsAndProbe) {
  TestTerminal term(62, 0, 5, "SN-ST");
  register_terminal("SN-ST", term, "5");
  {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char today[32];
    // One second past local midnight falls on the current day whatever the hour of the run; the
    // record from 2000 adds to the total only.
    std::strftime(today, sizeof today, "%Y-%m-%d 00:00:01", &tm);
    auto c = open();
    c.execute("INSERT INTO user (id, pin, name) VALUES (1, '1', 'Ann'), (2, '2', 'Bob')");
    c.execute("INSERT INTO device_user (device_serial, pin, name) VALUES ('SN-ST', '1', 'Ann'), ('SN-ST', '7', 'X')");
    // Two fingers of user 1 on this terminal and one finger of user 2 on another give a templates
    // count of 1, so the count is of people, not of template rows.
    c.execute("INSERT INTO template (user_id, device_serial, finger_id, template) VALUES "
              "(1, 'SN-ST', 0, x'01'), (1, 'SN-ST', 1, x'02'), (2, 'OTHER', 0, x'03')");
    c.execute("INSERT INTO attendance (device_serial, pin, timestamp) VALUES ('SN-ST', '1', ?), "
              "('SN-ST', '1', '2000-01-01 08:00:00')",
              {std::string(today)});
    c.commit();
  }
  Reply r = call("GET", "/api/devices/SN-ST/status", {}, viewer_);
  EXPECT_EQ(r.keys(), (Keys{"ok", "info", "counts"}));
  EXPECT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(r.json["info"]["serial"], "SN-ST");
  // The key that opened the terminal is replaced by a marker before the reply goes out.
  EXPECT_EQ(r.json["info"]["password"], "<set>");
  EXPECT_EQ(r.json["counts"].dump(), R"({"users":2,"templates":1,"attendance":2,"today":1})");

  // Refusing the stored key: the locked record.
  term.term.with_state([](FakeTerminal::State& s) { s.comm_key = 6; });
  // The row still holds key 5 while the terminal now wants 6, so it answers but doesn't open.
  r = call("GET", "/api/devices/SN-ST/status", {}, viewer_);
  EXPECT_EQ(r.json["info"]["locked"], true);
  EXPECT_EQ(r.json["info"]["password"], "");

  term.term.stop();
  r = call("GET", "/api/devices/SN-ST/status", {}, viewer_);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.json["info"], nullptr);
  // The counts come from the database and so survive the loss of the terminal.
  EXPECT_EQ(r.json["counts"]["attendance"], 2);
  // An unknown serial gets the same keys with zeros, not an error text.
  EXPECT_EQ(call("GET", "/api/devices/NOPE/status", {}, viewer_).body,
            R"({"ok":false,"info":null,"counts":{"users":0,"templates":0,"attendance":0,"today":0}})");
}
