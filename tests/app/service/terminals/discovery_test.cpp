// Terminal discovery against fake terminals in this process's loopback block.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/service/terminals/discovery.hpp"
#include "support/not_a_terminal.hpp"
#include "support/test_terminal.hpp"

namespace {

namespace disc = talvo::app::service::terminals::discovery;
namespace zkwire = talvo::test::zkwire;
namespace zkdev = talvo::test::zkdev;
using talvo::app::service::terminals::CommKey;
using talvo::test::FakeTerminal;
using talvo::test::loopback_block;
using talvo::test::NotATerminal;
using talvo::test::TestTerminal;
using Fault = FakeTerminal::Fault;
using Kind = FakeTerminal::FaultKind;
using json = nlohmann::ordered_json;

constexpr double kTimeout = 0.05;  // the probe's driver gets 0.8 s

// A comm key can be a number or text. These two spell out which is meant, because the tests mix
// both forms of the same key.
CommKey num(std::int64_t v) { return v; }
CommKey txt(const char* v) { return std::string(v); }

// The full answer expected when no key fits. It is compared as a dump of ordered JSON, so the
// order of the keys counts too.
std::string locked(const std::string& ip, int port) {
    return json{{"ip", ip},           {"port", port},          {"serial", ""},
                {"name", "ZK Terminal"}, {"model", "CommKey Required"}, {"firmware", ""},
                {"locked", true},     {"auth_required", true}, {"password", ""}}
        .dump();
}

// The comm keys the terminal was offered, in order.
std::vector<std::uint32_t> keys_offered(FakeTerminal& term) {
    // An offered key arrives scrambled with the session id, so it cannot be read back directly.
    // The loop instead scrambles each key it knows and compares the result with the payload.
    const auto session = term.with_state([](FakeTerminal::State& s) { return s.session_id; });
    std::vector<std::uint32_t> out;
    for (const auto& p : term.received()) {
        if (p.command != zkwire::kAuth) continue;
        std::uint32_t k = 0;
        for (std::uint32_t cand : {0u, 4711u, 99u, 123u})
            if (zkwire::commkey(cand, session) == p.payload) k = cand + 1;
        out.push_back(k ? k - 1 : 0xFFFFFFFFu);
    }
    return out;
}

TEST(Discovery, KeysToTry) {
    // Duplicates are judged by text: number 0 and "0" are one key, but "0042" and 42 are two. The
    // empty candidate is dropped, so the first key and seven candidates leave four keys in their
    // original order.
    const std::vector<disc::CandidateKey> cands = {num(0), txt("0"), std::nullopt, txt("4711"), num(4711), txt("0042"),
                                                   num(42)};
    const auto keys = disc::keys_to_try(num(0), cands);
    std::vector<std::string> texts;
    for (const auto& k : keys) texts.push_back(talvo::app::service::terminals::comm_key_text(k));
    EXPECT_EQ(texts, (std::vector<std::string>{"0", "4711", "0042", "42"}));
    EXPECT_EQ(disc::keys_to_try(txt("5"), {}).size(), 1u);
}

TEST(Discovery, PortTest) {
    TestTerminal t(2);
    EXPECT_TRUE(disc::_port_open(t.ip(), t.port(), 0.5));
    EXPECT_FALSE(disc::_port_open(loopback_block().host(3), t.port(), 0.5));
    // Only a complete dotted IPv4 address is accepted. Host names are not resolved and IPv6 is
    // refused.
    for (const char* bad : {"", "localhost", "::1", "300.1.1.1", "1.2.3"}) EXPECT_FALSE(disc::_port_open(bad, 4370, 0.1));
    // 70000 does not fit in 16 bits. Cut to size it would become port 4464, so it has to be
    // refused, not converted.
    EXPECT_FALSE(disc::_port_open(t.ip(), 70000, 0.1));
}

// One fake terminal serves all the attempts of a test, and its log of received commands shows
// which keys were tried.
class Probe : public ::testing::Test {
protected:
    Probe() : t(2) {}
    // Sets the terminal's key, or none for nullopt, and starts a fresh log. It also clears the
    // faults, so a fault must be added after this call.
    void key(std::optional<std::uint32_t> k) {
        t.term.with_state([&](FakeTerminal::State& s) { s.comm_key = k; });
        t.term.clear_faults();
        t.term.clear_received();
    }
    // Each key is tried in a session of its own, so the number of connects tells how many keys
    // were tried.
    int connects() {
        const auto c = t.term.commands();
        return static_cast<int>(std::count(c.begin(), c.end(), zkwire::kConnect));
    }
    TestTerminal t;
};

TEST_F(Probe, FindsTheKeyThatWorks) {
    // The terminal's key is set per case, and the offered list shows both the order of the
    // attempts and that they stop at the first key accepted. A terminal without a key is never
    // sent one.
    struct Case {
        const char* what;
        std::optional<std::uint32_t> terminal_key;
        CommKey password;
        std::vector<disc::CandidateKey> candidates;
        std::string password_text;       // "" also for key 0
        std::vector<std::uint32_t> offered;  // keys seen in CMD_AUTH
    } cases[] = {
        {"no key on the terminal", std::nullopt, num(0), {}, "", {}},
        {"terminal takes key 0", 0u, num(0), {txt("4711")}, "", {0}},
        {"the only candidate after a refusal", 4711u, num(0), {txt("4711")}, "4711", {0, 4711}},
        {"candidates deduplicated by text", 4711u, num(0),
         {num(0), txt("0"), std::nullopt, txt("99"), num(99), num(4711)}, "4711", {0, 99, 4711}},
        {"first key given as text", 123u, txt("123"), {}, "123", {123}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        key(c.terminal_key);
        const auto info = disc::probe(t.ip(), t.port(), c.password, c.candidates, kTimeout);
        ASSERT_TRUE(info);
        EXPECT_EQ((*info)["serial"], "SN-TEST-1");
        EXPECT_EQ((*info)["password"], c.password_text);
        EXPECT_EQ((*info)["locked"], false);
        EXPECT_FALSE(info->contains("auth_required"));
        EXPECT_EQ((*info)["ip"], t.ip());
        EXPECT_EQ((*info)["port"], t.port());
        // The answer is ordered JSON, so the sequence of its keys is checked along with their
        // presence.
        std::vector<std::string> keys;
        for (auto it = info->begin(); it != info->end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"serial", "name", "model", "firmware", "platform", "mac",
                                                  "fp_version", "network", "ip", "port", "password", "locked"}));
        EXPECT_EQ(keys_offered(t.term), c.offered);
    }
}

