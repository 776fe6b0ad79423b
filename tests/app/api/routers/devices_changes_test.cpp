// Address, name and comm key changes and the removal of a terminal.
#include "devices_fixture.hpp"

#include <filesystem>
#include <fstream>

using nlohmann::ordered_json;
using talvo::test::Reply;

class DevicesChanges : public talvo::test::DevicesApp {
 protected:
  // Sends as a manager; moving a terminal that has a stored key needs admin_ and a direct call
  // instead.
  Reply put(const std::string& path, const ordered_json& body) { return call("PUT", path, body.dump(), manager_); }
};

TEST_F(DevicesChanges, AddressNameAndKey) {
  // S1 has a comm key and S2 has none, which decides who may change the address below.
  add_device_row("S1", "10.0.0.1", "55", "One");
  add_device_row("S2", "10.0.0.2", "", "Two");
  struct Case {
    std::string path;
    ordered_json body;
    std::string error;
  };
  // An empty address is refused before the terminal is looked up: NOPE with no address gets "IP
  // address required", while NOPE with a good address gets "device not found".
  const Case refusals[] = {
      {"/api/devices/S1/ip", {{"ip", "  "}}, "IP address required"},
      {"/api/devices/NOPE/ip", ordered_json::object(), "IP address required"},
      {"/api/devices/S1/ip", {{"ip", "999.1.1.1"}}, "invalid IP address"},
      {"/api/devices/NOPE/ip", {{"ip", "10.0.0.3"}}, "device not found"},
      {"/api/devices/S1/name", {{"name", " \t"}}, "name required"},
      {"/api/devices/NOPE/name", {{"name", "x"}}, "device not found"},
      {"/api/devices/NOPE/password", {{"password", "1"}}, "device not found"},
  };
  for (const auto& c : refusals) EXPECT_EQ(put(c.path, c.body).error(), c.error) << c.path << c.body.dump();

  EXPECT_TRUE(put("/api/devices/S2/ip", {{"ip", "fe80::1"}}).ok());
  EXPECT_TRUE(put("/api/devices/S2/ip", {{"ip", "10.0.0.2"}}).ok());

  // The new address is probed with the terminal's port and stored key. (S1 has a key: an
  // administrator moves it.)
  hosts_["10.0.0.7"] = {"S7", "55"};  // another terminal, not registered
  hosts_["10.0.0.8"] = {"S1", "55"};  // S1 itself
  hosts_["10.0.0.9"] = {"S1", "66"};  // answers, but not to S1's key
  // The first row shows that the address is trimmed before it is compared with the other
  // terminals. The other two depend on what the fake hosts above answer.
  const Case moves[] = {
      {"/api/devices/S1/ip", {{"ip", " 10.0.0.2 "}}, "IP address 10.0.0.2 is already registered to terminal S2"},
      {"/api/devices/S1/ip", {{"ip", "10.0.0.7"}}, "the terminal at 10.0.0.7 reports serial S7, not S1"},
      {"/api/devices/S1/ip", {{"ip", "10.0.0.9"}},
       "the terminal at 10.0.0.9 does not accept the comm key of S1, so its serial cannot be checked"},
  };
  // Compares whole rows, so a refused move that changed just the status or the time last seen
  // would show up too.
  const std::string s1_before = device_row("S1")->to_json().dump(), s2_before = device_row("S2")->to_json().dump();
  for (const auto& c : moves) EXPECT_EQ(call("PUT", c.path, c.body.dump(), admin_).error(), c.error) << c.body.dump();
  EXPECT_EQ(device_row("S1")->to_json().dump(), s1_before) << "nothing changed";
  EXPECT_EQ(device_row("S2")->to_json().dump(), s2_before) << "nothing changed";
  ASSERT_FALSE(probes_.empty());
  EXPECT_EQ(probes_.back().key, "55");
  EXPECT_EQ(probes_.back().port, 4370);

  // Nothing answers: stored all the same, but offline and not seen.
  Reply r = call("PUT", "/api/devices/S1/ip", ordered_json{{"ip", "10.0.0.5"}}.dump(), admin_);
  EXPECT_EQ(r.body, R"({"ok":true,"serial":"S1","ip":"10.0.0.5"})");
  EXPECT_EQ(device_row("S1")->get<std::string>("status"), "offline");
  EXPECT_TRUE(device_row("S1")->is_null("last_seen"));
  // S1 answers there: online and seen.
  r = call("PUT", "/api/devices/S1/ip", ordered_json{{"ip", "10.0.0.8"}}.dump(), admin_);
  EXPECT_EQ(r.body, R"({"ok":true,"serial":"S1","ip":"10.0.0.8"})");
  EXPECT_EQ(device_row("S1")->get<std::string>("status"), "online");
  EXPECT_FALSE(device_row("S1")->is_null("last_seen"));
  // S2 still has the address that S1 was refused above.
  EXPECT_EQ(device_row("S2")->get<std::string>("ip"), "10.0.0.2");

  r = put("/api/devices/S1/name", {{"name", "  Main door "}});
  EXPECT_EQ(r.body, R"({"ok":true,"serial":"S1","name":"Main door"})");

  r = put("/api/devices/S2/password", {{"password", " 1234 "}});
  EXPECT_EQ(r.body, R"({"ok":true,"serial":"S2"})");
  EXPECT_EQ(device_row("S2")->get<std::string>("password"), "1234");
  // A body without a password clears the key: the column becomes NULL, which the device reply
  // shows as an empty string.
  EXPECT_TRUE(put("/api/devices/S2/password", ordered_json::object()).ok());
  EXPECT_TRUE(device_row("S2")->is_null("password"));
  EXPECT_EQ(call("GET", "/api/devices/S2", {}, viewer_).json["password"], "");
  EXPECT_EQ(call("PUT", "/api/devices/S2/name", R"({"name":"x"})", viewer_).status, 403);
}

