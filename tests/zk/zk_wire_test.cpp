// Packet framing, checksum and comm key, pinned on both sides (the client and
// the fake terminal's own codec) to bytes worked out by hand.

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "support/fake_terminal.hpp"
#include "zk/base.hpp"
#include "zk/const.hpp"
#include "zk/exception.hpp"

namespace {

using talvo::zk::ZK;
namespace zk = talvo::zk;
namespace wire = talvo::test::zkwire;

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

std::string header_for_sum(int code, int session, int reply, const std::string& payload) {
    return wire::le16(static_cast<std::uint16_t>(code)) + wire::le16(0) + wire::le16(static_cast<std::uint16_t>(session)) +
           wire::le16(static_cast<std::uint16_t>(reply)) + payload;
}

TEST(ZkWire, FirstPacketOfASession) {
    // e8 03 00 00 00 00 fe ff: 0x03e8 + 0xfffe = 66534; 66534 mod 65535 = 999;
    // 65534 - 999 = 64535 = 0xfc17.
    const std::string expected = bytes({0xe8, 0x03, 0x17, 0xfc, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(ZK::create_header(zk::CMD_CONNECT, "", 0, 65534), expected);
    EXPECT_EQ(wire::packet(1000, 0, 0, "", 65534), expected);
    const std::string on_wire = bytes({0x50, 0x50, 0x82, 0x7d, 0x08, 0, 0, 0}) + expected;
    EXPECT_EQ(ZK::create_tcp_top(expected), on_wire);
    EXPECT_EQ(wire::tcp_frame(expected), on_wire);
    EXPECT_EQ(ZK::create_checksum(bytes({0xe8, 0x03, 0, 0, 0, 0, 0xfe, 0xff})), bytes({0x17, 0xfc}));
    EXPECT_EQ(wire::checksum(bytes({0xe8, 0x03, 0, 0, 0, 0, 0xfe, 0xff})), 0xfc17);
}

TEST(ZkWire, AuthPacketWithPayload) {
    // CMD_AUTH (0x044e), session 0x0102, stored reply id 0, key bytes 61 fd 32 78:
    // 1102 + 258 + 0xfd61 (64865) + 0x7832 (30770) = 96995; mod 65535 = 31460;
    // 65534 - 31460 = 34074 = 0x851a. The packet carries reply id 1.
    const std::string key = bytes({0x61, 0xfd, 0x32, 0x78});
    const std::string expected = bytes({0x4e, 0x04, 0x1a, 0x85, 0x02, 0x01, 0x01, 0x00}) + key;
    EXPECT_EQ(ZK::create_header(zk::CMD_AUTH, key, 0x0102, 0), expected);
    EXPECT_EQ(wire::packet(1102, 0x0102, 1, key, 0), expected);
    EXPECT_EQ(ZK::create_tcp_top(expected).substr(0, 8), bytes({0x50, 0x50, 0x82, 0x7d, 0x0c, 0, 0, 0}));
}

TEST(ZkWire, ChecksumEdgeCases) {
    struct Case {
        const char* what;
        std::uint16_t command;
        std::string payload;
        std::uint16_t session, reply;
        std::string expected;
    };
    const Case cases[] = {
        // odd payload: 11 + 5 + 9 + 0x7e = 151; 65534 - 151 = 65383 = 0xff67; reply id 9 -> 10
        {"odd last byte", 11, "~", 5, 9, bytes({0x0b, 0x00, 0x67, 0xff, 0x05, 0x00, 0x0a, 0x00, 0x7e})},
        // words summing to 65535 give 65534, never 65535
        {"sum a multiple of 65535", 0xffff, "", 0, 0, bytes({0xff, 0xff, 0xfe, 0xff, 0x00, 0x00, 0x01, 0x00})},
        // stored reply id 65533 -> 65534; sum 1001 + 65533 = 66534 -> 999 -> 0xfc17
        {"reply id 65533", 1001, "", 0, 65533, bytes({0xe9, 0x03, 0x17, 0xfc, 0x00, 0x00, 0xfe, 0xff})},
        // stored reply id 65535 -> 1; sum 1001 + 65535 = 66536 -> 1001 -> 64533 = 0xfc15
        {"reply id 65535", 1001, "", 0, 65535, bytes({0xe9, 0x03, 0x15, 0xfc, 0x00, 0x00, 0x01, 0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ZK::create_header(c.command, c.payload, c.session, c.reply), c.expected);
        EXPECT_EQ(wire::checksum(header_for_sum(c.command, c.session, c.reply, c.payload)),
                  wire::rd16(c.expected, 2));
    }
}

TEST(ZkWire, BothSidesAgreeOnLongPayloads) {
    // The fake terminal sums long payloads several words at a time: it must
    // agree with the client at every length, odd ones and large ones too.
    std::string payload;
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 17u, 1023u, 65472u, 300001u}) {
        payload.resize(n);
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(0xFF - (i * 7 % 256));
        SCOPED_TRACE(n);
        EXPECT_EQ(ZK::create_header(1501, payload, 0x2A5C, 41), wire::packet(1501, 0x2A5C, 42, payload, 41));
    }
}

TEST(ZkWire, TcpTopHeaderTest) {
    const std::string frame = wire::tcp_frame(wire::packet(2000, 1, 1, "ab", 1));
    EXPECT_EQ(ZK::test_tcp_top(frame), 10u);
    EXPECT_EQ(ZK::test_tcp_top(frame.substr(0, 8)), 0u) << "8 bytes or fewer";
    std::string bad = frame;
    bad[0] = 'X';
    EXPECT_EQ(ZK::test_tcp_top(bad), 0u);
}

TEST(ZkWire, CommKey) {
    struct Case {
        const char* what;
        std::int64_t key;
        std::uint16_t session;
        std::string expected;
    };
    const Case cases[] = {
        // key 1 reversed is 0x80000000; + 0x0102 = 0x80000102: s0=02 s1=01 s2=00 s3=80
        // -> [s2^0x61, s3^0x7d, 0x32, s1^0x79]
        {"key 1", 1, 0x0102, bytes({0x61, 0xfd, 0x32, 0x78})},
        {"key 0", 0, 0, bytes({0x61, 0x7d, 0x32, 0x79})},
        // key 0x1ffff reversed is 0xffff8000; + 0x8000 wraps to 0 (sum modulo 2^32)
        {"sum wraps past 2^32", 0x1ffff, 0x8000, bytes({0x61, 0x7d, 0x32, 0x79})},
        // 0xffff8000 + 0x8001 = 0x00000001 after the wrap: s0 alone changes, which does not show
        {"wrap, low byte only", 0x1ffff, 0x8001, bytes({0x61, 0x7d, 0x32, 0x79})},
        // key 12345 = 0x3039 reversed = 0x9c0c0000; + 0x2a5c = 0x9c0c2a5c:
        // s1=0x2a s2=0x0c s3=0x9c -> 0x0c^0x61=0x6d, 0x9c^0x7d=0xe1, 0x32, 0x2a^0x79=0x53
        {"key 12345", 12345, 0x2a5c, bytes({0x6d, 0xe1, 0x32, 0x53})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(zk::make_commkey(c.key, c.session), c.expected);
        EXPECT_EQ(wire::commkey(static_cast<std::uint32_t>(c.key), c.session), c.expected);
    }
    EXPECT_EQ(zk::make_commkey(std::int64_t{12345} + (std::int64_t{7} << 32), 0x2a5c), zk::make_commkey(12345, 0x2a5c))
        << "bits above 31 are ignored";
    EXPECT_EQ(zk::make_commkey(std::string_view(" 12345 "), 0x2a5c), zk::make_commkey(12345, 0x2a5c));
    EXPECT_EQ(zk::make_commkey(std::string_view("4294979641"), 0x2a5c), zk::make_commkey(12345, 0x2a5c))
        << "2^32 + 12345 as text";
    EXPECT_THROW(zk::make_commkey(std::string_view("12a"), 1), std::invalid_argument);
    EXPECT_EQ(zk::make_commkey(99, 7).at(2), '\x32');
}

TEST(ZkConst, ValuesAndErrors) {
    EXPECT_EQ(zk::CMD_ACK_UNKNOWN, zk::ZK_USHRT_MAX);
    EXPECT_EQ(zk::ZK_USHRT_MAX, static_cast<std::uint32_t>(USHRT_MAX)) << "same value as the C library's";
    EXPECT_EQ(zk::CMD_ACK_ERROR_CMD, 65533);
    EXPECT_EQ(zk::CMD_ACK_ERROR_INIT, 65532);
    EXPECT_EQ(zk::CMD_ACK_ERROR_DATA, 65531);
    EXPECT_EQ(zk::EF_VERIFY, 128u);
    EXPECT_EQ(zk::CMD_READ_BUFFER, 1504);
    EXPECT_EQ(zk::MACHINE_PREPARE_DATA_1, 0x5050);
    EXPECT_EQ(zk::MACHINE_PREPARE_DATA_2, 0x7D82);
    EXPECT_EQ(zk::VERSION, (std::array<int, 3>{0, 9, 1}));

    auto caught_as_base = [](auto e) {
        try {
            throw e;
        } catch (const zk::ZKError& base) {
            return std::string(base.what());
        }
    };
    EXPECT_EQ(caught_as_base(zk::ZKErrorResponse("Unauthenticated")), "Unauthenticated");
    EXPECT_EQ(caught_as_base(zk::ZKErrorConnection("instance are not connected.")), "instance are not connected.");
    EXPECT_EQ(caught_as_base(zk::ZKNetworkError("TCP packet invalid")), "TCP packet invalid");
}

TEST(ZkSafeCast, IntegerTexts) {
    auto to_int = [](const auto& v) { return zk::parse_int(v); };
    EXPECT_EQ(zk::safe_cast(std::string("12"), to_int, 0LL), 12);
    EXPECT_EQ(zk::safe_cast(std::string(" -7 "), to_int, 0LL), -7);
    EXPECT_EQ(zk::safe_cast(std::string(""), to_int, 0LL), 0);
    EXPECT_EQ(zk::safe_cast(std::string("1.5"), to_int, 0LL), 0);
    EXPECT_EQ(zk::safe_cast(std::string("99999999999999999999"), to_int, 0LL), 0);
    EXPECT_EQ(zk::safe_cast(std::optional<std::string>{}, to_int, 3LL), 3);
}

}  // namespace
