/*
 * Checks how ssrf_guard judges a receiver URL, and that its approval decides where later requests
 * go. The table tests run through verdict, which gives the guard a fixed name table and reduces
 * its answer to one string, so they need no name server. They cover the form of the URL, then its
 * addresses per mode, then the limit on plain HTTP, and the expected messages also pin which check
 * speaks first. The last two tests look at the approved target itself and at an Opener built from
 * it, which sends real requests to loopback receivers.
 */
#include "app/service/cloud/guard.hpp"
#include "app/service/cloud/opener.hpp"
#include "support/fake_receiver.hpp"
#include "support/loopback.hpp"

#include <gtest/gtest.h>

#include <map>

namespace cloud = talvo::app::service::cloud;
using talvo::test::FakeReceiver;
using talvo::test::loopback_block;

namespace {

// Names of the test world and the addresses they stand for; other names do not resolve.
std::optional<std::vector<std::string>> stub_resolve(const std::string& host) {
  // An empty list and a missing name are different answers here: empty.example resolves to no
  // address, while a name outside the table gives nullopt. The guard has to report both as a
  // failed resolution.
  static const std::map<std::string, std::vector<std::string>> names = {
      {"public.example", {"93.184.216.34"}},
      {"lan.example", {"10.1.2.3", "192.168.7.7"}},
      {"mixed.example", {"93.184.216.34", "10.0.0.8"}},
      {"v6.example", {"2606:2800:220:1:248:1893:25c8:1946"}},
      {"local.example", {"127.0.0.1", "::1"}},
      {"garbage.example", {"not-an-address"}},
      {"empty.example", {}},
  };
  auto it = names.find(host);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// Gives "A" for an approval and the guard's message for a refusal, so a table row can state either
// outcome as one string.
std::string verdict(const std::string& url, const std::string& mode) {
  const auto v = cloud::ssrf_guard(url, mode, stub_resolve);
  return v.allowed ? "A" : v.message;
}

}  // namespace

TEST(OutboundGuard, UrlForms) {
  const std::string scheme = "URL must be http or https", creds = "URL must not contain credentials",
                    invalid = "invalid URL";
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://127.0.0.1/", scheme},
      {"127.0.0.1:8080", scheme},
      {"example", scheme},
      {"", scheme},
      {"HTTPS://127.0.0.1", "A"},
      {"Http://127.0.0.1:9/x?y#z", "A"},
      {"http://user:pw@127.0.0.1", creds},
      {"http://user@127.0.0.1", creds},
      {"http://:pw@127.0.0.1", creds},
      {"http://@127.0.0.1", "A"},
      {"http://", invalid},
      {"http://:8080", invalid},
      {"http:relative/path", invalid},
      {"http://[::1", invalid},
      {"http://::1]/", invalid},
      {"http://[127.0.0.1]/", invalid},
      {"http://[zz::1]/", invalid},
      {"http://exa mple/", invalid},
      {"http://127.0.0.1:99999999/", invalid},
      {"http://nowhere.example", "DNS resolution failed"},
      {"http://empty.example", "DNS resolution failed"},
      {"http://garbage.example", "URL resolved to disallowed address"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(verdict(url, ""), want);
  }
}

TEST(OutboundGuard, AddressesByMode) {
  // Hosts with their verdict in LAN mode and in default mode.
  struct Case {
    std::string host;
    bool lan, def;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},         {"127.9.9.9", true, true},          {"[::1]", true, true},
      {"0.0.0.0", false, false},         {"[::]", false, false},             {"224.0.0.1", false, false},
      {"239.255.255.250", false, false}, {"[ff02::1]", false, false},        {"10.0.0.5", true, false},
      {"172.16.4.4", true, false},       {"192.168.1.1", true, false},       {"100.64.1.1", true, false},
      {"169.254.169.254", true, false},  {"192.0.2.10", true, false},        {"198.51.100.7", true, false},
      {"203.0.113.9", true, false},      {"198.18.0.1", true, false},        {"240.0.0.1", true, false},
      {"255.255.255.255", true, false},  {"0.1.2.3", true, false},           {"192.0.0.8", true, false},
      {"192.0.0.9", false, true},        {"192.0.0.10", false, true},        {"192.0.0.171", true, false},
      {"11.22.33.44", false, true},      {"8.8.8.8", false, true},           {"[::ffff:10.0.0.1]", true, false},
      {"[::ffff:8.8.8.8]", false, true}, {"[::ffff:127.0.0.1]", true, true}, {"[::ffff:0.0.0.0]", false, false},
      {"[fe80::1]", true, false},        {"[fd00::1]", true, false},         {"[2001:db8::1]", true, false},
      {"[2002::1]", true, false},         {"[64:ff9b:1::1]", true, false},    {"[100::1]", true, false},
      {"[2001:2::1]", true, false},       {"[3fff::1]", true, false},         {"[2001:1::1]", false, true},
      {"[2001:3::1]", false, true},       {"[2001:20::1]", false, true},      {"[64:ff9b::808:808]", false, false},
      {"[::2]", false, false},            {"[2606:4700::1]", false, true},    {"[fec0::1]", false, true},
      {"public.example", false, true},    {"lan.example", true, false},       {"mixed.example", false, false},
      {"v6.example", false, true},        {"local.example", true, true},
  };
  const std::string refused = "URL resolved to disallowed address";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // HTTPS keeps the plain-HTTP rule out of the way, so the verdict depends on the address alone.
    // IPv6 hosts carry their brackets in the table, which lets the port follow directly.
    const std::string url = "https://" + c.host + ":8443/base";
    EXPECT_EQ(verdict(url, "lan"), c.lan ? "A" : refused);
    // Only the exact text "lan" selects LAN mode. Other case, extra spaces or an unknown word must
    // give the default verdicts, so a mistyped mode does not open the local network.
    for (const char* mode : {"", "LAN", " lan", "lan ", "local", "allowlist"}) {
      SCOPED_TRACE(mode);
      EXPECT_EQ(verdict(url, mode), c.def ? "A" : refused);
    }
  }
}

