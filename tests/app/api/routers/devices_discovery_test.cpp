// Discovery and add with the real scan against fake terminals on port 4370 in this process's
// own loopback /24.
#include "devices_fixture.hpp"

#include "support/test_terminal.hpp"

using nlohmann::ordered_json;
using talvo::test::Reply;
using talvo::test::TestTerminal;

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

TEST_F(DevicesDiscovery, ScanMaskAndAddTheKeyedHit) {
  const auto& block = talvo::test::loopback_block();
  TestTerminal open_term(40, 4370, std::nullopt, "SN-OPEN");
  TestTerminal keyed(41, 4370, 4321, "SN-KEYED");
  TestTerminal refusing(42, 4370, 999, "SN-LOCKED");
  // A registered terminal whose stored key opens the keyed one, and one at the open address.
  add_device_row("OLD", block.host(200), "4321", "a");
  add_device_row("SN-OPEN", block.host(201), "", "b");

  auto hits = [](const Reply& r) {
    std::vector<std::string> out;
    for (const auto& d : r.json["devices"]) {
      out.push_back(d["ip"].get<std::string>() + " " + d["serial"].get<std::string>() + " " +
                    d["password"].get<std::string>() + (d["registered"].get<bool>() ? " R" : ""));
    }
    return out;
  };
  const std::string net = block.network();
  Reply r = call("GET", "/api/devices/discover?subnet=" + net, {}, manager_);
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(hits(r), (std::vector<std::string>{block.host(40) + " SN-OPEN  R", block.host(41) + " SN-KEYED <set>",
                                               block.host(42) + "  "}));
  EXPECT_EQ(r.json["devices"][2]["locked"], true);
  r = call("GET", "/api/devices/discover?subnet=" + net, {}, viewer_);
  EXPECT_EQ(r.json["devices"][1]["password"], "<set>");
  r = call("GET", "/api/devices/discover?subnet=" + net, {}, admin_);
  EXPECT_EQ(r.json["devices"][1]["password"], "4321");

  // The manager sends the hit back as it was shown.
  ordered_json hit = call("GET", "/api/devices/discover?subnet=" + net, {}, manager_).json["devices"][1];
  hit.erase("registered");
  r = post("/api/devices", hit, manager_);
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(device_row("SN-KEYED")->get<std::string>("password"), "4321");
  // And by address alone with the stored key.
  r = post("/api/devices", {{"ip", block.host(41)}, {"password", "<set>"}}, manager_);
  EXPECT_TRUE(r.ok()) << r.body;
  r = post("/api/devices", {{"ip", block.host(42)}, {"password", "<set>"}}, manager_);
  EXPECT_EQ(r.error(), "device unreachable or comm key incorrect");
}