TEST_F(Probe, NothingOrALockedStub) {
    // Every key refused: the locked stub, with or without candidates.
    key(5u);
    auto info = disc::probe(t.ip(), t.port(), num(0), {}, kTimeout);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->dump(), locked(t.ip(), t.port()));
    key(5u);
    // Keys 1, 2 and 3 all miss the terminal's key 5. Setting the key again emptied the log, so the
    // three connects counted below belong to this probe alone.
    info = disc::probe(t.ip(), t.port(), num(1), {txt("2"), num(3)}, kTimeout);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->dump(), locked(t.ip(), t.port()));
    EXPECT_EQ(connects(), 3);

    // A key accepted, then the description read fails: none, no further key.
    key(std::nullopt);
    // The terminal accepts the connection but never answers the option read. The single connect
    // shows that key 7 was not tried after that.
    t.term.add_fault(Fault{Kind::Silent, zkdev::kOptionsRrq, 0, -1});
    EXPECT_FALSE(disc::probe(t.ip(), t.port(), num(0), {txt("7")}, kTimeout));
    EXPECT_EQ(connects(), 1);

    // A first attempt refused for another reason: none at once, even though a later key fits.
    key(7u);
    t.term.add_fault(Fault{Kind::Refuse, zkwire::kConnect});
    EXPECT_FALSE(disc::probe(t.ip(), t.port(), num(0), {txt("7")}, kTimeout));
    EXPECT_EQ(connects(), 1);
}

