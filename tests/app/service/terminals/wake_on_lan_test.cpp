// Wake-on-LAN: MAC handling and refusals (no datagram leaves for these).

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/service/terminals/driver.hpp"

namespace {

namespace svc = talvo::app::service::terminals;

TEST(WakeOnLan, RefusedOrInvalidMacSendsNothing) {
    const std::string refusal = R"j({"ok":false,"error":"no usable MAC on record (probe first)"})j";
    // Refused before any socket: the address is never looked at.
    for (const char* mac : {"", "aabb.ccdd.eeff", "AA-BB-CC-DD-EE-F", "aa:bb:cc:dd:ee:ff:00", "aa bb cc dd ee ff"})
        EXPECT_EQ(svc::wake_on_lan(mac, "not an address").dump(), refusal) << mac;
    for (const char* mac : {"aabbccddeegg", "aabbccddee f", "AA-BB-CC-DD-EE-0x"})
        EXPECT_THROW(svc::wake_on_lan(mac, "not an address"), std::invalid_argument) << mac;
}

}  // namespace

// ---- on a veth pair between this test's namespace and a peer namespace ----------------------

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "support/netns.hpp"

namespace {

namespace netns = talvo::test::netns;

// A UDP receiver on port 9 inside the peer namespace.
class Receiver {
public:
    explicit Receiver(const std::string& ns) {
        std::promise<int> ready;
        auto got = ready.get_future();
        thread_ = std::thread([this, ns, &ready] {
            try {
                netns::enter(ns);  // this thread only
                const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(9);
                a.sin_addr.s_addr = htonl(INADDR_ANY);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind :9");
                timeval tv{0, 200000};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                fd_ = fd;
                ready.set_value(fd);
            } catch (...) {
                ready.set_exception(std::current_exception());
            }
        });
        got.get();
    }
    ~Receiver() {
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    // The next datagram within 200 ms, with the address it was sent to; none when quiet.
    std::optional<std::string> next() {
        char buf[2048];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
    std::thread thread_;
};

std::string magic(const std::string& mac6) {
    std::string p(6, '\xFF');
    for (int i = 0; i < 16; ++i) p += mac6;
    return p;
}

TEST(WakeOnLanNs, MagicPacketReachesThePeerNetwork) {
    TALVO_IN_NETNS();
    netns::add_peer_namespace("peer", "vA", "10.99.0.1/24", "vB", "10.99.0.37/24");
    Receiver rx("peer");
    const std::string want = magic("\xAA\xBB\xCC\xDD\xEE\xFF");
    ASSERT_EQ(want.size(), 102u);

    struct Case {
        const char* mac;
        const char* norm;
    } cases[] = {{"AA-BB-CC-DD-EE-FF", "AABBCCDDEEFF"}, {"aa:bb:cc:dd:ee:ff", "aabbccddeeff"},
                 {"aabbccddeeff", "aabbccddeeff"}};
    for (const auto& c : cases) {
        // Refusals and invalid MACs first: they send nothing, so the next datagram is this case's.
        EXPECT_FALSE(svc::wake_on_lan("aabb.ccdd.eeff", "10.99.0.37")["ok"]);
        EXPECT_THROW(svc::wake_on_lan("aabbccddeegg", "10.99.0.37"), std::invalid_argument);
        const auto r = svc::wake_on_lan(c.mac, "10.99.0.37");
        EXPECT_EQ(r.dump(), nlohmann::ordered_json({{"ok", true}, {"sent_to", "10.99.0.255:9"}, {"mac", c.norm}}).dump());
        EXPECT_EQ(rx.next(), want) << c.mac;
    }
    EXPECT_EQ(rx.next(), std::nullopt);

    // No address: the limited broadcast needs a route out ...
    try {
        svc::wake_on_lan("aabbccddeeff");
        ADD_FAILURE() << "sent without a route";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENETUNREACH) << e.what();
    }
    // ... and with a default route it goes out on the peer link.
    netns::ip({"route", "add", "default", "dev", "vA"});
    EXPECT_EQ(svc::wake_on_lan("aabbccddeeff").dump(),
              R"({"ok":true,"sent_to":"255.255.255.255:9","mac":"aabbccddeeff"})");
    EXPECT_EQ(rx.next(), want);
}

}  // namespace
