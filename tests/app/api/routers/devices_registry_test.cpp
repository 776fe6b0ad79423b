// Terminal list, roster, detail, discovery and the add routes, with fake terminal and peer
// access (no packet leaves the process).
#include "devices_fixture.hpp"

#include "app/service/terminals/private_ranges.hpp"

using nlohmann::ordered_json;
using talvo::test::Reply;
namespace nr = talvo::app::service::terminals::private_ranges;

// Covers how terminals get into the registry and how they are shown: address checks, discovery,
// list, roster, and the single and batch add routes. A test seeds rows and the fakes' answers,
// sends a request under one of three roles, and compares the reply with the rows, the sync threads
// and the recorded probes. Two rules run through it: stored keys leave the server masked unless
// the role or the caller's own key allows otherwise, and a refused request leaves no row behind.
class DevicesRegistry : public talvo::test::DevicesApp {};

TEST(NetRange, PrivateAddressesAndNetworks) {
  for (const char* ip : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.10", "169.254.1.1", "127.0.0.1"}) {
    EXPECT_TRUE(nr::is_private_address(ip)) << ip;
  }
  // Only a plain dotted address counts: IPv6 forms, leading zeros, spaces and a prefix all make it
  // not private.
  for (const char* ip : {"8.8.8.8", "172.32.0.1", "100.64.0.1", "192.0.2.1", "0.0.0.0", "", "abc", "::1",
                         "::ffff:10.0.0.1", "010.0.0.1", " 10.0.0.1", "10.0.0.1/24"}) {
    EXPECT_FALSE(nr::is_private_address(ip)) << ip;
  }
  EXPECT_FALSE(nr::parse_network("abc"));
  EXPECT_FALSE(nr::parse_network("10.0.0.0/33"));
  EXPECT_FALSE(nr::parse_network("10.0.0.0/"));
  EXPECT_FALSE(nr::parse_network("10.0.0.0/255.0.255.0"));
  // The view is given all 12 characters, so the reader meets the NUL instead of stopping in front
  // of it.
  EXPECT_FALSE(nr::parse_network(std::string_view("10.0.0.0\0/24", 12)));
  auto n = nr::parse_network("192.168.1.77/24");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, 0xC0A80100u);
  EXPECT_EQ(n->last, 0xC0A801FFu);
  n = nr::parse_network("10.1.2.0/255.255.255.0");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->prefix, 24);
  n = nr::parse_network("fe80::/64");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->ipv6);
  EXPECT_FALSE(nr::is_private_network(*n));
  // A network reaching out of a range is not private.
  EXPECT_FALSE(nr::is_private_network(*nr::parse_network("10.0.0.0/7")));
  EXPECT_TRUE(nr::is_private_network(*nr::parse_network("10.0.0.0/8")));
}

TEST_F(DevicesRegistry, DiscoverySubnetChecks) {
  struct Case {
    std::string subnet;  // "-" : no parameter
    std::string error;   // empty: scanned
  };
  const std::string priv = "subnet must be private (RFC1918) \xE2\x80\x94 refusing to scan public space";
  const std::string large = "subnet scan range too large (maximum /24 allowed)";
  // Being private is checked apart from size: a /16 has 65536 addresses and a /23 has 512, both
  // over the 256 of a /24. IPv6 spellings that wrap an IPv4 address get the private error as well.
  const Case cases[] = {
      {"8.8.8.0/24", priv},          {"100.64.0.0/24", priv},    {"192.0.2.0/24", priv},
      {"::ffff:8.8.8.0/120", priv},  {"fe80::/64", priv},        {"2002:808:800::/120", priv},
      {"64:ff9b::808:800/120", priv}, {"10.0.0.0/16", large},    {"192.168.1.0/23", large},
      {"abc", "invalid subnet"},     {"192.168.1.77/24", ""},    {"169.254.10.0/24", ""},
      {"-", ""},
  };
  for (const auto& c : cases) {
    scans_.clear();
    const std::string q = c.subnet == "-" ? "" : "?subnet=" + c.subnet;
    Reply r = call("GET", "/api/devices/discover" + q, {}, viewer_);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.subnet << r.body;
      ASSERT_EQ(scans_.size(), 1u) << c.subnet;
      EXPECT_EQ(scans_[0].first, c.subnet == "-" ? "192.168.1.0/24" : c.subnet);
      EXPECT_EQ(r.keys(), (std::vector<std::string>{"ok", "scanned", "devices"}));
    } else {
      EXPECT_EQ(r.error(), c.error) << c.subnet;
      EXPECT_TRUE(scans_.empty()) << c.subnet;
    }
  }
}

