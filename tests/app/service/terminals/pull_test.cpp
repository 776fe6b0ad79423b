// The terminal driver against the fake terminal.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/service/terminals/pull.hpp"
#include "support/test_terminal.hpp"
#include "zk/exception.hpp"

namespace {

namespace zkwire = talvo::test::zkwire;
namespace zkrec = talvo::test::zkrec;
namespace zkdev = talvo::test::zkdev;
using talvo::app::service::terminals::CommKey;
using talvo::app::service::terminals::DriverError;
using talvo::app::service::terminals::PullDriver;
using talvo::test::FakeTerminal;
using talvo::test::TestTerminal;
using State = FakeTerminal::State;
using Fault = FakeTerminal::Fault;
using Kind = FakeTerminal::FaultKind;

// A 72-byte user record as written to the terminal.
struct Written {
    int slot;
    int privilege;
    std::string password, name, group, pin;
    std::uint32_t card;
};

// Cuts a fixed-width field at its first NUL. A field filled to its full width has none; find then
// gives npos and the whole field is returned.
std::string cstr(const std::string& field) { return field.substr(0, field.find('\0')); }

// Fields are read at fixed offsets: slot at 0, privilege at 2, password at 3, name at 11, card at
// 35, group at 40 and PIN at 48. The card comes last here because the initialiser follows the
// member order of Written, not the order in the record. A record shorter than 48 bytes makes
// substr throw.
Written decode72(const std::string& r) {
    return {zkwire::rd16(r, 0), static_cast<unsigned char>(r[2]), cstr(r.substr(3, 8)), cstr(r.substr(11, 24)),
            cstr(r.substr(40, 7)), cstr(r.substr(48, 24)), zkwire::rd32(r, 35)};
}

// Keeps the order of arrival, so callers can index the result as the sequence in which the driver
// sent that command.
std::vector<FakeTerminal::Packet> sent(FakeTerminal& term, std::uint16_t command) {
    std::vector<FakeTerminal::Packet> out;
    for (auto& p : term.received())
        if (p.command == command) out.push_back(p);
    return out;
}

// A text key counts only if it is made of ASCII digits alone; a sign, blank, letter or point makes
// it 0. Larger numbers wrap at 32 bits, so 4294967296 gives 0 and 4294967297 gives 1. A negative
// integer key gives 0 as well.
TEST(CommKey, TextAndIntegerForms) {
    struct Case {
        CommKey key;
        std::uint32_t want;
    } cases[] = {
        {std::string(""), 0},          {std::string("0"), 0},         {std::string("0042"), 42},
        {std::string("12a"), 0},       {std::string("-5"), 0},        {std::string("+5"), 0},
        {std::string(" 5"), 0},        {std::string("5 "), 0},        {std::string("1.5"), 0},
        {std::string("\xd9\xa3"), 0},  // ARABIC-INDIC DIGIT THREE: a digit, but not ASCII
        {std::string("4294967296"), 0}, {std::string("4294967297"), 1},
        {std::string("99999999999999999999999"), static_cast<std::uint32_t>(99999999999999999999999.0 * 0) + 0},
        {std::int64_t{77}}, {std::int64_t{-3}, 0}, {std::int64_t{0}, 0},
    };
    cases[12].want = 0;
    {
        // 99999999999999999999999 mod 2^32, worked out digit by digit.
        std::uint32_t v = 0;
        // Unsigned arithmetic wraps at 2^32 on each step, which leaves the same remainder as
        // reducing the whole number at the end.
        for (char c : std::string("99999999999999999999999")) v = v * 10U + static_cast<std::uint32_t>(c - '0');
        cases[12].want = v;
    }
    // The entry for 77 lists no expected value and would otherwise compare with 0. The indexes 12
    // and 13 depend on the order of the table, so a row inserted before them means changing both.
    cases[13].want = 77;
    for (const auto& c : cases) {
        EXPECT_EQ(talvo::app::service::terminals::comm_key_value(c.key), c.want) << talvo::app::service::terminals::comm_key_text(c.key);
        // The constructor never fails on a key, and sends nothing.
        PullDriver d("127.0.0.1", 1, c.key, 0.2);
        EXPECT_EQ(d.comm_key(), c.want);
        EXPECT_FALSE(d.connected());
    }
    // The text form keeps the key as given, even where its value differs: -3 has the value 0 and
    // "007" keeps its zeros.
    EXPECT_EQ(talvo::app::service::terminals::comm_key_text(std::int64_t{-3}), "-3");
    EXPECT_EQ(talvo::app::service::terminals::comm_key_text(std::string("007")), "007");
}

// Shared setup for tests that drive one fake terminal. A test usually fills the user table, opens
// a session, calls the driver and then looks at the packets the terminal received.
class Driver : public ::testing::Test {
protected:
    Driver() : t(2) {}
    // The packet list is cleared after connecting, so tests that count packets see none of the
    // handshake.
    std::unique_ptr<PullDriver> open(const CommKey& key = std::int64_t{0}) {
        auto d = std::make_unique<PullDriver>(t.ip(), t.port(), key, 1.0);
        d->connect();
        t.term.clear_received();
        return d;
    }
    // Replaces the whole user table rather than adding to it.
    void users(std::vector<std::string> records) {
        t.term.with_state([&](State& s) { s.users = std::move(records); });
    }
    // Decodes the user records sent since the list was last cleared, which shows what the driver
    // wrote rather than what the terminal made of it.
    std::vector<Written> writes() {
        std::vector<Written> out;
        for (auto& p : sent(t.term, zkrec::kUserWrq)) out.push_back(decode72(p.payload));
        return out;
    }
    TestTerminal t;
};

// Walks one terminal through a rejected key, calls without a session, a normal session, a refused
// exit and a restart. In each ending, connected() must come back false, even when disconnect
// throws.
TEST_F(Driver, Lifecycle) {
    t.term.with_state([](State& s) { s.comm_key = 123; });
    {
        PullDriver wrong(t.ip(), t.port(), std::string("124"), 1.0);
        try {
            wrong.connect();
            ADD_FAILURE() << "a wrong key connected";
        } catch (const talvo::zk::ZKErrorResponse& e) {
            EXPECT_STREQ(e.what(), "Unauthenticated");
        }
        // A rejected key must leave neither a session nor a client object behind.
        EXPECT_FALSE(wrong.connected());
        EXPECT_EQ(wrong._conn(), nullptr);
    }
    // Leading zeros do not change the value, so "00123" matches the terminal's key 123.
    PullDriver d(t.ip(), t.port(), std::string("00123"), 1.0);
    EXPECT_FALSE(d.connected());
    EXPECT_THROW(d.get_users(), DriverError);  // no session: nothing sent
    t.term.clear_received();
    d.disconnect();  // never connected: nothing sent, no error
    EXPECT_TRUE(t.term.received().empty());
    // connect returns the driver itself, so calls can be chained.
    EXPECT_EQ(&d.connect(), &d);
    EXPECT_TRUE(d.connected());
    EXPECT_NE(d._conn(), nullptr);
    d.disconnect();
    EXPECT_FALSE(d.connected());
    const auto after = t.term.received().size();
    d.disconnect();  // a second disconnect sends nothing
    EXPECT_EQ(t.term.received().size(), after);

    // A refused end of session still clears the session, and the refusal passes on.
    d.connect();
    // Only the exit command is refused, so connecting still works and the error arises in
    // disconnect.
    t.term.add_fault(Fault{Kind::Refuse, zkwire::kExit});
    EXPECT_THROW(d.disconnect(), talvo::zk::ZKErrorResponse);
    EXPECT_FALSE(d.connected());

    // After restart the driver still holds the session, but the client is closed.
    t.term.clear_faults();
    // The earlier refusal has to be gone here, or it could hide the error that the closed client
    // raises.
    d.connect();
    d.restart();
    EXPECT_TRUE(d.connected());
    try {
        d.disconnect();
        ADD_FAILURE() << "disconnect after restart did not fail";
    } catch (const talvo::zk::ZKErrorConnection& e) {
        EXPECT_STREQ(e.what(), "instance are not connected.");
    }
    EXPECT_FALSE(d.connected());
}

TEST_F(Driver, UnreachableAddressFailsOnlyAtConnect) {
    PullDriver d(t.ip(), 1, std::int64_t{0}, 0.5);  // port 1: nothing listens
    EXPECT_THROW(d.connect(), talvo::zk::ZKNetworkError);
    EXPECT_FALSE(d.connected());
}

TEST_F(Driver, GetInfoReadsTenValuesInOrder) {
    auto d = open();
    const auto info = d->get_info();
    // The dump is compared as text, so the order of the keys is checked too, and fp_version must
    // be a number while the other values are strings.
    EXPECT_EQ(info.dump(),
              R"({"serial":"SN-TEST-1","name":"Test terminal","model":"Test terminal","firmware":"Ver 6.60 Apr 28 2017",)"
              R"("platform":"ZMM220_TFT","mac":"00:17:61:00:00:01","fp_version":10,)"
              R"("network":{"ip":"10.0.0.9","mask":"255.255.255.0","gateway":"10.0.0.1"}})");
    // Rebuilds the sequence of requests. Option names are cut at the NUL that ends them, and any
    // unexpected command shows up as its number in the comparison.
    std::vector<std::string> asked;
    for (const auto& p : t.term.received()) {
        if (p.command == zkdev::kOptionsRrq) asked.push_back(p.payload.substr(0, p.payload.find('\0')));
        else if (p.command == zkdev::kGetVersion) asked.push_back("<version>");
        else asked.push_back("<" + std::to_string(p.command) + ">");
    }
    // "~DeviceName" is asked for twice because both name and model are filled from it.
    EXPECT_EQ(asked, (std::vector<std::string>{"~SerialNumber", "~DeviceName", "~DeviceName", "<version>",
                                               "~Platform", "MAC", "~ZKFPVersion", "IPAddress", "NetMask",
                                               "GATEIPAddress"}));

    // An option the terminal does not know must become an empty string and not fail the whole
    // call.
    t.term.with_state([](State& s) { s.options.erase("~DeviceName"); });
    const auto refused = d->get_info();
    EXPECT_EQ(refused["name"], "");
    EXPECT_EQ(refused["model"], "");
    d->disconnect();
}

TEST_F(Driver, RecordCountInAFreshSession) {
    auto d = open();
    EXPECT_EQ(d->get_record_count(), 0);
    // The punch is added while the session is open, so the second count must come from the
    // terminal and not from a value kept from the first.
    t.term.with_state([](State& s) { s.punches = {zkrec::punch40(1, "7", 1, zkrec::packed_time(2024, 1, 2), 0)}; });
    EXPECT_EQ(d->get_record_count(), 1);
    d->disconnect();
}

// Each case gives the table before the call, the arguments and the one record expected. A known
// PIN keeps its slot; a new one gets the slot after the highest in use, so 57 leads to 58 although
// lower slots are free, and an empty table leads to 1. Privilege 3 is written as 0, while 2 and 14
// pass unchanged. No password keeps the stored one, and an empty card becomes 0.
TEST_F(Driver, SetUser) {
    struct Case {
        const char* what;
        std::vector<std::string> before;
        std::string pin, card;
        int privilege;
        std::optional<std::string> password;
        Written want;
    } cases[] = {
        {"new PIN on an empty terminal", {}, "100", "", 0, std::nullopt, {1, 0, "", "Ann", "", "100", 0}},
        {"new PIN after slot 57, lower slots free",
         {zkrec::user72(3, 0, "", "A", 0, "", "3"), zkrec::user72(57, 0, "", "B", 0, "", "57")},
         "100", "00123", 3, std::string("99"), {58, 0, "99", "Ann", "", "100", 123}},
        {"known PIN keeps slot and password", {zkrec::user72(9, 0, "4321", "Old", 5, "7", "100")},
         "100", "", 14, std::nullopt, {9, 14, "4321", "Ann", "", "100", 0}},
        {"empty password clears it", {zkrec::user72(9, 0, "4321", "Old", 5, "7", "100")},
         "100", "", 2, std::string(""), {9, 2, "", "Ann", "", "100", 0}},
        {"a text replaces it", {zkrec::user72(9, 0, "4321", "Old", 5, "7", "100")},
         "100", "42", 0, std::string("77"), {9, 0, "77", "Ann", "", "100", 42}},
        {"first of two users sharing the PIN",
         {zkrec::user72(4, 0, "", "X", 0, "", "100"), zkrec::user72(8, 0, "", "Y", 0, "", "100")},
         "100", "", 0, std::nullopt, {4, 0, "", "Ann", "", "100", 0}},
        {"leading zeros do not match", {zkrec::user72(4, 0, "", "X", 0, "", "0100")},
         "100", "", 0, std::nullopt, {5, 0, "", "Ann", "", "100", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The table is set before the session opens, so the driver meets it from its first read.
        users(c.before);
        auto d = open();
        d->set_user(c.pin, "Ann", c.card, c.privilege, c.password);
        const auto w = writes();
        // Stops the test here on a mismatch, since the checks below index the first write.
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].slot, c.want.slot);
        EXPECT_EQ(w[0].privilege, c.want.privilege);
        EXPECT_EQ(w[0].password, c.want.password);
        EXPECT_EQ(w[0].name, c.want.name);
        // The group is cleared on every write, even for a user who had group "7" before.
        EXPECT_EQ(w[0].group, "");
        EXPECT_EQ(w[0].pin, c.want.pin);
        EXPECT_EQ(w[0].card, c.want.card);
        d->disconnect();
    }
}

// A card must be a plain decimal that fits in 32 bits. 4294967296 is one above the largest such
// value and is refused, whereas a communication key of that size wraps to 0.
TEST_F(Driver, SetUserWithBadCardWritesNothing) {
    for (const char* card : {"12a", "1.5", "-1", "4294967296"}) {
        auto d = open();
        EXPECT_THROW(d->set_user("100", "Ann", card), DriverError) << card;
        EXPECT_TRUE(writes().empty());
        d->disconnect();
    }
}

TEST_F(Driver, SetUserWithoutAReadableUserTableWritesNothing) {
    // The terminal counts two users but its user table comes back empty: which slots are
    // taken is unknown, so no new user goes into one.
    users({zkrec::user72(1, 0, "", "Zoe", 0, "", "5")});
    t.term.with_state([](State& s) {
        // The count now disagrees with the table, whose reply is just a length of zero. That
        // mismatch is what tells an unreadable table from an empty terminal, where slot 1 would be
        // right.
        s.counters["users"] = 2;
        s.tables[{zkwire::kUserTempRrq, zkwire::kFctUser}] = zkwire::le32(0);
    });
    auto d = open();
    EXPECT_THROW(d->set_user("100", "Ann"), DriverError);
    EXPECT_TRUE(writes().empty());
}

TEST_F(Driver, PinAddressedOperations) {
    // Slots 4 and 8 share PIN 100, so the slot that reaches the terminal shows which of the two an
    // operation picked.
    const std::vector<std::string> table = {zkrec::user72(4, 0, "", "X", 0, "", "100"),
                                            zkrec::user72(8, 0, "", "Y", 0, "", "100"),
                                            zkrec::user72(9, 0, "", "Z", 0, "", "200")};
    users(table);
    auto d = open();

    // Templates go to the last user of a shared PIN.
    EXPECT_EQ(d->set_user_templates("100", {{0, "T0"}, {6, std::string("\x01\x00\x02", 3)}}), 2);
    const auto saved = t.dev.with([](State&, talvo::test::DeviceState& ds) { return ds.saves; });
    EXPECT_EQ(saved, 1);
    const auto upload = t.dev.with([](State&, talvo::test::DeviceState& ds) { return ds.last_upload; });
    EXPECT_NE(upload.find(std::string("\x01\x00\x02", 3)), std::string::npos);
    EXPECT_EQ(zkwire::rd16(upload, 12 + 1), 8);  // first user entry: slot of the last "100"

    // Delete and enrol take the first.
    t.term.clear_received();
    d->delete_user("100");
    auto del = sent(t.term, zkrec::kDeleteUser);
    ASSERT_EQ(del.size(), 1u);
    // The delete request names the user by slot, not by PIN, and slot 4 is the first holder of PIN
    // 100.
    EXPECT_EQ(zkwire::rd16(del[0].payload, 0), 4);
    d->disconnect();

    // Operations on a PIN that is not in the table. Templates and enrolment report an error, while
    // a delete has nothing to do and returns quietly. "0200" must not match "200", because PINs
    // are compared as text.
    struct Missing {
        const char* what;
        std::function<void(PullDriver&)> call;
        const char* text;  // nullptr: no error
    } missing[] = {
        {"templates", [](PullDriver& x) { x.set_user_templates("0200", {{0, "T"}}); },
         "user 0200 not present on device"},
        {"enrol", [](PullDriver& x) { x.enroll_user("300"); }, "user 300 is not on the device yet"},
        {"delete", [](PullDriver& x) { x.delete_user("300"); }, nullptr},
    };
    for (const auto& m : missing) {
        SCOPED_TRACE(m.what);
        // The table is restored for each case, since the delete above went to the same terminal.
        users(table);
        auto e = open();
        if (m.text) {
            try {
                m.call(*e);
                ADD_FAILURE() << "no error";
            } catch (const DriverError& err) {
                EXPECT_STREQ(err.what(), m.text);
            }
        } else {
            m.call(*e);
        }
        // Only the user table was read: nothing written.
        for (const auto& p : t.term.received())
            EXPECT_TRUE(p.command == zkwire::kPrepareBuffer || p.command == zkwire::kReadBuffer ||
                        p.command == zkwire::kFreeData || p.command == zkrec::kGetFreeSizes ||
                        p.command == zkwire::kUserTempRrq)
                << p.command;
        e->disconnect();
    }

    // An empty template list sends nothing at all.
    auto e = open();
    EXPECT_EQ(e->set_user_templates("100", {}), 0);
    EXPECT_TRUE(t.term.received().empty());
    e->disconnect();
}

TEST(LoopbackBlock, NeverTheMachinesOwnBlock) {
    // The values lie around the points where 16 bits wrap: 65535 and 65536 are neighbours, and
    // 4194304 is 64 times 65536, so its low 16 bits are zero just like those of pid 0. None of
    // them may give a block with both parts 0.
    for (long pid : {0L, 1L, 255L, 65534L, 65535L, 65536L, 4194304L}) {
        const auto b = talvo::test::loopback_block_for(pid);
        EXPECT_FALSE(b.a() == 0 && b.b() == 0) << pid;
        EXPECT_LE(b.a(), 255u);
        EXPECT_LE(b.b(), 255u);
    }
    // Neighbouring process ids must get different blocks, so that test processes running side by
    // side do not share addresses.
    EXPECT_NE(talvo::test::loopback_block_for(100).prefix(), talvo::test::loopback_block_for(101).prefix());
    const auto& mine = talvo::test::loopback_block();
    EXPECT_EQ(mine.host(7), mine.prefix() + ".7");
    EXPECT_EQ(mine.network(), mine.prefix() + ".0/24");
    // The arguments are the first host and the prefix length: 16 with /28 covers hosts 16 to 31.
    EXPECT_EQ(mine.network(16, 28), mine.prefix() + ".16/28");
}

TEST(FakeTerminalMove, AnswersOnlyAtItsNewAddress) {
    TestTerminal t(4);
    // The old address is copied before the move, because ip() and port() report the new one
    // afterwards.
    const std::string old_ip = t.ip();
    const auto old_port = t.port();
    t.term.move_to(talvo::test::loopback_block().host(5), 0);
    EXPECT_EQ(t.ip(), talvo::test::loopback_block().host(5));
    PullDriver gone(old_ip, old_port, std::int64_t{0}, 0.5);
    EXPECT_THROW(gone.connect(), talvo::zk::ZKNetworkError);
    PullDriver here(t.ip(), t.port(), std::int64_t{0}, 0.5);
    here.connect();
    EXPECT_EQ(here.get_info()["serial"], "SN-TEST-1");  // state and handlers moved along
    here.disconnect();
}

}  // namespace
