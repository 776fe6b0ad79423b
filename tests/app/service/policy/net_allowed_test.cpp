#include "app/service/policy/network.hpp"

#include "app/api/access_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace policy = talvo::app::service::policy;
namespace st = talvo::app::storage;

TEST(NetAllowed, DecisionTable) {
  const std::string allow = " 192.168.1.0/24 , 10.0.0.5 ";
  struct Case {
    const char* host;
    std::optional<std::string> access;     // net_access; none: unset
    std::optional<std::string> allowlist;  // net_allowlist; none: unset
    bool expected;
  };
  const std::vector<Case> cases = {
      // local names always pass; an unknown peer is an outside one
      {"", std::nullopt, std::nullopt, false},
      {"", "lan", "127.0.0.1", false},
      {"127.0.0.1", std::nullopt, std::nullopt, true},
      {"::1", "off", std::nullopt, true},
      {"localhost", std::nullopt, std::nullopt, true},
      {"127.0.0.2", std::nullopt, std::nullopt, false},
      // anything but exactly "lan" keeps the server local
      {"192.168.1.7", std::nullopt, std::nullopt, false},
      {"192.168.1.7", "", std::nullopt, false},
      {"192.168.1.7", "LAN", std::nullopt, false},
      {"192.168.1.7", "lan ", std::nullopt, false},
      // lan without entries admits everyone, even a name
      {"192.168.1.7", "lan", std::nullopt, true},
      {"192.168.1.7", "lan", "", true},
      {"192.168.1.7", "lan", " , ,, ", true},
      {"printer.local", "lan", "", true},
      // entries
      {"192.168.1.77", "lan", allow, true},
      {"10.0.0.5", "lan", allow, true},
      {"10.0.0.6", "lan", allow, false},
      {"192.168.2.1", "lan", allow, false},
      {"printer.local", "lan", allow, false},
      {"192.168.1.200", "lan", "192.168.1.10/24", true},
      {"192.168.1.200", "lan", "192.168.1.0/255.255.255.0", true},
      {"192.168.1.200", "lan", "192.168.1.0/0.0.0.255", true},
      {"192.168.2.200", "lan", "192.168.1.0/255.255.255.0", false},
      {"192.168.1.200", "lan", "192.168.1.0/255.0.255.0", false},  // neither mask: skipped
      {"8.8.8.8", "lan", "0.0.0.0/0", true},
      {"192.168.1.5", "lan", "host.example, 192.168.1.0/33, 192.168.1.0/", false},
      {"192.168.1.5", "lan", "host.example, 192.168.1.5", true},  // bad entry skipped, next one holds
      {"192.168.1.5", "lan", "192.168.01.5", false},             // leading zeros: not an address
      {"192.168.1.5", "lan", "192.168.1.5/24/8", false},
      // families never mix
      {"::ffff:192.168.1.5", "lan", "192.168.1.0/24", false},
      {"192.168.1.5", "lan", "::/0", false},
      {"fd00::12", "lan", "fd00::/64", true},
      {"fd00:1::12", "lan", "fd00::/64", false},
      {"fe80::1%eth0", "lan", "fe80::/10", true},
      // an office network of 10.0.0.0/24 written in each form, and clients of every kind
      {"10.0.0.5", "lan", "10.0.0.0/24", true},
      {"10.0.0.5", "lan", "10.0.0.0/255.255.255.0", true},
      {"10.0.0.5", "lan", "10.0.0.5", true},
      {"10.0.0.5", "lan", "office-pc", false},
      {"10.0.0.5", "lan", "fd00::/8", false},
      {"10.0.0.5", "LAN", "", false},
      {"::ffff:10.0.0.5", "lan", "10.0.0.0/24", false},
      {"::ffff:10.0.0.5", "lan", "::ffff:10.0.0.0/120", true},
      {"abc", "lan", "10.0.0.0/24", false},
      {"abc", "lan", " , ", true},
      {"fe80::1%eth0", "lan", "10.0.0.5", false},
      {"::1", "lan", "10.0.0.0/24", true},
      {"127.0.0.2", "lan", "127.0.0.0/8", true},
      {"127.0.0.2", "lan ", "127.0.0.0/8", false},
  };
  for (const auto& c : cases) {
    st::Settings s;
    if (c.access) s["net_access"] = *c.access;
    if (c.allowlist) s["net_allowlist"] = *c.allowlist;
    EXPECT_EQ(policy::net_allowed(c.host, s), c.expected)
        << c.host << " access=" << c.access.value_or("<unset>") << " list=" << c.allowlist.value_or("<unset>");
  }
}

class NetAllowedFromDatabase : public talvo::test::SeededDatabase {};

TEST_F(NetAllowedFromDatabase, ReadsSettingsAtEachCallAndLocalNeedsNoRead) {
  EXPECT_FALSE(policy::net_allowed("192.168.1.5"));
  {
    auto c = open();
    st::set_setting(c, "net_access", "lan");
    st::set_setting(c, "net_allowlist", "192.168.1.0/24");
  }
  EXPECT_TRUE(policy::net_allowed("192.168.1.5"));
  EXPECT_FALSE(policy::net_allowed("192.168.3.5"));

  break_database();
  EXPECT_TRUE(policy::net_allowed("127.0.0.1"));
  EXPECT_ANY_THROW(policy::net_allowed(""));
  EXPECT_ANY_THROW(policy::net_allowed("192.168.1.5"));  // the failure reaches the caller
  restore_database();
}

// The settings are kept in memory, yet every write is seen by the next call: a write
// with plain SQL on any thread's connection, and a database file put in place by a restore.
TEST_F(NetAllowedFromDatabase, SeesEveryWriteAndARestoredFileAtTheNextCall) {
  const auto write = [this](const char* sql) {
    std::thread([&] {
      auto c = open();
      c.execute(sql);
      c.commit();
    }).join();
  };
  EXPECT_FALSE(policy::net_allowed("192.168.1.5"));
  write("INSERT OR REPLACE INTO setting (key, value) VALUES ('net_access', 'lan')");
  EXPECT_TRUE(policy::net_allowed("192.168.1.5"));
  write("INSERT OR REPLACE INTO setting (key, value) VALUES ('net_allowlist', '10.0.0.0/8')");
  EXPECT_FALSE(policy::net_allowed("192.168.1.5"));
  write("DELETE FROM setting WHERE key='net_allowlist'");
  EXPECT_TRUE(policy::net_allowed("192.168.1.5"));

  // A restore puts back a file whose network is closed.
  const auto backup = (dir_ / "restore.db").string();
  {
    auto c = st::connect(backup);
    st::seed(c);
  }
  std::filesystem::remove(dir_ / "app.db-wal");
  std::filesystem::remove(dir_ / "app.db-shm");
  std::filesystem::rename(backup, dir_ / "app.db");
  EXPECT_FALSE(policy::net_allowed("192.168.1.5"));
}