TEST_F(DevicesRegistry, DiscoverySettingFallbackKeysAndMasking) {
  {
    auto c = open();
    c.execute("INSERT OR REPLACE INTO setting (key, value) VALUES ('scan_subnet', '10.9.8.0/24')");
    c.commit();
  }
  add_device_row("A1", "10.9.8.5", "111", "a");
  add_device_row("B2", "10.9.8.6", "", "b");
  add_device_row("C3", "10.9.8.7", "333", "c");
  // In order: a registered serial at a new address, a locked terminal without a serial at B2's
  // address, a new terminal opened by 777, and a new one that needs no key.
  scan_hits_ = {
      {{"serial", "A1"}, {"ip", "10.9.8.50"}, {"password", "111"}, {"locked", false}},
      {{"serial", ""}, {"ip", "10.9.8.6"}, {"password", ""}, {"locked", true}},
      {{"serial", "NEW"}, {"ip", "10.9.8.9"}, {"password", "777"}, {"locked", false}},
      {{"serial", "N2"}, {"ip", "10.9.8.10"}, {"password", ""}, {"locked", false}},
  };
  // An empty subnet counts as not given, so the setting applies, and the spaces around the key are
  // trimmed.
  Reply r = call("GET", "/api/devices/discover?subnet=&key=%20777%20", {}, manager_);
  ASSERT_TRUE(r.ok()) << r.body;
  ASSERT_EQ(scans_.size(), 1u);
  EXPECT_EQ(scans_[0].first, "10.9.8.0/24");
  // Only an administrator's scan tries the stored keys.
  EXPECT_EQ(scans_[0].second, (std::vector<std::string>{"777"}));
  EXPECT_EQ(r.json["scanned"], 4);
  const auto& d = r.json["devices"];
  // The manager didn't send 111, so it is masked; 777 further down was the manager's own and is
  // shown.
  EXPECT_EQ(d[0]["password"], "<set>");
  EXPECT_EQ(d[0]["registered"], true);
  EXPECT_EQ(d[1]["registered"], true);  // locked stub at a registered address
  EXPECT_EQ(d[2]["password"], "777");   // the key the caller sent
  EXPECT_EQ(d[2]["registered"], false);
  EXPECT_EQ(d[3]["password"], "");
  // registered is the last key added to each hit.
  EXPECT_EQ(d[0].back(), true);

  // A key of spaces only is no key, so there are no candidates, and with nothing sent both found
  // keys are masked.
  r = call("GET", "/api/devices/discover?key=%20%20", {}, viewer_);
  EXPECT_EQ(scans_.back().second, (std::vector<std::string>{}));
  EXPECT_EQ(r.json["devices"][0]["password"], "<set>");
  EXPECT_EQ(r.json["devices"][2]["password"], "<set>");
  r = call("GET", "/api/devices/discover?key=%20777%20", {}, admin_);
  // The caller's key goes first and the stored ones follow; B2 has none and adds no empty
  // candidate.
  EXPECT_EQ(scans_.back().second, (std::vector<std::string>{"777", "111", "333"}));
  EXPECT_EQ(r.json["devices"][0]["password"], "111");
  EXPECT_EQ(r.json["devices"][2]["password"], "777");

  scan_hits_.clear();
  r = call("GET", "/api/devices/discover", {}, admin_);
  EXPECT_EQ(r.body, R"({"ok":true,"scanned":0,"devices":[]})");
}

