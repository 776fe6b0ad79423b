// Discovery and add with the real scan against fake terminals on port 4370 in this process's
// own loopback /24.
#include "devices_fixture.hpp"

#include "support/test_terminal.hpp"
#include "app/storage/credentials.hpp"

using nlohmann::ordered_json;
using talvo::test::Reply;
using talvo::test::TestTerminal;
using Headers = std::vector<std::pair<std::string, std::string>>;

class DevicesDiscovery : public talvo::test::DevicesApp {
 protected:
  void SetUp() override {
    DevicesApp::SetUp();
    // Real probes and scans; peers stay fakes.
    talvo::app::api::routers::devices::Terminals t;
    t.session_timeout = 1.0;
    talvo::app::api::routers::devices::set_terminals(t);
  }
};

// True when some session the terminal saw authenticated with one of `keys`.
bool authenticated_with_any(const TestTerminal& t, const std::vector<std::uint32_t>& keys) {
  for (const auto& p : t.term.received()) {
    if (p.command != talvo::test::zkwire::kAuth) continue;
    for (auto k : keys) {
      if (p.payload == talvo::test::zkwire::commkey(k, p.session_id)) return true;
    }
  }
  return false;
}

TEST_F(DevicesDiscovery, ScanMaskAndAddTheKeyedHit) {
  const auto& block = talvo::test::loopback_block();
  TestTerminal open_term(40, 4370, std::nullopt, "SN-OPEN");
  TestTerminal keyed(41, 4370, 4321, "SN-KEYED");
  TestTerminal refusing(42, 4370, 999, "SN-LOCKED");
  // A registered terminal whose stored key opens the keyed one, and one at the open address.
  add_device_row("OLD", block.host(200), "4321", "a");
  add_device_row("SN-OPEN", block.host(201), "", "b");
  SeededDatabase::add_operator("smgr", "manager");
  {
    auto c = open();
    talvo::app::storage::set_operator_dept_ids(c, "smgr", std::vector<std::int64_t>{});
  }
  const Headers scoped = {{"x-admin-token", session("smgr")}};

  auto hits = [](const Reply& r) {
    std::vector<std::string> out;
    for (const auto& d : r.json["devices"]) {
      out.push_back(d["ip"].get<std::string>() + " " + d["serial"].get<std::string>() + " " +
                    d["password"].get<std::string>() + (d["registered"].get<bool>() ? " R" : ""));
    }
    return out;
  };
  const std::string net = block.network();
  // Anyone but an administrator: the stored key never goes to an address of their choice.
  const Headers* const callers[] = {&manager_, &viewer_, &scoped};
  for (const Headers* who : callers) {
    Reply r = call("GET", "/api/devices/discover?subnet=" + net, {}, *who);
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(hits(r), (std::vector<std::string>{block.host(40) + " SN-OPEN  R", block.host(41) + "  ",
                                                 block.host(42) + "  "}));
    EXPECT_EQ(r.json["devices"][1]["locked"], true);
  }
  EXPECT_FALSE(authenticated_with_any(keyed, {4321}));
  EXPECT_FALSE(authenticated_with_any(refusing, {4321}));
  // A key the caller brings is tried.
  Reply r = call("GET", "/api/devices/discover?subnet=" + net + "&key=4321", {}, viewer_);
  EXPECT_EQ(hits(r)[1], block.host(41) + " SN-KEYED 4321");
  keyed.term.clear_received();
  refusing.term.clear_received();

  r = call("GET", "/api/devices/discover?subnet=" + net, {}, admin_);
  EXPECT_EQ(r.json["devices"][1]["password"], "4321");
  EXPECT_TRUE(authenticated_with_any(keyed, {4321}));

  // A manager's add by address with the masked key: no terminal is registered there, so no
  // stored key is sent.
  keyed.term.clear_received();
  r = post("/api/devices", {{"ip", block.host(41)}, {"password", "<set>"}}, manager_);
  EXPECT_EQ(r.error(), "device unreachable or comm key incorrect");
  EXPECT_FALSE(authenticated_with_any(keyed, {4321}));
  // The administrator registers the hit; from then on the terminal's own key opens it.
  ordered_json hit = call("GET", "/api/devices/discover?subnet=" + net, {}, admin_).json["devices"][1];
  hit.erase("registered");
  ASSERT_TRUE(post("/api/devices", hit, admin_).ok());
  EXPECT_EQ(device_row("SN-KEYED")->get<std::string>("password"), "4321");
  r = post("/api/devices", {{"ip", block.host(41)}, {"password", "<set>"}}, manager_);
  EXPECT_TRUE(r.ok()) << r.body;
  r = post("/api/devices", {{"ip", block.host(42)}, {"password", "<set>"}}, manager_);
  EXPECT_EQ(r.error(), "device unreachable or comm key incorrect");
}
