// Peer claims between two instances on a veth pair: A is this test process, B the server
// binary in a namespace of its own with its own data root and one registered terminal.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "app/api/config.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/terminals/peer_claims.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/schema.hpp"
#include "support/fake_terminal.hpp"
#include "support/netns.hpp"
#include "support/server_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace peer_claims = talvo::app::service::terminals::peer_claims;
namespace config = talvo::app::api::config;
namespace runtime = talvo::app::runtime;
namespace storage = talvo::app::storage;
namespace netns = talvo::test::netns;
using Clock = std::chrono::steady_clock;

// Claim ages are measured against this value, so a test lets a claim expire by adding to it
// instead of waiting.
double fake_now = 2'000'000.0;
constexpr const char* kTerminalIp = "10.99.0.50";

// A missing file reads as empty text, so callers can poll a log that has not been created yet.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls every 50 ms against real time, not fake_now. The final call after the deadline catches a
// condition that became true during the last sleep.
template <class Pred>
bool wait_until(Pred pred, int seconds = 30) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

// Opens, seeds and fills a database by path, so it serves A's database as well as B's, which is
// filled before B's process starts.
void register_terminal(const fs::path& db, const std::string& serial, const std::string& ip) {
    auto conn = storage::connect(db.string());
    storage::seed(conn);
    storage::upsert_device(conn, {{"serial", serial}, {"ip", ip}, {"port", 4370}});
    conn.commit();
}

