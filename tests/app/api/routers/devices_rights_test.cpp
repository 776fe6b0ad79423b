// Who may act on a whole terminal, and where the stored comm keys may go.
#include "devices_fixture.hpp"

#include "app/storage/credentials.hpp"

using nlohmann::ordered_json;
using talvo::test::Reply;

namespace {

// The refusal tests compare the whole reply body or error with these texts, so a change of wording
// in the routes must be repeated here.
const std::string kScoped = "department-limited operators cannot change the whole terminal";
const std::string kKeyedMove = "only an administrator can move a terminal that has a comm key";

// Adds a third kind of caller to the fixture's viewer, manager and administrator: a manager
// limited to one department, whose headers are in scoped_.
class DevicesRights : public talvo::test::DevicesApp {
 protected:
  // The base SetUp runs first because the rest needs its database. The operator must exist before
  // its limit is set, and the login comes last, so scoped_ belongs to an operator that is already
  // limited.
  void SetUp() override {
    DevicesApp::SetUp();
    SeededDatabase::add_operator("smgr", "manager");
    {
      auto c = open();
      c.execute("INSERT INTO department (name) VALUES ('Rights test')");
      // Read straight after the INSERT on the same connection, since a later insert would replace
      // the value.
      const std::int64_t dept = c.last_insert_rowid();
      c.commit();
      talvo::app::storage::set_operator_dept_ids(c, "smgr", std::vector<std::int64_t>{dept});
    }
    scoped_ = {{"x-admin-token", session("smgr")}};
  }
  // The stored fields of SN1 as one text; empty when it is gone.
  std::string sn1_row() {
    auto c = open();
    // In SQL, joining text with NULL gives NULL, so one unset password or last_seen would blank
    // the whole row. COALESCE keeps the other fields comparable.
    auto r = c.query_one(
        "SELECT name || '|' || ip || '|' || COALESCE(password, '') || '|' || status || '|' || "
        "COALESCE(last_seen, '') FROM device WHERE serial='SN1'");
    return r ? r->get<std::string>(std::size_t{0}) : std::string();
  }
  Headers scoped_;
};

// Runs each operation as each role. A refused role must get the exact error and leave the terminal
// log, the probe log and the SN1 row as they were; an allowed one must get 200.
TEST_F(DevicesRights, TerminalWideOperationsNeedAnOperatorWithoutDepartmentLimit) {
  struct Op {
    const char* method;
    std::string path;
    ordered_json body;
  };
  const Op ops[] = {
      {"POST", "/api/devices/SN1/command", {{"cmd", "clear_attendance"}}},
      {"POST", "/api/devices/SN1/command", {{"cmd", "clear_data"}, {"confirm", "CLEAR_ALL"}}},
      {"POST", "/api/devices/SN1/command", {{"cmd", "restart"}}},
      {"POST", "/api/devices/SN1/command", {{"cmd", "unlock"}}},
      {"POST", "/api/devices/SN1/clock", ordered_json::object()},
      {"PUT", "/api/devices/SN1/name", {{"name", "Renamed"}}},
      {"PUT", "/api/devices/SN1/password", {{"password", "4242"}}},
      {"PUT", "/api/devices/SN1/ip", {{"ip", "10.0.0.77"}}},
      {"POST", "/api/devices/clone", {{"source", "SN1"}, {"targets", {"SN2"}}}},
      {"POST", "/api/devices", {{"serial", "SN1"}, {"ip", "10.0.0.1"}}},
      {"POST", "/api/devices/batch", {{"devices", {{{"ip", "10.0.0.1"}}}}}},
      {"DELETE", "/api/devices/SN1", nullptr},
  };
  struct Role {
    const char* name;
    const Headers* headers;
    int status;          // 200: the route ran
    std::string error;   // of a refusal
  };
  // The refused roles come first, while SN1 is still as it was added. With DELETE the manager's
  // call removes the row, and the administrator's repeat on the missing terminal is still expected
  // to give 200.
  const Role roles[] = {
      {"viewer", &viewer_, 403, "forbidden"},
      {"scoped manager", &scoped_, 403, kScoped},
      {"manager", &manager_, 200, ""},
      {"admin", &admin_, 200, ""},
  };
  // A simulated terminal that answers as SN1 and asks for no key, for the routes that add a
  // terminal by address.
  hosts_["10.0.0.1"] = {"SN1", ""};
  for (const auto& op : ops) {
    // Both rows are added anew for each operation, because the one before may have renamed, moved
    // or deleted them.
    add_device_row("SN1", "10.0.0.1");
    add_device_row("SN2", "10.0.0.2");
    for (const auto& role : roles) {
      SCOPED_TRACE(std::string(op.method) + " " + op.path + " as " + role.name);
      // Both logs grow through the whole test, so a refusal is checked by unchanged sizes and not
      // by empty logs.
      const std::size_t ops_before = ops_.size(), probes_before = probes_.size();
      const std::string row_before = sn1_row();
      // A null body is sent as no body at all; dump() would turn it into the text "null".
      Reply r = call(op.method, op.path, op.body.is_null() ? "" : op.body.dump(), *role.headers);
      EXPECT_EQ(r.status, role.status) << r.body;
      if (role.status != 200) {
        EXPECT_EQ(r.body, ordered_json({{"error", role.error}}).dump());
        // Nothing reached a terminal and nothing changed.
        EXPECT_EQ(ops_.size(), ops_before);
        EXPECT_EQ(probes_.size(), probes_before);
        EXPECT_EQ(sn1_row(), row_before);
      }
    }
    auto c = open();
    // Clears the table so that the next round can add SN1 and SN2 again.
    c.execute("DELETE FROM device");
    c.commit();
  }
}

// Discovery hands the scan a list of keys to try. Only the administrator's list may hold stored
// ones; the other callers get just the key they typed, or none.
TEST_F(DevicesRights, StoredKeysAreTriedOnlyInAnAdministratorsDiscovery) {
  add_device_row("A1", "10.9.8.5", "111", "a");
  add_device_row("C3", "10.9.8.7", "333", "c");
  const std::pair<const char*, const Headers*> callers[] = {
      {"viewer", &viewer_}, {"scoped manager", &scoped_}, {"manager", &manager_}};
  for (const auto& [who, headers] : callers) {
    SCOPED_TRACE(who);
    // Emptied for each caller, so that at(0) is the scan without a key and at(1) the one with it.
    scans_.clear();
    ASSERT_TRUE(call("GET", "/api/devices/discover?subnet=10.9.8.0/24", {}, *headers).ok());
    EXPECT_EQ(scans_.at(0).second, std::vector<std::string>{});
    ASSERT_TRUE(call("GET", "/api/devices/discover?subnet=10.9.8.0/24&key=777", {}, *headers).ok());
    EXPECT_EQ(scans_.at(1).second, std::vector<std::string>{"777"});
  }
  scans_.clear();
  ASSERT_TRUE(call("GET", "/api/devices/discover?subnet=10.9.8.0/24&key=777", {}, admin_).ok());
  // The typed key comes first, then the stored keys of A1 and C3.
  EXPECT_EQ(scans_.at(0).second, (std::vector<std::string>{"777", "111", "333"}));
}

// "<set>" stands for the stored key in a request. These cases check which terminal's key it may
// become, and at which address, by looking at the keys that were really tried.
TEST_F(DevicesRights, TheStoredKeyOfAnAddIsThatTerminalsOwnAtItsOwnAddress) {
  add_device_row("K1", "10.0.0.2", "1111", "a");
  add_device_row("K2", "10.0.0.3", "2222", "b");
  hosts_["10.0.0.3"] = {"K2", "2222"};
  // NEW accepts the same key as K2, so trying K2's stored key at this address would succeed and
  // show up as an added terminal.
  hosts_["10.0.0.30"] = {"NEW", "2222"};
  hosts_["10.0.0.31"] = {"K1", "1111"};

  struct Case {
    const char* what;
    const Headers* headers;
    ordered_json body;
    std::vector<std::string> keys_tried;  // empty: no probe at all
    bool added;
  };
  const Case cases[] = {
      {"the terminal registered at that address", &manager_, {{"ip", "10.0.0.3"}, {"password", "<set>"}}, {"2222"}, true},
      {"an address no terminal is registered at", &manager_, {{"ip", "10.0.0.30"}, {"password", "<set>"}}, {}, false},
      {"an address named with another serial", &manager_,
       {{"serial", "K1"}, {"ip", "10.0.0.31"}, {"password", "<set>"}}, {}, false},
      {"an address named by an administrator", &admin_,
       {{"serial", "K1"}, {"ip", "10.0.0.31"}, {"password", "<set>"}}, {"1111"}, true},
      {"the masked key as comm_key", &manager_, {{"ip", "10.0.0.30"}, {"comm_key", "<set>"}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    probes_.clear();
    Reply r = post("/api/devices", c.body, *c.headers);
    EXPECT_EQ(r.ok(), c.added) << r.body;
    std::vector<std::string> tried;
    // Puts the main key and the candidates of each probe into one list. {"2222"} therefore means
    // that one key was tried once, and an empty list that no key was tried.
    for (const auto& p : probes_) {
      tried.push_back(p.key);
      tried.insert(tried.end(), p.candidates.begin(), p.candidates.end());
    }
    EXPECT_EQ(tried, c.keys_tried);
  }
  // The address comes from the administrator's case; K1 was added at 10.0.0.2.
  EXPECT_EQ(device_row("K1")->get<std::string>("ip"), "10.0.0.31");
  EXPECT_FALSE(device_row("NEW"));

  // The masked key sent back on a key change keeps the stored key.
  ASSERT_TRUE(call("PUT", "/api/devices/K2/password", R"({"password":"<set>"})", manager_).ok());
  EXPECT_EQ(device_row("K2")->get<std::string>("password"), "2222");
}

// Tries to move K2 in four ways as a manager: the address route, an add that names the serial, an
// add by address alone and a batch. All must fail before the permitted moves are made.
TEST_F(DevicesRights, OnlyAnAdministratorMovesATerminalThatHasAKey) {
  add_device_row("K2", "10.0.0.3", "2222", "b");
  add_device_row("OPEN", "10.0.0.4", "", "o");
  hosts_["10.0.0.50"] = {"K2", ""};  // answers as K2 without a key

  Reply r = call("PUT", "/api/devices/K2/ip", R"({"ip":"10.0.0.99"})", manager_);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.error(), kKeyedMove);
  r = post("/api/devices", {{"serial", "K2"}, {"ip", "10.0.0.98"}}, manager_);
  EXPECT_EQ(r.error(), kKeyedMove);
  r = post("/api/devices", {{"ip", "10.0.0.50"}}, manager_);
  EXPECT_EQ(r.error(), kKeyedMove);
  r = post("/api/devices/batch", {{"devices", {{{"ip", "10.0.0.50"}}}}}, manager_);
  // A batch reports the refusal for the single entry, next to its address, and not as the error of
  // the whole reply.
  EXPECT_EQ(r.json["failed"], ordered_json::parse(R"([{"ip":"10.0.0.50","error":")" + kKeyedMove + R"("}])"));
  EXPECT_EQ(device_row("K2")->get<std::string>("ip"), "10.0.0.3");

  // With a key of its own, at the same address, or by an administrator, the move is made.
  EXPECT_TRUE(call("PUT", "/api/devices/K2/ip", R"({"ip":"10.0.0.3"})", manager_).ok());
  // OPEN is stored with an empty key, so the administrator rule does not apply to it.
  EXPECT_TRUE(call("PUT", "/api/devices/OPEN/ip", R"({"ip":"10.0.0.40"})", manager_).ok());
  EXPECT_TRUE(post("/api/devices", {{"serial", "K2"}, {"ip", "10.0.0.97"}, {"password", "5555"}}, manager_).ok());
  // The same address the manager was refused at the start; K2 still has a key, now 5555.
  EXPECT_TRUE(call("PUT", "/api/devices/K2/ip", R"({"ip":"10.0.0.99"})", admin_).ok());
  EXPECT_EQ(device_row("K2")->get<std::string>("ip"), "10.0.0.99");
}

}  // namespace
