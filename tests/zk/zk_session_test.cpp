// Session, authentication and the command exchange against the fake terminal.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/fake_terminal.hpp"
#include "zk_local.hpp"
#include "zk/base.hpp"
#include "zk/const.hpp"
#include "zk/exception.hpp"

namespace {

namespace zk = talvo::zk;
using talvo::test::FakeTerminal;
using zk::ZK;
using Fault = FakeTerminal::Fault;
using Kind = FakeTerminal::FaultKind;

// Casting each int to char keeps the bit pattern of values above 0x7f, and push_back keeps zero
// bytes, which a plain C string would end at: bytes({0xe8, 0x03, 0}) has length 3.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

// GoogleTest builds a new fixture for each test, so terminal state, faults and received packets do
// not leak from one test to the next. Clients are made inside the test body, which lets a test set
// the terminal's state before connect(), and they are destroyed before the terminal they talk to.
class ZkSession : public ::testing::Test {
protected:
    std::unique_ptr<ZK> client(std::int64_t key = 0, double timeout = 0.5) {
        return std::make_unique<ZK>(term.address(), term.port(), timeout, key, false, /*ommit_ping=*/true);
    }
    FakeTerminal term{talvo::test::local_terminal()};
};

TEST_F(ZkSession, NewClientState) {
    auto c = client();
    EXPECT_FALSE(c->nonzero());
    EXPECT_EQ(c->session_id(), 0);
    // 65534 is the stored id before any packet. The next id is one higher and wraps at 65535, so
    // the first packet goes out with reply id 0.
    EXPECT_EQ(c->reply_id(), 65534);
    EXPECT_EQ(c->user_packet_size, 28);
    EXPECT_TRUE(c->is_enabled);
    EXPECT_TRUE(c->tcp);
    EXPECT_EQ(c->next_uid, 1);
    EXPECT_EQ(c->next_user_id, "1");
    // The inner catch checks the text and rethrows, so that EXPECT_THROW can still check the type.
    EXPECT_THROW(
        {
            try {
                c->send_command(zk::CMD_EXIT);
            } catch (const zk::ZKErrorConnection& e) {
                EXPECT_STREQ(e.what(), "instance are not connected.");
                throw;
            }
        },
        zk::ZKErrorConnection);
    EXPECT_EQ(term.tcp_connections(), 0) << "construction sends nothing";
}

TEST_F(ZkSession, ConnectWithoutKey) {
    auto c = client();
    EXPECT_EQ(&c->connect(), c.get());
    EXPECT_TRUE(c->is_connect);
    EXPECT_EQ(c->session_id(), 0x2A5C);
    EXPECT_EQ(c->user_packet_size, 72) << "the test connection succeeded";
    // Only one packet arrives over these two connections: the test connection opens and closes
    // without sending a command.
    EXPECT_EQ(term.tcp_connections(), 2) << "test connection, then the session";
    const auto got = term.received();
    ASSERT_EQ(got.size(), 1u);
    // Eight bytes of TCP header, ending in the little-endian length 8, then the packet: command
    // 1000, checksum 0xfc17, session 0, reply id 0. The checksum is taken over the stored id
    // 65534, not over the 0 that is sent.
    EXPECT_EQ(got[0].raw, bytes({0x50, 0x50, 0x82, 0x7d, 0x08, 0, 0, 0, 0xe8, 0x03, 0x17, 0xfc, 0, 0, 0, 0}));
    EXPECT_TRUE(got[0].checksum_ok);
}

TEST_F(ZkSession, ConnectWithKey) {
    term.with_state([](auto& s) { s.comm_key = 12345; });
    auto c = client(12345);
    c->connect();
    EXPECT_TRUE(c->is_connect);
    const auto got = term.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].command, zk::CMD_AUTH);
    // The session id comes from the reply to CMD_CONNECT and is mixed into the key bytes below, so
    // the auth packet cannot be built before that reply is in.
    EXPECT_EQ(got[1].session_id, 0x2A5C);
    EXPECT_EQ(got[1].reply_id, 1);
    EXPECT_EQ(got[1].payload, bytes({0x6d, 0xe1, 0x32, 0x53}));
    EXPECT_TRUE(got[1].checksum_ok);
}