TEST_F(DevicesRegistry, DiscoverRouteIsNotShadowedByASerial) {
  // A terminal whose serial equals the fixed path must not catch the discovery request.
  add_device_row("discover", "10.0.0.5");
  Reply r = call("GET", "/api/devices/discover?subnet=10.0.0.0/24", {}, viewer_);
  EXPECT_EQ(r.json["scanned"], 0) << r.body;
  // A longer name must still go to the serial route, so the fixed path matches whole segments
  // only.
  r = call("GET", "/api/devices/discoverx", {}, viewer_);
  EXPECT_EQ(r.error(), "unknown device");
}

TEST_F(DevicesRegistry, ListDetailAndRoster) {
  add_device_row("S1", "10.0.0.1", "99", "Front");
  add_device_row("S2", "10.0.0.2", "", "Back");
  {
    auto c = open();
    // A blank device_serial and a NULL one differ. Ann's blank puts her on every terminal's
    // roster, while Di's NULL puts her only where device_user lists her. Zed is known to the
    // terminal alone and has no user row.
    c.exec_script(
        "INSERT INTO department (id, name) VALUES (50, 'Ops'), (51, 'Lab');"
        "INSERT INTO user (pin, name, enroll_status, device_serial, dept_id) VALUES "
        "('1', 'Ann', 'enrolled', '', 50), ('2', 'Bob', 'pending', 'S1', 51), ('3', 'Cy', 'enrolled', 'S2', 50),"
        "('4', 'Di', 'enrolled', NULL, 51);"
        "INSERT INTO device_user (device_serial, pin, name, is_admin) VALUES "
        "('S1', '1', 'Ann', 0), ('S1', '4', 'Di', 0), ('S1', '9', 'Zed', 1);"
        "INSERT INTO attendance (device_serial, pin, timestamp) VALUES ('S1', '1', '2024-01-01 08:00:00');");
  }
  Reply r = call("GET", "/api/devices", {}, viewer_);
  ASSERT_EQ(r.json.size(), 2u) << r.body;
  EXPECT_EQ(r.json[0]["serial"], "S2");  // by name
  EXPECT_EQ(r.json[0]["password"], "");
  EXPECT_EQ(r.json[1]["password"], "<set>");
  EXPECT_EQ(r.json[1]["user_count"], 2);
  EXPECT_EQ(r.json[1]["att_count"], 1);

  r = call("GET", "/api/devices/S1", {}, viewer_);
  EXPECT_EQ(r.json["password"], "<set>");
  EXPECT_EQ(r.json["name"], "Front");
  EXPECT_EQ(call("GET", "/api/devices/s1", {}, viewer_).error(), "unknown device");

  auto pins = [](const Reply& reply) {
    std::vector<std::string> out;
    for (const auto& u : reply.json["users"]) out.push_back(u["pin"]);
    return out;
  };
  r = call("GET", "/api/devices/S1/users", {}, viewer_);
  // Ann by her blank serial, Bob by being assigned to S1, Di and Zed because the terminal holds
  // them; Cy belongs to S2.
  EXPECT_EQ(pins(r), (std::vector<std::string>{"1", "2", "4", "9"}));
  // Id 0 marks a person who exists only on the terminal.
  EXPECT_EQ(r.json["users"][3]["id"], 0);
  EXPECT_EQ(r.json["users"][3]["enroll_status"], "synced");
  EXPECT_EQ(r.json["users"][3]["privilege"], 1);
  // An unknown serial isn't refused here: the roster is just Ann, who belongs to every terminal.
  EXPECT_EQ(pins(call("GET", "/api/devices/NOPE/users", {}, viewer_)), (std::vector<std::string>{"1"}));

  // A manager limited to one department sees only its people.
  {
    auto c = open();
    talvo::app::storage::set_operator_dept_ids(c, "mgr", std::vector<std::int64_t>{51});
  }
  // Department 51 holds Bob and Di. Ann is in 50, and Zed has no user row and so no department.
  EXPECT_EQ(pins(call("GET", "/api/devices/S1/users", {}, manager_)), (std::vector<std::string>{"2", "4"}));
}