TEST_F(DevicesChanges, RemovalKeepsPunchesAndDropsTheRest) {
  add_device_row("S1", "10.0.0.1");
  add_device_row("S2", "10.0.0.2");
  // Both paths go into the backup table but only this file is written, so removal also has to cope
  // with a backup whose file is already gone.
  const auto kept = dir_ / "S1-kept.zip";
  const auto gone = dir_ / "S1-gone.zip";
  std::ofstream(kept) << "zip";
  {
    auto c = open();
    c.execute("INSERT INTO user (pin, name) VALUES ('1', 'Ann')");
    // Read straight after the insert: the inserts that follow would change the value, and the
    // template row needs Ann's id.
    const auto uid = c.last_insert_rowid();
    c.execute("INSERT INTO attendance (device_serial, pin, timestamp) VALUES ('S1', '1', '2024-01-01 08:00:00')");
    // The same pin and time on another terminal, to show that removing S1 leaves S2's punch alone.
    c.execute("INSERT INTO attendance (device_serial, pin, timestamp) VALUES ('S2', '1', '2024-01-01 08:00:00')");
    c.execute("INSERT INTO template (user_id, device_serial, finger_id, template) VALUES (?, 'S1', 0, x'01')", {uid});
    c.execute("INSERT INTO event (device_serial, type, payload) VALUES ('S1', 'api', '{}')");
    c.execute("INSERT INTO device_user (device_serial, pin, name) VALUES ('S1', '1', 'Ann')");
    c.execute("INSERT INTO backup (device_serial, kind, file_path) VALUES ('S1', 'all', ?), ('S1', 'all', ?)",
              {kept.string(), gone.string()});
    // The requests can see these rows only once they are committed.
    c.commit();
  }
  // Adding S1 through the API brings up its thread, so the test can check that removal ends it.
  ASSERT_TRUE(post("/api/devices", {{"serial", "S1"}, {"ip", "10.0.0.1"}}, manager_).ok());
  ASSERT_EQ(threads_for("S1"), 1);

  Reply r = call("DELETE", "/api/devices/S1", {}, manager_);
  EXPECT_EQ(r.body, R"({"ok":true})");
  // The thread is already gone when the reply arrives, not at some later time.
  EXPECT_EQ(threads_for("S1"), 0);
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_FALSE(device_row("S1"));
  // The punch outlives its terminal: its serial becomes NULL and the row stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance WHERE device_serial IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance WHERE device_serial = 'S2'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM template"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM event WHERE device_serial = 'S1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup"), 0);
  // The user list read from the terminal stays as well, still under serial S1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_user"), 1);

  EXPECT_EQ(call("DELETE", "/api/devices/NOPE", {}, manager_).body, R"({"ok":false,"error":"device not found"})");
  // A second removal gets the same answer as a serial that never existed.
  EXPECT_EQ(call("DELETE", "/api/devices/S1", {}, manager_).error(), "device not found");
  EXPECT_TRUE(device_row("S2"));
}