TEST_F(ZkSession, KeyWhoseSumWrapsStillConnects) {
    // 0x1ffff bit-reversed plus session 0x8000 passes 2^32.
    term.with_state([](auto& s) {
        s.comm_key = 0x1ffff;
        // 0x1ffff reversed is 0xffff8000, and adding 0x8000 gives exactly 2^32, so the 32-bit sum
        // is 0. The default session id would not do: 0xffff8000 + 0x2a5c = 0xffffaa5c stays in
        // range.
        s.session_id = 0x8000;
    });
    auto c = client(0x1ffff);
    EXPECT_NO_THROW(c->connect());
    EXPECT_TRUE(c->is_connect);
}

TEST_F(ZkSession, KeyGivenAsText) {
    term.with_state([](auto& s) { s.comm_key = 777; });
    ZK c(term.address(), term.port(), 0.5, std::string("777"), false, true);
    EXPECT_NO_THROW(c.connect());
    // Construction must accept any text, as a throw here would fail the test. The text is parsed
    // during connect(), and the parse error comes out as std::invalid_argument rather than as a
    // ZKError type.
    ZK bad(term.address(), term.port(), 0.5, std::string("7x7"), false, true);
    EXPECT_THROW(bad.connect(), std::invalid_argument);
}

TEST_F(ZkSession, KeyRefused) {
    struct Case {
        const char* what;
        std::int64_t client_key;
        bool refuse_always;
    };
    for (const Case& k : {Case{"wrong key", 1, false}, Case{"terminal refuses every key", 12345, true},
                          Case{"no key on the client", 0, false}}) {
        SCOPED_TRACE(k.what);
        // The terminal is shared by all three cases, so the record is emptied for commands() below
        // to show this case alone.
        term.clear_received();
        term.with_state([&](auto& s) {
            s.comm_key = 12345;
            s.refuse_auth = k.refuse_always;
        });
        auto c = client(k.client_key);
        try {
            c->connect();
            ADD_FAILURE() << "connected";
        } catch (const zk::ZKErrorResponse& e) {
            EXPECT_STREQ(e.what(), "Unauthenticated");
        }
        EXPECT_FALSE(c->is_connect);
        // The id is stored as soon as CMD_CONNECT is answered, so it outlives the failed
        // authentication. A client with key 0 also sends CMD_AUTH when the terminal asks for it.
        EXPECT_EQ(c->session_id(), 0x2A5C);
        EXPECT_EQ(term.commands(), (std::vector<std::uint16_t>{zk::CMD_CONNECT, zk::CMD_AUTH}));
    }
}

TEST_F(ZkSession, ConnectRefusedByReplyCode) {
    // This refusal is not a request for a key, so connect() gives up at once and with a different
    // text from a failed authentication.
    term.add_fault({.kind = Kind::Refuse, .command = zk::CMD_CONNECT});
    auto c = client();
    try {
        c->connect();
        ADD_FAILURE() << "connected";
    } catch (const zk::ZKErrorResponse& e) {
        EXPECT_STREQ(e.what(), "Invalid response: Can't connect");
    }
    EXPECT_EQ(term.commands(), (std::vector<std::uint16_t>{zk::CMD_CONNECT})) << "no CMD_AUTH";
}

TEST(ZkSessionNoTerminal, ConnectionRefused) {
    std::uint16_t port;
    std::string address;
    {
        // Starting a terminal and letting it go out of scope yields a port that was just valid and
        // now has no listener. Port and address are copied out because the object is gone by the
        // time the client is built.
        FakeTerminal gone{talvo::test::local_terminal()};
        port = gone.port();
        address = gone.address();
    }
    ZK c(address, port, 0.5, 0, false, true);
    EXPECT_THROW(c.connect(), zk::ZKNetworkError);
    EXPECT_FALSE(c.is_connect);
    EXPECT_EQ(c.user_packet_size, 28) << "a failed test connection changes nothing";
}