TEST(ProbeNoTerminal, ClosedPortOrSomethingElse) {
    const auto& block = loopback_block();
    const auto start = std::chrono::steady_clock::now();
    // Nothing listens on this address, so the probe has to give up quickly; the two seconds are a
    // generous upper bound.
    EXPECT_FALSE(disc::probe(block.host(9), 4370, num(0), {}, kTimeout));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // One peer answers with bytes that are not the protocol, the other accepts and says nothing.
    // Neither may be reported as a terminal, not even as a locked one.
    for (auto mode : {NotATerminal::Mode::Junk, NotATerminal::Mode::Silent}) {
        NotATerminal other(block.host(10), 0, mode);
        EXPECT_FALSE(disc::probe(block.host(10), other.port(), num(0), {txt("1")}, kTimeout));
        // The probe's port test, then one attempt (the client's own port test and its session):
        // the second key is never tried.
        EXPECT_EQ(other.accepted(), 3);
    }
}

TEST(SubnetHosts, Table) {
    struct Case {
        const char* net;
        std::size_t count;
        const char* first;
        const char* last;
    } cases[] = {
        {"192.168.1.0/24", 254, "192.168.1.1", "192.168.1.254"},
        {"192.168.1.77/24", 254, "192.168.1.1", "192.168.1.254"},  // host bits cleared
        {"192.168.1.0/255.255.255.0", 254, "192.168.1.1", "192.168.1.254"},
        {"192.168.1.0/0.0.0.255", 254, "192.168.1.1", "192.168.1.254"},
        {"10.1.0.0/16", 512, "10.1.0.1", "10.1.2.0"},
        {"0.0.0.0/0", 512, "0.0.0.1", "0.0.2.0"},
        {"10.0.0.8/30", 2, "10.0.0.9", "10.0.0.10"},
        {"10.0.0.8/31", 2, "10.0.0.8", "10.0.0.9"},
        {"10.0.0.9/32", 1, "10.0.0.9", "10.0.0.9"},
        {"10.0.0.9", 1, "10.0.0.9", "10.0.0.9"},
        {"fe80::/64", 0, nullptr, nullptr},
        {"::1", 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.net);
        const auto hosts = disc::subnet_hosts(c.net);
        ASSERT_EQ(hosts.size(), c.count);
        // An empty list has no front or back to read, and those rows hold null pointers.
        if (c.count) {
            EXPECT_EQ(hosts.front(), c.first);
            EXPECT_EQ(hosts.back(), c.last);
        }
    }
    // The explicit lengths keep the zero bytes inside the strings. Passed as C strings, the first
    // two would end early and turn into valid addresses.
    for (std::string bad : {std::string("192.168.1.0\0/24", 15), std::string("10.0.0.1\0", 9), std::string("\xff\xfe")})
        EXPECT_THROW(disc::subnet_hosts(bad), std::invalid_argument);
    // Besides plain junk this covers a short address, an octet with a leading zero, a leading
    // space and a mask with a gap. A malformed IPv6 prefix throws, although a valid one only gives
    // an empty list.
    for (const char* bad : {"", "junk", "192.168.1.0/", "192.168.1.0/33", "192.168.1.0/24/1", "192.168.1/24",
                            "192.168.1.256/24", "192.168.01.0/24", " 192.168.1.0/24", "192.168.1.0/255.0.255.0",
                            "192.168.1.0/-1", "1.2.3.4.5", "fe80::/129", "fe80::/x"}) {
        EXPECT_THROW(disc::subnet_hosts(bad), std::invalid_argument) << bad;
    }
}

TEST(ScanSubnet, FindsTheFakesInHostOrder) {
    const auto& block = loopback_block();
    // The higher address is started first, so the order of the results cannot come from the order
    // of creation. Both use port 4370 because a scan tests one port on all hosts. Key 4242 is not
    // among the candidates, so this terminal must be reported as locked.
    TestTerminal locked_one(9, 4370, 4242u, "SN-NINE");
    TestTerminal open_one(3, 4370, std::nullopt, "SN-THREE");
    // A /28 covers host numbers 1 to 14, which takes in both fakes.
    const auto found = disc::scan_subnet(block.network(0, 28), 4370, {txt("1")}, 32, kTimeout);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]["ip"], block.host(3));
    EXPECT_EQ(found[0]["serial"], "SN-THREE");
    EXPECT_EQ(found[1].dump(), locked(block.host(9), 4370));

    // A scan treats its network text as subnet_hosts does: IPv6 finds nothing, and text that
    // cannot be parsed throws.
    EXPECT_TRUE(disc::scan_subnet("fe80::/120").empty());
    EXPECT_THROW(disc::scan_subnet("nonsense"), std::invalid_argument);
}

}  // namespace