// Plain HTTP carries the token in the clear: it goes only to a receiver on this machine.
TEST(OutboundGuard, PlainHttpOnlyToThisMachine) {
  const std::string https_required = "HTTPS is required for a receiver that is not on this machine";
  struct Case {
    std::string url;
    std::string lan, def;  // the verdict in LAN mode and in default mode
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "A", "A"},
      {"http://127.9.9.9", "A", "A"},
      {"http://[::1]/", "A", "A"},
      {"http://[::ffff:127.0.0.1]/", "A", "A"},
      {"http://local.example", "A", "A"},
      {"http://10.0.0.5", https_required, "URL resolved to disallowed address"},
      {"http://lan.example", https_required, "URL resolved to disallowed address"},
      {"http://8.8.8.8", "URL resolved to disallowed address", https_required},
      {"http://public.example", "URL resolved to disallowed address", https_required},
      {"https://10.0.0.5", "A", "URL resolved to disallowed address"},
      {"https://public.example", "URL resolved to disallowed address", "A"},
      {"HTTPS://lan.example", "A", "URL resolved to disallowed address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(verdict(c.url, "lan"), c.lan);
    EXPECT_EQ(verdict(c.url, ""), c.def);
  }
}

TEST(OutboundGuard, ApprovalCarriesHostPortAndAddresses) {
  // The stub knows the name in lower case only, so this approval also shows that the host is
  // lowered before it is resolved. Port 443 comes from the scheme, and both addresses are kept in
  // the resolver's order.
  auto v = cloud::ssrf_guard("https://Local.Example/receiver", "", stub_resolve);
  ASSERT_TRUE(v.allowed);
  EXPECT_EQ(v.target.host, "local.example");
  EXPECT_EQ(v.target.port, 443);
  EXPECT_EQ(v.target.addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
  // The stub has no entry for this literal, so approval cannot depend on the resolver. The address
  // comes back in lower case and without its brackets.
  v = cloud::ssrf_guard("http://[::FFFF:127.0.0.1]:81", "", stub_resolve);
  ASSERT_TRUE(v.allowed);
  EXPECT_EQ(v.target.port, 81);
  EXPECT_EQ(v.target.addresses, (std::vector<std::string>{"::ffff:127.0.0.1"}));
}

// The name is resolved once, by the guard: a resolver that answers differently later (a
// rebinding name server) never decides where the request goes.
TEST(OutboundGuard, TheRequestGoesOnlyWhereTheGuardLooked) {
  FakeReceiver approved(loopback_block().host(10));
  FakeReceiver later(loopback_block().host(11));
  // Counts resolver calls and also selects the answer, so it must outlive the lambda that captures
  // it by reference.
  int calls = 0;
  cloud::Resolver rebinding = [&](const std::string& host) -> std::optional<std::vector<std::string>> {
    if (host != "receiver.test") return std::nullopt;
    // The first call names the approved receiver and later calls the other one, so a second lookup
    // would show both in the count and in the address returned.
    return std::vector<std::string>{++calls == 1 ? approved.host() : later.host()};
  };
  const std::string base = "http://receiver.test:" + std::to_string(approved.port());
  auto v = cloud::ssrf_guard(base, "", rebinding);
  ASSERT_TRUE(v.allowed) << v.message;
  // The opener gets the approved target and not the resolver. The addresses stored there are what
  // lets it reach receiver.test.
  cloud::Opener opener(v.target);
  for (int i = 0; i < 3; ++i) {
    auto res = opener.request("GET", base + "/health", {}, nullptr, std::chrono::seconds(5));
    EXPECT_EQ(res.status, 200);
  }
  // Still one after the guard and three requests: repeated requests reuse the stored addresses
  // instead of asking again.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(approved.requests().size(), 3u);
  EXPECT_TRUE(later.requests().empty());

  // A URL whose host is not the approved one cannot lead anywhere else either.
  const std::string elsewhere = later.url() + "/health";
  // A normal return is a failure here, whatever the status. The opener has to throw a NetworkError
  // of kind "blocked", and the receiver's empty request list confirms that nothing was delivered
  // before the throw.
  try {
    opener.request("GET", elsewhere, {}, nullptr, std::chrono::seconds(5));
    ADD_FAILURE() << "the request reached " << elsewhere;
  } catch (const cloud::NetworkError& e) {
    EXPECT_EQ(e.kind(), "blocked");
  }
  EXPECT_TRUE(later.requests().empty());
}