TEST_F(ZkSession, EnableDisableDisconnect) {
    auto c = client();
    c->connect();
    EXPECT_TRUE(c->disable_device());
    EXPECT_FALSE(c->is_enabled);
    EXPECT_FALSE(term.with_state([](auto& s) { return s.enabled; }));
    EXPECT_TRUE(c->enable_device());
    EXPECT_TRUE(c->enable_device()) << "sent whatever is_enabled says";
    EXPECT_TRUE(c->is_enabled);
    EXPECT_TRUE(c->disconnect());
    EXPECT_FALSE(c->is_connect);
    EXPECT_EQ(c->sock(), -1);
    // The second call fails on the client side: the list below holds a single CMD_EXIT.
    EXPECT_THROW(c->disconnect(), zk::ZKErrorConnection);
    EXPECT_EQ(term.commands(), (std::vector<std::uint16_t>{zk::CMD_CONNECT, zk::CMD_DISABLEDEVICE,
                                                           zk::CMD_ENABLEDEVICE, zk::CMD_ENABLEDEVICE, zk::CMD_EXIT}));
    // Reply ids count up from the terminal's echoes: 0, 1, 2, 3, 4.
    const auto got = term.received();
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].reply_id, i);
        // The first packet carries session 0 because the terminal assigns the id only in its
        // reply.
        EXPECT_EQ(got[i].session_id, i == 0 ? 0 : 0x2A5C);
        EXPECT_TRUE(got[i].checksum_ok);
    }
    // The object may connect again.
    EXPECT_NO_THROW(c->connect());
    // Connecting again restarts the numbering at 0 instead of going on to 5.
    EXPECT_EQ(term.received().back().reply_id, 0);
}

TEST_F(ZkSession, Refusals) {
    struct Case {
        std::uint16_t command;
        const char* message;
    };
    for (const Case& k : {Case{zk::CMD_ENABLEDEVICE, "Can't enable device"},
                          Case{zk::CMD_DISABLEDEVICE, "Can't disable device"},
                          Case{zk::CMD_EXIT, "can't disconnect"}}) {
        SCOPED_TRACE(k.message);
        term.clear_faults();
        auto c = client();
        c->connect();
        // Disabling first gives is_enabled a value that a refused enable must leave alone. It has
        // to come before the fault is added, or the CMD_DISABLEDEVICE case would already be
        // refused here, outside the try block.
        c->disable_device();
        term.clear_faults();
        term.add_fault({.kind = Kind::Refuse, .command = k.command});
        try {
            if (k.command == zk::CMD_ENABLEDEVICE) c->enable_device();
            if (k.command == zk::CMD_DISABLEDEVICE) c->disable_device();
            if (k.command == zk::CMD_EXIT) c->disconnect();
            ADD_FAILURE() << "accepted";
        } catch (const zk::ZKErrorResponse& e) {
            EXPECT_STREQ(e.what(), k.message);
        }
        EXPECT_TRUE(c->is_connect) << "a refusal keeps the session";
        EXPECT_FALSE(c->is_enabled);
        EXPECT_EQ(c->response(), zk::CMD_ACK_ERROR);
    }
}

TEST_F(ZkSession, ChecksumTakenAsItComesReplyIdMustMatch) {
    // The short time-out keeps the test quick, since the second half waits it out in full.
    auto c = client(0, 0.3);
    c->connect();
    term.add_fault({.kind = Kind::WrongChecksum, .command = zk::CMD_ENABLEDEVICE});
    EXPECT_TRUE(c->enable_device());
    EXPECT_EQ(c->reply_id(), term.received().back().reply_id);
    // A packet that carries another reply id answers some other command: with
    // nothing else to come, the wait runs out and the session is dropped.
    term.add_fault({.kind = Kind::WrongReplyId, .command = zk::CMD_DISABLEDEVICE, .value = 100});
    try {
        c->disable_device();
        ADD_FAILURE() << "a reply of another id was taken";
    } catch (const zk::ZKNetworkError& e) {
        EXPECT_STREQ(e.what(), "timed out");
    }
    EXPECT_FALSE(c->is_connect);
}