// The namespaces, A's data root, B's data root with its terminal, and the fake terminal.
class TwoInstances : public ::testing::Test {
protected:
    void SetUp() override {
        // Outside the namespace nothing is set up, and base_ and b_ stay empty for TearDown.
        if (!netns::inside()) return;
        netns::prepare();
        // A at .1, B at .37 and the terminal at .50 share one /24. A sweep of the terminal's
        // network therefore reaches the other instance.
        netns::add_peer_namespace("b", "vA", "10.99.0.1/24", "vB", "10.99.0.37/24");
        // The terminal's address is a second one on A's end of the link, and the fake terminal
        // listens on it from this process.
        netns::ip({"addr", "add", std::string(kTerminalIp) + "/24", "dev", "vA"});
        terminal_ = std::make_unique<talvo::test::FakeTerminal>(
            talvo::test::FakeTerminal::Config{4370, false, 30, kTerminalIp});
        std::random_device rd;
        base_ = fs::temp_directory_path() / ("talvo-claim-ns-" + std::to_string(rd()));
        runtime::Environment env;
        env.programdata = (base_ / "a").string();
        // Must come before the first use of runtime::DB, so that A works on its own root below
        // base_.
        config::load(env);
        {
            auto conn = storage::connect(runtime::DB.string());
            storage::seed(conn);
        }
        // Only B's database gets the terminal. A claim on its address that A reports must
        // therefore come from B.
        register_terminal(base_ / "b" / "Talvicor" / "data" / "app.db", "NS-T1", kTerminalIp);
        peer_claims::_clear_claims();
        // Defaults first, then the test's own values; the other way round the assignment would
        // wipe the clock.
        peer_claims::tuning() = peer_claims::Tuning{};
        peer_claims::tuning().clock = [] { return fake_now; };
        peer_claims::tuning().connect_timeout = 0.1;  // absent hosts on the veth link fail their lookup slowly
    }
    void TearDown() override {
        // B's process object goes before its data root is deleted. The empty check covers a SetUp
        // that returned early.
        b_.reset();
        std::error_code ec;
        if (!base_.empty()) fs::remove_all(base_, ec);
    }
    // Starts B and returns its claim id, read from its start-up line.
    std::string start_b() {
        const fs::path root = base_ / "b";
        b_ = std::make_unique<talvo::test::ServerProcess>(talvo::test::ServerOptions{
            .env = {"PROGRAMDATA=" + root.string(), "LOCALAPPDATA=" + (root / "old").string(), "PORT=18060",
                    "NO_BROWSER=1", "TALVO_SYNC_OFF=1", "TALVO_UPDATE_MANIFEST_URL="},
            .inherit_all = true,
            .netns = "b",
        });
        const fs::path log = root / "Talvicor" / "data" / "app.log";
        std::smatch m;
        const std::regex line(R"(LAN CLAIMS: listener :45900 started \(talvo ([0-9a-f]{10})\))");
        // The match refers into this string, so it lives outside the lambda and is replaced only
        // right before a new search.
        std::string text;
        EXPECT_TRUE(wait_until([&] {
            text = read_file(log);
            return std::regex_search(text, m, line);
        })) << "B did not start:\n" << read_file(root / "Talvicor" / "morvanta-talvo.log") << text;
        // Empty when the line never appeared; callers check for a length of 10.
        return m.size() > 1 ? m[1].str() : std::string();
    }
    std::size_t warnings_in_a(const std::string& what) {
        const std::string log = read_file(runtime::LOG_FILE);
        std::size_t n = 0;
        for (auto p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
        return n;
    }

    fs::path base_;
    std::unique_ptr<talvo::test::FakeTerminal> terminal_;
    std::unique_ptr<talvo::test::ServerProcess> b_;
};

TEST_F(TwoInstances, EachLearnsTheOthersTerminals) {
    TALVO_IN_NETNS();
    peer_claims::Control ctl;
    // Set before the thread starts. The short timeout lets the listener notice the stop request
    // soon, so the join is quick.
    peer_claims::tuning().accept_timeout = 0.05;
    std::thread listener([&] { peer_claims::_serve(ctl); });

    const std::string b_id = start_b();
    ASSERT_EQ(b_id.size(), 10u);
    EXPECT_NE(b_id, peer_claims::TALVO_ID);
    // B's announcer reaches A's listener.
    EXPECT_TRUE(wait_until([&] { return peer_claims::_lookup(kTerminalIp) == b_id; }));

    // A's query asks B itself.
    peer_claims::_clear_claims();
    // The table was just emptied, so this cannot be answered from the claim learned above unless B
    // supplies it again.
    EXPECT_EQ(peer_claims::claimed_by(kTerminalIp), b_id);
    // An address in the same network that B does not list stays unclaimed.
    EXPECT_EQ(peer_claims::claimed_by("10.99.0.51"), std::nullopt);

    // B gone: its claim holds until it is older than the TTL.
    b_->stop(std::chrono::seconds(5));
    // The fake clock has not moved since the claim was learned, so the stored entry is still fresh
    // although nobody answers any more.
    EXPECT_EQ(peer_claims::claimed_by(kTerminalIp), b_id);
    // One second past the limit for an entry stored at the present fake time.
    fake_now += peer_claims::TTL + 1;
    EXPECT_EQ(peer_claims::claimed_by(kTerminalIp), std::nullopt);

    ctl.request_stop();
    listener.join();
}

TEST_F(TwoInstances, PortTakenLeavesQueriesAndAnnouncer) {
    TALVO_IN_NETNS();
    // This bare socket occupies the claims port on all of A's addresses for the whole test, and
    // nobody ever accepts on it.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(peer_claims::PORT);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);

    peer_claims::Control ctl;
    // Can be called on this thread only because the failing bind makes it return; a working
    // listener would block here.
    peer_claims::_serve(ctl);  // cannot bind: warns and returns
    EXPECT_EQ(warnings_in_a("LAN CLAIMS: listener unavailable (Address already in use) — claims degraded"), 1u);

    const std::string b_id = start_b();
    // The kernel completes connections to the listening socket, but no reply follows. Such an
    // exchange ends only at this deadline.
    peer_claims::tuning().exchange_deadline = 0.3;  // our own address holds the port without answering
    EXPECT_EQ(peer_claims::claimed_by(kTerminalIp), b_id);

    // A's announcer still sweeps its terminals' network and learns B's claims.
    register_terminal(runtime::DB, "A-T1", "10.99.0.60");
    peer_claims::_clear_claims();
    std::thread announcer([&] { peer_claims::_announce_loop(ctl); });
    EXPECT_TRUE(wait_until([&] { return peer_claims::_lookup(kTerminalIp) == b_id; }));
    // Ends the loop so that the join can return.
    ctl.request_stop();
    announcer.join();
    ::close(taken);
}

}  // namespace