TEST_F(DevicesRegistry, AddSingle) {
  hosts_["10.0.0.7"] = {"SN7", ""};
  hosts_["10.0.0.8"] = {"SN8", "4242"};
  claims_["10.0.0.9"] = "abc123";

  // Probed: the terminal's own description is stored, with the key that opened it.
  Reply r = post("/api/devices?site_id=1", {{"ip", "10.0.0.8"}, {"comm_key", 4242}, {"name", "ignored"}}, manager_);
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(r.json["serial"], "SN8");
  auto row = device_row("SN8");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::string>("name"), "Gate");
  EXPECT_EQ(row->get<std::string>("password"), "4242");
  EXPECT_EQ(threads_for("SN8"), 1);
  // One successful add wakes the peer side once.
  EXPECT_EQ(kicks_, 1);
  EXPECT_EQ(claim_asks_, (std::vector<std::string>{"10.0.0.8"}));

  // Re-adding keeps one thread and the stored name.
  r = post("/api/devices", {{"ip", "10.0.0.8"}, {"password", "4242"}}, manager_);
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(threads_for("SN8"), 1);

  struct Refusal {
    ordered_json body;
    std::string error;
  };
  const Refusal refusals[] = {
      {{{"ip", "10.0.0.9"}}, "already managed by talvo abc123 on this network"},
      {{{"ip", "10.0.0.8"}, {"password", "1"}}, "device unreachable or comm key incorrect"},
      {{{"ip", "10.0.0.99"}}, "device unreachable or comm key incorrect"},
      {{{"ip", "10.0.0.7"}, {"port", 70000}}, "device unreachable or comm key incorrect"},
      {{{"ip", "10.0.0.7"}, {"port", -1}}, "device unreachable or comm key incorrect"},
      {{{"serial", "X1"}}, "IP address required"},
  };
  for (const auto& c : refusals) {
    probes_.clear();
    r = post("/api/devices", c.body, manager_);
    EXPECT_EQ(r.error(), c.error) << c.body.dump();
    if (c.error.rfind("already", 0) == 0) {
      // The claim is looked up first, and a terminal run by a peer is never contacted.
      EXPECT_TRUE(probes_.empty());
    }
  }
  // A serial without an address must not leave a row.
  EXPECT_FALSE(device_row("X1"));

  // A public address is probed but no peer is asked about it.
  claim_asks_.clear();
  hosts_["8.8.8.8"] = {"PUB", ""};
  r = post("/api/devices", {{"ip", "8.8.8.8"}}, manager_);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(claim_asks_.empty());

  // A complete description is stored without a probe; comm_key is not read then.
  probes_.clear();
  // Serial, address and name together are enough to skip the probe. The key "55" doesn't reach the
  // row, which the NULL password below confirms.
  r = post("/api/devices?site_id=1",
           {{"serial", "D9"}, {"ip", "10.0.0.20"}, {"name", "  Door  "}, {"comm_key", "55"}, {"mac", "m"}}, manager_);
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_TRUE(probes_.empty());
  row = device_row("D9");
  EXPECT_EQ(row->get<std::string>("name"), "Door");
  EXPECT_TRUE(row->is_null("password"));
  EXPECT_EQ(threads_for("D9"), 1);

  // A site_id that isn't a number fails before the body is acted on.
  EXPECT_EQ(post("/api/devices?site_id=x", {{"ip", "10.0.0.7"}}, manager_).status, 422);
  EXPECT_EQ(post("/api/devices", {{"ip", "10.0.0.7"}}, viewer_).status, 403);
}