// Faults in the reply to one command: the exchange either gives the right
// result or fails cleanly, and a failure leaves no half-read reply behind.
TEST_F(ZkSession, ExchangeFaults) {
    struct Case {
        const char* what;
        Fault fault;
        bool ok;
        const char* message;  // for failures: the text of the ZKNetworkError, when fixed
    };
    // The faults leave their command unset, and the loop fills it in. The top header is 8 bytes
    // long, so cuts at 1, 2 and 7 all fall inside it, while 9 and 12 fall in the packet header
    // behind it.
    const Case cases[] = {
        {"reply split across writes", {.kind = Kind::Split, .cuts = {3, 9, 12}}, true, nullptr},
        {"reply split inside the top header", {.kind = Kind::Split, .cuts = {1, 2, 7}}, true, nullptr},
        {"reply late past the time-out", {.kind = Kind::Delay, .value = 700}, false, "timed out"},
        {"no reply", {.kind = Kind::Silent}, false, "timed out"},
        {"closed mid-reply", {.kind = Kind::Close, .value = 11}, false, nullptr},
        {"reset mid-reply", {.kind = Kind::Reset, .value = 11}, false, nullptr},
        {"bad top header", {.kind = Kind::BadTopHeader}, false, "TCP packet invalid"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        term.clear_faults();
        auto c = client(0, 0.3);
        c->connect();
        // Taken after connect(), so the check below shows that a failed exchange does not move the
        // stored id, which changes only when a reply is accepted.
        const std::uint16_t reply_before = c->reply_id();
        Fault f = k.fault;
        f.command = zk::CMD_ENABLEDEVICE;
        term.add_fault(f);
        if (k.ok) {
            EXPECT_TRUE(c->enable_device());
            EXPECT_TRUE(c->is_connect);
            continue;
        }
        try {
            c->enable_device();
            ADD_FAILURE() << "succeeded";
        } catch (const zk::ZKNetworkError& e) {
            if (k.message) EXPECT_STREQ(e.what(), k.message);
        }
        EXPECT_FALSE(c->is_connect) << "the session is dropped";
        EXPECT_EQ(c->reply_id(), reply_before);
        EXPECT_THROW(c->disable_device(), zk::ZKErrorConnection);
        // A fresh session gets its own replies, not the late one.
        c->connect();
        // The fault is bound to CMD_ENABLEDEVICE, so a different command shows the new session
        // working undisturbed.
        EXPECT_TRUE(c->disable_device());
        EXPECT_EQ(c->response(), zk::CMD_ACK_OK);
        // The reply header holds command, checksum, session id and reply id in that order, so
        // index 3 is the id that ties the reply to the command just sent.
        EXPECT_EQ(c->header()[3], term.received().back().reply_id);
    }
}

TEST_F(ZkSession, SendToClosedPeerRaisesNoSignal) {
    auto c = client();
    c->connect();
    term.add_fault({.kind = Kind::Close, .command = zk::CMD_ACK_OK, .value = 0});
    // ack_ok() does not wait for a reply, so it returns normally even though the terminal closes
    // the connection on receiving it.
    c->ack_ok();
    ASSERT_TRUE(term.wait_closed(2)) << "the test connection and the session";
    // Further sends hit the closed connection: an error, not SIGPIPE.
    bool failed = false;
    // TCP may accept a send after the peer has closed and report the error only on a later one, so
    // the test tries repeatedly, with a bound so that it cannot hang.
    for (int i = 0; i < 1000 && !failed; ++i) {
        try {
            c->ack_ok();
        } catch (const zk::ZKNetworkError&) {
            failed = true;
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(c->is_connect);
    // The acknowledgement carries reply id 0 whatever the stored reply id is.
    const auto got = term.received();
    EXPECT_EQ(got[1].command, zk::CMD_ACK_OK);
    EXPECT_EQ(got[1].reply_id, 0);
    EXPECT_EQ(got[1].session_id, 0x2A5C);
}

TEST_F(ZkSession, PushedPackets) {
    auto c = client();
    c->connect();
    // Events go to the session only once the test connection has ended.
    ASSERT_TRUE(term.wait_closed(1));
    c->set_recv_timeout(0.1);
    try {
        c->receive_frame();
        ADD_FAILURE() << "received";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::timed_out);
    }
    EXPECT_TRUE(c->is_connect) << "a quiet interval keeps the session";
    // An event that arrives in pieces is taken whole.
    c->set_recv_timeout(2);
    term.push(zk::CMD_REG_EVENT, "event-1", 5);
    // receive_frame() returns the whole frame, headers included: 8 bytes of TCP header, 8 of
    // packet header and 7 of payload make 23. The substr(16) further down skips both headers in
    // the same way.
    EXPECT_EQ(c->receive_frame(), talvo::test::zkwire::tcp_frame(talvo::test::zkwire::packet(500, 0x2A5C, 0, "event-1", 0)));
    term.push(zk::CMD_REG_EVENT, "ev2");
    EXPECT_EQ(c->receive_frame().substr(16), "ev2");
}

TEST(ZkSessionUdp, ConnectEnableDisconnect) {
    FakeTerminal term(talvo::test::local_terminal({.udp = true}));
    term.with_state([](auto& s) { s.comm_key = 4242; });
    ZK c(term.address(), term.port(), 0.5, 4242, /*force_udp=*/true, /*ommit_ping=*/true);
    EXPECT_FALSE(c.tcp);
    c.connect();
    EXPECT_TRUE(c.is_connect);
    EXPECT_EQ(c.user_packet_size, 28) << "no test connection over UDP";
    EXPECT_TRUE(c.disable_device());
    EXPECT_TRUE(c.disconnect());
    EXPECT_EQ(term.tcp_connections(), 0);
    const auto got = term.received();
    // CMD_CONNECT, CMD_AUTH, CMD_DISABLEDEVICE and CMD_EXIT. Over UDP the packets go out without
    // the 8-byte TCP header, so the first is only 8 bytes long.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[0].udp);
    EXPECT_EQ(got[0].raw, bytes({0xe8, 0x03, 0x17, 0xfc, 0, 0, 0, 0}));
    EXPECT_EQ(got[1].command, zk::CMD_AUTH);
}

TEST(ZkHelper, TestConnection) {
    FakeTerminal term{talvo::test::local_terminal()};
    zk::ZK_helper h(term.address(), term.port());
    EXPECT_EQ(h.address, (std::pair<std::string, int>{term.address(), term.port()}));
    EXPECT_EQ(h.test_tcp(), 0);
    term.stop();
    // A failed connection is returned as its errno value, with 0 for success. Only an address that
    // cannot be used at all, as below, throws.
    EXPECT_EQ(h.test_tcp(), ECONNREFUSED);
    zk::ZK_helper bad("not an address", 4370);
    EXPECT_THROW(bad.test_tcp(), std::system_error);
}

}  // namespace

namespace {

// Puts a stand-in ping program first on the search path for one test.
class ZkPing : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("zk_ping_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        // Copied into a string because the pointer from getenv may not survive the setenv below.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        // PATH becomes this directory alone, so the system's own ping cannot be found;
        // ProgramMissing depends on that. The script still runs, since it names /bin/sh in full
        // and uses only shell built-ins.
        setenv("PATH", dir_.c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    // The stand-in writes its arguments to a file and exits with `status`.
    void install(int status) {
        const auto script = dir_ / "ping";
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before anything runs it. The "noise" line gives the Answers test some output
        // to find missing.
        std::ofstream(script) << "#!/bin/sh\necho \"$@\" > " << (dir_ / "args").string() << "\necho noise\nexit "
                              << status << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    // The script echoes its arguments joined by spaces, so one line holds them all. The result is
    // empty if ping never ran.
    std::string args() {
        std::ifstream in(dir_ / "args");
        std::string line;
        std::getline(in, line);
        return line;
    }
    std::filesystem::path dir_;
    std::string old_path_;
};

TEST_F(ZkPing, Answers) {
    install(0);
    // The capture works on the file descriptor, so it would also catch output written by the child
    // process.
    testing::internal::CaptureStdout();
    zk::ZK_helper h("127.0.0.1");
    EXPECT_TRUE(h.test_ping());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the program's output is discarded";
    EXPECT_EQ(args(), "-c 1 -W 5 127.0.0.1");
}

TEST_F(ZkPing, NoAnswerStopsConnect) {
    install(1);
    // A listening terminal is there on purpose: with ping failing, only the ping check can be what
    // stops connect().
    FakeTerminal term{talvo::test::local_terminal()};
    ZK c(term.address(), term.port(), 0.5, 0, false, /*ommit_ping=*/false);
    try {
        c.connect();
        ADD_FAILURE() << "connected";
    } catch (const zk::ZKNetworkError& e) {
        EXPECT_EQ(std::string(e.what()), "can't reach device (ping " + term.address() + ")");
    }
    EXPECT_EQ(term.tcp_connections(), 0) << "no socket was opened";
}

TEST_F(ZkPing, ProgramMissing) {
    // Nothing is installed, so the program cannot be started. That throws, unlike a ping that runs
    // and exits with a failure status.
    zk::ZK_helper h("127.0.0.1");
    EXPECT_THROW(h.test_ping(), std::system_error);
}

}  // namespace
