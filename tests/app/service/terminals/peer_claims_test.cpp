// Peer claims over loopback: the table, message bytes, read limits, listener, queries and
// the announcer, with the test as the peer.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/api/config.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/terminals/peer_claims.hpp"
#include "app/storage/schema.hpp"
#include "support/loopback.hpp"

namespace {

namespace fs = std::filesystem;
namespace peer_claims = talvo::app::service::terminals::peer_claims;
namespace config = talvo::app::api::config;
namespace runtime = talvo::app::runtime;
namespace storage = talvo::app::storage;
using talvo::test::loopback_block;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Time as the claim table sees it. Tests move it forward, and SetUp sets it back for each one.
double fake_now = 1'000'000.0;

// A data root with a seeded database, the claim clock under the test's control.
class Claims : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two random numbers in the name give each test a root of its own.
        root_ = fs::temp_directory_path() / ("talvo-claim-" + std::to_string(rd()) + std::to_string(rd()));
        runtime::Environment env;
        env.programdata = root_.string();
        // Has to run before runtime::DB and runtime::LOG_FILE are used, so that both belong to
        // this root.
        config::load(env);
        auto conn = storage::connect(runtime::DB.string());
        storage::seed(conn);
        // The claim table belongs to the process, so entries of an earlier test would still be
        // there.
        peer_claims::_clear_claims();
        fake_now = 1'000'000.0;
        // Defaults are restored before the clock is replaced, since the assignment would undo the
        // replacement.
        peer_claims::tuning() = peer_claims::Tuning{};
        peer_claims::tuning().clock = [] { return fake_now; };
    }
    void TearDown() override {
        // Ports, addresses and deadlines set by a test must not reach the next one.
        peer_claims::tuning() = peer_claims::Tuning{};
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // A plain insert that stores the address as given, so tests can put in NULL or text that is no
    // address at all.
    void add_device(const std::string& serial, const std::optional<std::string>& ip, const std::string& name) {
        auto conn = storage::connect(runtime::DB.string());
        conn.execute("INSERT INTO device (serial, name, ip) VALUES (?, ?, ?)", {serial, name, ip});
        conn.commit();
    }
    std::string log_text() {
        std::ifstream in(runtime::LOG_FILE);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path root_;
};

// Builds a message in the shape the peers exchange. devices is passed through unchecked so that
// malformed values can be tested.
json msg(const std::string& from, json devices) { return json{{"talvo", from}, {"devices", std::move(devices)}}; }

TEST_F(Claims, MergeAndLookup) {
    const std::string me = peer_claims::TALVO_ID;
    // A message that carries our own id is dropped; otherwise our terminals would look claimed by
    // somebody else.
    peer_claims::_merge(msg(me, json::array({{{"ip", "10.0.0.1"}, {"serial", "OWN"}}})));
    // Values that are no object, and an object without a sender, are ignored without an exception.
    for (json ignored : {json::array({1}), json("text"), json(5), json(nullptr), json{{"devices", json::array()}}})
        peer_claims::_merge(ignored);
    peer_claims::_merge(std::nullopt);
    // A null, empty, false or zero sender counts as no sender. The number 12345 further down is
    // accepted.
    for (json sender : {json(nullptr), json(""), json(false), json(0)})
        peer_claims::_merge(json{{"talvo", sender}, {"devices", json::array({{{"ip", "10.0.0.2"}}})}});
    EXPECT_TRUE(peer_claims::_claims_snapshot().empty());

    peer_claims::_merge(msg("peer-a", json::array({
        {{"serial", "NOIP"}},
        {{"ip", ""}, {"serial", "EMPTY"}},
        {{"ip", nullptr}, {"serial", "NULL"}},
        {{"ip", "10.0.0.300"}, {"serial", "BAD"}},
        {{"ip", "10.0.0"}, {"serial", "BAD"}},
        {{"ip", "10.0.0.3 "}, {"serial", "BAD"}},
        {{"ip", "host.example.com.x"}, {"serial", "BAD"}},
        {{"ip", "10.0.0.3"}},
        {{"ip", "010.0.0.4"}, {"serial", 77}},
        {{"ip", "10.0.0.5"}, {"serial", json{{"x", "\xc3\xa9"}}}},
    })));
    const auto snap = peer_claims::_claims_snapshot();
    ASSERT_EQ(snap.size(), 3u);
    EXPECT_EQ(snap[0].first, "010.0.0.4");
    // Serials are stored as text: 77 becomes "77", a missing one becomes empty, and an object
    // becomes its JSON text with spaces after the separators and non-ASCII characters escaped.
    EXPECT_EQ(snap[0].second.serial, "77");
    EXPECT_EQ(snap[1].first, "10.0.0.3");
    EXPECT_EQ(snap[1].second.serial, "");
    EXPECT_EQ(snap[2].second.serial, "{\"x\": \"\\u00e9\"}");
    EXPECT_EQ(snap[2].second.owner, "peer-a");
    EXPECT_EQ(peer_claims::_lookup("010.0.0.4"), "peer-a");
    EXPECT_EQ(peer_claims::_lookup("10.0.0.4"), std::nullopt);  // exact text only

    // A number as sender takes its text; a later message replaces owner, serial and time.
    fake_now += 10;
    peer_claims::_merge(json{{"talvo", 12345}, {"devices", json::array({{{"ip", "10.0.0.3"}, {"serial", "NEW"}}})}});
    EXPECT_EQ(peer_claims::_lookup("10.0.0.3"), "12345");

    // Exactly TTL old stays; a moment later it and every older entry are gone.
    fake_now += peer_claims::TTL;
    EXPECT_EQ(peer_claims::_lookup("10.0.0.3"), "12345");
    // The refreshed entry is exactly TTL old and stays; the other two are TTL + 10 old and have
    // been removed.
    EXPECT_EQ(peer_claims::_claims_snapshot().size(), 1u);
    fake_now += 0.001;
    EXPECT_EQ(peer_claims::_lookup("10.0.0.3"), std::nullopt);
    EXPECT_TRUE(peer_claims::_claims_snapshot().empty());

    // A malformed devices member fails the merge; the elements before it stay.
    EXPECT_THROW(peer_claims::_merge(msg("peer-b", json("abc"))), std::invalid_argument);
    EXPECT_THROW(peer_claims::_merge(msg("peer-b", json::array({{{"ip", "10.0.0.8"}}, 5, {{"ip", "10.0.0.9"}}}))),
                 std::invalid_argument);
    EXPECT_EQ(peer_claims::_lookup("10.0.0.8"), "peer-b");
    EXPECT_EQ(peer_claims::_lookup("10.0.0.9"), std::nullopt);
}

TEST_F(Claims, FloodStopsAtTheCap) {
    json devs = json::array();
    for (std::size_t i = 0; i < peer_claims::MAX_CLAIMS + 10; ++i)
        devs.push_back({{"ip", "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                                   std::to_string(i % 256)},
                        {"serial", "S"}});
    peer_claims::_merge(msg("flood", devs));
    EXPECT_EQ(peer_claims::_claims_snapshot().size(), peer_claims::MAX_CLAIMS);
    peer_claims::_merge(msg("flood", json::array({{{"ip", "192.168.0.1"}}})));  // still full: dropped
    EXPECT_EQ(peer_claims::_lookup("192.168.0.1"), std::nullopt);
    // A known address still refreshes.
    fake_now += 60;
    peer_claims::_merge(msg("other", json::array({{{"ip", "10.0.0.7"}}})));
    EXPECT_EQ(peer_claims::_lookup("10.0.0.7"), "other");
    const std::string log = log_text();
    std::size_t warnings = 0;
    for (auto p = log.find("claim table full"); p != std::string::npos; p = log.find("claim table full", p + 1))
        ++warnings;
    // Eleven entries were dropped, ten by the first message and one by the second, yet the log
    // gets one line instead of one per entry.
    EXPECT_EQ(warnings, 1u);
    // Once the flood has expired, room is made for new addresses.
    fake_now += peer_claims::TTL - 59;
    peer_claims::_merge(msg("late", json::array({{{"ip", "192.168.0.1"}}})));
    EXPECT_EQ(peer_claims::_lookup("192.168.0.1"), "late");
}

TEST_F(Claims, MessageBytes) {
    add_device("B2", std::nullopt, "b");
    add_device("A1", "10.0.0.5", "a");
    add_device("C\xc3\xa9", "10.0.0.6", "c");
    // The comparison is byte for byte. Rows come out by serial although B2 was inserted first, a
    // missing address is null, the accented letter is escaped, and a line feed ends the message.
    EXPECT_EQ(peer_claims::_payload(), "{\"talvo\": \"" + peer_claims::TALVO_ID +
                                     "\", \"devices\": [{\"ip\": \"10.0.0.5\", \"serial\": \"A1\"}, "
                                     "{\"ip\": null, \"serial\": \"B2\"}, "
                                     "{\"ip\": \"10.0.0.6\", \"serial\": \"C\\u00e9\"}]}\n");
}

// A connected pair of stream sockets: [0] is read by the code under test, [1] is the peer.
struct Pair {
    // A failure here leaves both descriptors at -1, which the destructor skips.
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    // MSG_NOSIGNAL turns a closed reader into a failed assertion instead of a SIGPIPE that would
    // end the test program.
    void write(const std::string& s) { ASSERT_EQ(::send(fd[1], s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
    void close_peer() {
        ::close(fd[1]);
        // Marks the descriptor as closed, so the destructor does not close a number that may have
        // been reused.
        fd[1] = -1;
    }
    int fd[2] = {-1, -1};
};

std::string padded_line(std::size_t total) {  // a JSON object line of exactly `total` bytes, LF included
    // Head and tail take 23 + 3 = 26 bytes and the padding fills the rest. total must be at least
    // 26, or the unsigned subtraction would wrap round.
    const std::string head = "{\"talvo\": \"x\", \"pad\": \"", tail = "\"}\n";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

TEST_F(Claims, ReadLimits) {
    {
        Pair p;
        // A line of exactly the limit, line feed included, is still read whole. The padding that
        // comes back is the limit less the 26 bytes of framing.
        p.write(padded_line(peer_claims::READ_LIMIT));
        auto m = peer_claims::_read_msg(p.fd[0], 1.0);
        ASSERT_TRUE(m);
        EXPECT_EQ((*m)["pad"].get<std::string>().size(), peer_claims::READ_LIMIT - 26);
    }
    {
        Pair p;
        // At 10340 bytes the line exceeds what the reader takes in. What it has then lacks the
        // closing quote and brace, so it fails as JSON.
        p.write(padded_line(10240 + 100));
        EXPECT_THROW(peer_claims::_read_msg(p.fd[0], 1.0), json::parse_error);
    }
    {
        // Deep nesting within the byte bound parses and is then merely not an object.
        Pair p;
        p.write(std::string(4000, '[') + std::string(4000, ']') + "\n");
        auto m = peer_claims::_read_msg(p.fd[0], 1.0);
        ASSERT_TRUE(m);
        peer_claims::_merge(m);
        EXPECT_TRUE(peer_claims::_claims_snapshot().empty());
    }
    {
        Pair p;
        // Only the text up to the first line feed is parsed; what follows it is not looked at.
        p.write("{\"a\": 1}\nrest that is no JSON");
        EXPECT_EQ(peer_claims::_read_msg(p.fd[0], 1.0)->dump(), "{\"a\":1}");
    }
    {
        Pair p;
        // No line feed here: the end of the stream completes a message as well.
        p.write("[1, 2]");
        p.close_peer();
        EXPECT_EQ(peer_claims::_read_msg(p.fd[0], 1.0)->dump(), "[1,2]");
    }
    {
        Pair p;
        p.close_peer();
        // A peer that closes without a byte is no error. The empty optional is a value that _merge
        // accepts and ignores.
        EXPECT_EQ(peer_claims::_read_msg(p.fd[0], 1.0), std::nullopt);
    }
    // Invalid UTF-8 inside a string, plain text, and 5000 brackets that are never closed all have
    // to end in an exception.
    for (std::string bad : {std::string("{\"a\": \"\xff\xfe\"}\n"), std::string("not json\n"),
                            std::string(5000, '[') + "\n"}) {
        Pair p;
        p.write(bad);
        EXPECT_ANY_THROW(peer_claims::_read_msg(p.fd[0], 1.0));
    }
    {
        // A peer that trickles a byte at a time is cut at the deadline.
        Pair p;
        std::atomic<bool> done{false};
        // With a byte every 20 ms a timeout per receive would never expire, so the limit must
        // cover the read as a whole. The loop ends through done or a failed send.
        std::thread trickle([&] {
            while (!done && ::send(p.fd[1], "{", 1, MSG_NOSIGNAL) == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        const auto start = Clock::now();
        EXPECT_THROW(peer_claims::_read_msg(p.fd[0], 0.3), std::system_error);
        // Well above the 0.3 second deadline to allow for a slow machine, yet tight enough to
        // catch a deadline that starts over with each byte.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
        done = true;
        // Joined inside the block because the thread uses the descriptors that the pair closes on
        // leaving it.
        trickle.join();
    }
}

// A free TCP port on the address (bound once and released).
int free_port(const std::string& ip) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind lets the kernel choose one, and getsockname reads the choice back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Returns a connected descriptor that the caller must close, or -1 when nobody accepts, which
// callers may answer with another try.
int connect_to(const std::string& ip, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Limits each receive to five seconds, so a peer that never closes cannot hang read_all.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Everything the other side sends until it closes.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    // Ends on an orderly close as well as on an error or timeout, and returns what arrived until
    // then. The caller cannot tell these apart.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST_F(Claims, Listener) {
    const std::string me = loopback_block().host(1);
    // All settings are in place before the thread starts, since the listener reads them from
    // there.
    auto& tn = peer_claims::tuning();
    tn.listen_address = me;
    tn.port = free_port(me);
    tn.serve_deadline = 0.3;
    tn.accept_timeout = 0.05;
    peer_claims::Control ctl;
    std::thread serve([&] { peer_claims::_serve(ctl); });
    // Plays one client: connects, sends, optionally closes its sending side, and returns the full
    // answer with the time spent waiting for it.
    auto talk = [&](const std::string& send, bool close_after_send = false) {
        int fd = -1;
        // Up to 100 tries, 10 ms apart, give the listener about a second to come up.
        for (int i = 0; i < 100 && fd < 0; ++i) {  // the listener may still be binding
            fd = connect_to(me, tn.port);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_GE(fd, 0);
        if (!send.empty()) ::send(fd, send.data(), send.size(), MSG_NOSIGNAL);
        if (close_after_send) ::shutdown(fd, SHUT_WR);
        // Taken after sending, so the time covers only the wait for the answer and the close.
        const auto start = Clock::now();
        std::string got = read_all(fd);
        ::close(fd);
        return std::make_pair(got, Clock::now() - start);
    };
    // Stays valid for all exchanges below, because the message lists our own terminals and not the
    // claims learned from peers.
    const std::string ours = peer_claims::_payload();
    auto [answer, took] = talk(json{{"talvo", "peer-l"}, {"devices", {{{"ip", "10.1.1.1"}}}}}.dump() + "\n");
    EXPECT_EQ(answer, ours);
    // By the time the client has its answer, the claims it sent are in the table.
    EXPECT_EQ(peer_claims::_lookup("10.1.1.1"), "peer-l");
    EXPECT_EQ(talk("[1]\n").first, ours);        // not an object: ignored, still answered
    EXPECT_EQ(talk("null\n").first, ours);
    // An empty answer means the connection was closed without a reply. The next call also shows
    // that such a client does not stop the listener.
    EXPECT_EQ(talk("no json\n").first, "");     // unreadable: no answer
    EXPECT_EQ(talk("{\"talvo\": \"p\", \"devices\": 7}\n").first, "");  // malformed: no answer
    auto [silent, waited] = talk("");           // says nothing: dropped at the deadline
    EXPECT_EQ(silent, "");
    // The deadline is 0.3 seconds. The lower bound leaves room for a listener that started
    // counting before the client did.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    // Stays below the client's own receive timeout of five seconds, so the close must have come
    // from the listener.
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
    ctl.request_stop();
    serve.join();
}

// A peer instance played by the test: answers each connection with its line, optionally
// holding the first answer until released.
class Peer {
public:
    // Listens before the thread starts, so a connection made right after construction waits in the
    // queue instead of being refused.
    Peer(const std::string& ip, int port, std::string line) : line_(std::move(line)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip << ":" << port;
        ::listen(fd_, 64);
        thread_ = std::thread([this] { loop(); });
    }
    ~Peer() {
        // The order matters: release frees a loop stuck on the held answer, and shutdown wakes one
        // blocked in accept. The descriptor is closed only after the join, when the loop no longer
        // uses it.
        release();
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    // Has to be called before the first connection arrives, because the loop looks at the flag
    // once, for that connection.
    void hold_first() { hold_ = true; }
    void release() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    // Counts connections whose request has been read, not those merely accepted or still queued.
    int connections() {
        std::lock_guard<std::mutex> lk(mu_);
        return static_cast<int>(heard_.size());
    }
    // True as soon as n requests were read, false after ms. A test can also use the false result
    // to show that no further connection came.
    bool wait_connections(int n, int ms = 5000) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return static_cast<int>(heard_.size()) >= n; });
    }
    std::vector<std::string> heard() {
        std::lock_guard<std::mutex> lk(mu_);
        return heard_;
    }

private:
    // Serves one connection at a time. While the first answer is held, later connections stay in
    // the listen queue and are not counted.
    void loop() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string got;
            char buf[4096];
            // A client that sends no line is given up after two seconds without data, and what it
            // did send is still recorded.
            timeval tv{2, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            while (got.find('\n') == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            bool first;
            {
                std::lock_guard<std::mutex> lk(mu_);
                heard_.push_back(got);
                // Decided under the same lock as the insertion, so exactly one connection counts
                // as the first.
                first = heard_.size() == 1;
            }
            // Wakes wait_connections before the hold below, so the test learns of the first
            // request while its answer is still outstanding.
            cv_.notify_all();
            if (first && hold_) {
                std::unique_lock<std::mutex> lk(mu_);
                // If release came earlier, the flag is already set and the answer goes out without
                // delay.
                cv_.wait(lk, [&] { return released_; });
            }
            ::send(c, line_.data(), line_.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    std::string line_;
    int fd_ = -1;
    std::atomic<bool> hold_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::vector<std::string> heard_;
    std::thread thread_;
};

TEST_F(Claims, OwnershipQuery) {
    const auto& block = loopback_block();
    auto& tn = peer_claims::tuning();
    tn.port = free_port(block.host(7));
    const std::string claimed = block.host(20);
    // Our own terminal sits in the same /24 as the claimed address, so that network turns up from
    // two sources.
    add_device("MINE", block.host(21), "mine");

    // Candidates: the /24 of the address asked about and of each terminal, once each.
    EXPECT_EQ(peer_claims::_peers(claimed).size(), 254u);
    EXPECT_EQ(peer_claims::_peers("10.9.8.7").size(), 508u);
    EXPECT_EQ(peer_claims::_peers("8.8.8.8").size(), 254u);  // a public network is never asked
    // Without an address to ask about, only the networks of our terminals remain, starting at host
    // 1.
    EXPECT_EQ(peer_claims::_peers("").front(), block.host(1));
    add_device("ODD", "300.1.1.5", "odd");  // stored address that is no IPv4 address: left out
    add_device("HOST", "name.without.three", "host");
    add_device("PUB", "8.8.4.4", "pub");  // a terminal stored at a public address: left out
    // None of the three added rows contributes a network, and none of them makes the call fail.
    EXPECT_EQ(peer_claims::_peers("").size(), 254u);
    // Four parts with one that is no number are an error here, unlike the empty text above.
    EXPECT_THROW(peer_claims::_peers("10.x.8.7"), std::invalid_argument);

    {
        // Listens at host 7, one of the candidates computed above, and claims the address of host
        // 20.
        Peer peer(block.host(7), tn.port,
                  json{{"talvo", "peer000001"}, {"devices", {{{"ip", claimed}, {"serial", "S20"}}}}}.dump() + "\n");
        for (const char* none : {"", "10.0.0", "10.0.0.1.2", "a", "8.8.8.8", "100.64.0.1"}) EXPECT_EQ(peer_claims::claimed_by(none), std::nullopt);
        EXPECT_EQ(peer.connections(), 0);  // no traffic for those

        EXPECT_EQ(peer_claims::claimed_by(claimed), "peer000001");
        // One query means one exchange with this peer. The assertion also protects the access to
        // the first heard entry.
        ASSERT_EQ(peer.connections(), 1);
        // The exchange runs both ways: asking a peer also tells it who we are.
        EXPECT_EQ(json::parse(peer.heard()[0])["talvo"], peer_claims::TALVO_ID);
        EXPECT_EQ(peer_claims::claimed_by(block.host(21)), std::nullopt);  // only we have it
    }
    // The peer is gone: its claim holds for TTL, then no more.
    fake_now += 30;
    EXPECT_EQ(peer_claims::claimed_by(claimed), "peer000001");
    // The claim is now 30 + 65 = 95 seconds old, which is beyond TTL, and nobody is left to renew
    // it.
    fake_now += 65;
    EXPECT_EQ(peer_claims::claimed_by(claimed), std::nullopt);
}

TEST_F(Claims, KicksDuringASweepGiveOneMoreSweep) {
    const auto& block = loopback_block();
    auto& tn = peer_claims::tuning();
    // The peer at host 7 lies in the network of the terminal added below, so each sweep connects
    // to it once and its connections count the sweeps.
    tn.port = free_port(block.host(7));
    tn.interval = 30;  // no sweep by time while the test runs
    tn.exchange_deadline = 10;  // the held exchange waits for the test
    add_device("MINE", block.host(21), "mine");
    Peer peer(block.host(7), tn.port, json{{"talvo", "p"}, {"devices", json::array()}}.dump() + "\n");
    // Set before the loop starts, or the first sweep could be over before the kicks arrive.
    peer.hold_first();
    // kick takes no argument, so the loop has to run on the shared control for the kicks to reach
    // it.
    peer_claims::Control& ctl = peer_claims::control();
    std::thread loop([&] { peer_claims::_announce_loop(ctl); });
    ASSERT_TRUE(peer.wait_connections(1));  // the first sweep is held at the peer
    // All three fall into the sweep that is still running. They must not interrupt it, and they
    // merge into a single request for another one.
    peer_claims::kick();
    peer_claims::kick();
    peer_claims::kick();
    peer.release();
    EXPECT_TRUE(peer.wait_connections(2));  // one further sweep, at once
    // Looks for a third sweep for 300 ms, well short of the 30 second interval, so only a surplus
    // kick could cause one.
    EXPECT_FALSE(peer.wait_connections(3, 300));
    EXPECT_EQ(ctl.sweeps.load(), 2);
    ctl.request_stop();
    loop.join();
}

}  // namespace