TEST_F(DevicesRegistry, AddWithTheStoredKey) {
  add_device_row("K1", "10.0.0.2", "1111", "a");
  add_device_row("K2", "10.0.0.3", "2222", "b");
  // A terminal at a registered address, sent back with its masked key: that terminal's key alone.
  hosts_["10.0.0.3"] = {"K2", "2222"};
  // The mask stands for the key of the row at this address, so 2222 is put in its place before the
  // probe.
  Reply r = post("/api/devices", {{"ip", "10.0.0.3"}, {"password", "<set>"}}, manager_);
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(probes_.back().key, "2222");
  // No candidates: the keys of other registered terminals aren't tried on this one.
  EXPECT_EQ(probes_.back().candidates, (std::vector<std::string>{}));
  EXPECT_EQ(device_row("K2")->get<std::string>("password"), "2222");

  // A discovery hit of a registered serial at its own address.
  hosts_["10.0.0.2"] = {"K1", "1111"};
  r = post("/api/devices", {{"serial", "K1"}, {"ip", "10.0.0.2"}, {"password", "<set>"}, {"name", "Hit"}}, manager_);
  ASSERT_TRUE(r.ok()) << r.body;
  // Storing the mask as it came would have overwritten the real key.
  EXPECT_EQ(device_row("K1")->get<std::string>("password"), "1111");

  hosts_["10.0.0.32"] = {"OTHER", "9999"};
  r = post("/api/devices", {{"ip", "10.0.0.32"}, {"comm_key", "<set>"}}, manager_);
  EXPECT_EQ(r.error(), "device unreachable or comm key incorrect");
  EXPECT_FALSE(device_row("OTHER"));
}

TEST_F(DevicesRegistry, AddBatch) {
  hosts_["10.0.0.7"] = {"SN7", "4242"};
  hosts_["10.0.0.8"] = {"SN8", "4242"};
  claims_["10.0.0.9"] = "peer1";
  // The shared key serves entries that bring none of their own. comm_key wins over password here:
  // both terminals open only with 4242.
  Reply r = post("/api/devices/batch",
                 {{"devices",
                   {{{"ip", "10.0.0.7"}},
                    {{"ip", "10.0.0.9"}},
                    {{"name", "no address"}},
                    {{"ip", "10.0.0.8"}},
                    {{"ip", "10.0.0.99"}, {"password", "4242"}},
                    {{"ip", "10.0.0.8"}, {"port", 0}}}},
                  {"comm_key", "4242"},
                  {"password", "other"}},
                 manager_);
  ASSERT_TRUE(r.ok()) << r.body;
  // The entry without an address is skipped and shows up in neither list.
  EXPECT_EQ(r.json["added"], ordered_json({"SN7", "SN8"}));
  // Failures keep the order of the request. The last one is a terminal that was just added,
  // refused for port 0, which the fake probe itself would have let through.
  EXPECT_EQ(r.json["failed"].dump(),
            R"([{"ip":"10.0.0.9","error":"already managed by talvo peer1 on this network"},)"
            R"({"ip":"10.0.0.99","error":"unreachable or comm key incorrect"},)"
            R"({"ip":"10.0.0.8","error":"unreachable or comm key incorrect"}])");
  // One kick for the whole batch, although two terminals were added.
  EXPECT_EQ(kicks_, 1);
  EXPECT_EQ(threads_for("SN7"), 1);

  r = post("/api/devices/batch", {{"devices", {{{"ip", "10.0.0.99"}}}}}, manager_);
  // The count is unchanged, since a batch that adds nothing doesn't kick.
  EXPECT_EQ(kicks_, 1);
  EXPECT_EQ(post("/api/devices/batch", {{"devices", "10.0.0.7"}}, manager_).status, 422);
  // One entry of the wrong type refuses the whole batch, including the valid entry before it.
  EXPECT_EQ(post("/api/devices/batch", {{"devices", {{{"ip", "10.0.0.7"}}, "10.0.0.8"}}}, manager_).status, 422);
  // A body without devices is an empty batch, not an error.
  EXPECT_TRUE(post("/api/devices/batch", ordered_json::object(), manager_).json["added"].empty());
}
