// Capacity counters, the user table, the punch log, the clock and the device
// commands, end to end against the fake terminal.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_terminal.hpp"
#include "zk_local.hpp"
#include "support/fake_terminal_records.hpp"
#include "zk/base.hpp"
#include "zk/const.hpp"
#include "zk/exception.hpp"
#include "zk_hex.hpp"

namespace {

namespace zk = talvo::zk;
namespace wire = talvo::test::zkwire;
namespace rec = talvo::test::zkrec;
using talvo::test::FakeTerminal;
using zk::DateTime;
using zk::ZK;
using zk::test::hex;
using Kind = FakeTerminal::FaultKind;
using Packet = FakeTerminal::Packet;
using Reply = FakeTerminal::Reply;

// Runs f and returns the message of the exception of type E it throws.
template <class E, class F>
std::string error_of(F&& f) {
    // Only E is caught here. An exception of another type passes through to the caller, so a wrong
    // error type cannot pass for the expected message.
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    // The failure is recorded without ending the test, and the empty string returned next also
    // fails the caller's comparison with its expected message.
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

// Gives each test its own fake terminal and a TCP client already connected to it. Tests shape the
// terminal through state, counter and refuse, call the client, then check both the client's fields
// and the packets the terminal received.
class ZkRecords : public ::testing::Test {
protected:
    void SetUp() override {
        talvo::test::install_records(term);
        c = std::make_unique<ZK>(term.address(), term.port(), 2, 0, false, /*ommit_ping=*/true);
        c->connect();
        // Drops what connect sent, so that tests can compare the whole command list with exactly
        // what their own calls produce.
        term.clear_received();
    }
    template <class F>
    auto state(F&& f) {
        return term.with_state(std::forward<F>(f));
    }
    void counter(const std::string& name, std::int32_t v) {
        state([&](auto& s) { s.counters[name] = v; });
    }
    // The terminal refuses the next `command`.
    void refuse(std::uint16_t command) {
        FakeTerminal::Fault f;
        f.kind = Kind::Refuse;
        f.command = command;
        term.add_fault(f);
    }
    // Counts since the last clear_received; each comparison adds 0 or 1.
    int sent(std::uint16_t command) const {
        int n = 0;
        for (auto cmd : term.commands()) n += cmd == command;
        return n;
    }
    // Keeps the order of arrival. Callers mostly index with at(0), which throws when no such
    // packet came and so fails the test instead of reading past the end.
    std::vector<Packet> packets(std::uint16_t command) const {
        std::vector<Packet> out;
        for (const auto& p : term.received())
            if (p.command == command) out.push_back(p);
        return out;
    }
    // The lambda returns by value, so the caller holds a copy that later writes to the terminal do
    // not change.
    std::vector<std::string> stored_users() {
        return state([](auto& s) { return s.users; });
    }
    // Three users in the short form: slots 1, 2 and 3 with the PINs 1, 2, 4.
    void three_short_users() {
        // The arguments of user28 are slot, privilege, password, name, card, group and PIN. Slot 3
        // carries PIN 4 on purpose: the next free slot and the next free PIN then differ.
        state([](auto& s) {
            s.users = {rec::user28(1, 0, "12", "Ann", 77, 1, 1), rec::user28(2, 14, "", "  ", 0, 0, 2),
                       rec::user28(3, 1, "", "Bob", 0, 0, 4)};
        });
    }

    // Declared before the client, so it is destroyed after it and the client never outlives the
    // terminal it talks to.
    FakeTerminal term{talvo::test::local_terminal()};
    std::unique_ptr<ZK> c;
};

// ---------------------------------------------------------------------------
// Capacity counters

TEST_F(ZkRecords, SizesFillEveryCounterAndTheTextForm) {
    const std::string prefix = "ZK tcp://" + term.address() + ":" + std::to_string(term.port());
    // Before the first read the counters are zero, and the record size shown for users is already
    // 72, the long form.
    EXPECT_EQ(c->str(), prefix + " users[72]:0/0 fingers:0/0, records:0/0 faces:0/0");
    // Same order as got below. Each counter gets 10 plus its index, so two swapped fields show up
    // as wrong numbers: users is 10, rec_cap 17, faces_cap 22.
    const char* names[] = {"users",    "fingers",  "records",    "dummy", "cards", "fingers_cap", "users_cap",
                           "rec_cap", "fingers_av", "users_av", "rec_av", "faces", "faces_cap"};
    for (int i = 0; i < 13; ++i) counter(names[i], 10 + i);
    // Has to follow the loop, which stored 20 here. With all 32 bits set, this one checks the sign
    // instead of the position.
    counter("rec_av", -1);
    EXPECT_TRUE(c->read_sizes());
    const int got[] = {c->users,    c->fingers,  c->records,  c->dummy,  c->cards,  c->fingers_cap, c->users_cap,
                       c->rec_cap, c->fingers_av, c->users_av, c->rec_av, c->faces, c->faces_cap};
    for (int i = 0; i < 13; ++i) {
        if (i == 10) continue;  // rec_av, below
        EXPECT_EQ(got[i], 10 + i) << names[i];
    }
    EXPECT_EQ(c->rec_av, -1) << "a set top bit reads as negative";
    EXPECT_EQ(c->faces_cap, 22);
    EXPECT_EQ(c->str(), prefix + " users[72]:10/16 fingers:11/15, records:12/17 faces:21/22");
    ASSERT_EQ(packets(zk::CMD_GET_FREE_SIZES).size(), 1u);
    EXPECT_EQ(packets(zk::CMD_GET_FREE_SIZES)[0].payload, "");
}

TEST_F(ZkRecords, SizesReplyLengths) {
    // Counters before the read: users 5, faces 6; the reply carries 50 and 60.
    struct Case {
        int bytes;
        bool ok;
        int users, faces;
    } cases[] = {
        {100, true, 50, 60}, {92, true, 50, 60}, {91, true, 50, 6}, {80, true, 50, 6},
        {79, false, 5, 6},   {12, false, 5, 6},  {0, false, 5, 6},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.bytes);
        // A full 92-byte reply first brings the client back to 5 and 6, so no case sees counters
        // left by the one before it.
        counter("users", 5);
        counter("faces", 6);
        counter("reply_bytes", 92);
        c->read_sizes();
        counter("users", 50);
        counter("faces", 60);
        counter("reply_bytes", k.bytes);
        if (k.ok) {
            EXPECT_TRUE(c->read_sizes());
        } else {
            // A reply short of the main block must not leave stale counters
            // that look fresh.
            EXPECT_EQ(error_of<zk::ZKErrorResponse>([&] { c->read_sizes(); }), "can't read sizes");
        }
        EXPECT_EQ(c->users, k.users);
        EXPECT_EQ(c->faces, k.faces);
    }
}

TEST_F(ZkRecords, SizesRefusedKeepsCounters) {
    counter("users", 4);
    c->read_sizes();
    counter("users", 9);
    refuse(zk::CMD_GET_FREE_SIZES);
    EXPECT_EQ(error_of<zk::ZKErrorResponse>([&] { c->read_sizes(); }), "can't read sizes");
    EXPECT_EQ(c->users, 4);
}

// ---------------------------------------------------------------------------
// User table

TEST_F(ZkRecords, UsersShortForm) {
    three_short_users();
    const auto users = c->get_users();
    ASSERT_EQ(users.size(), 3u);
    // The client started with 72; the table of 3 * 28 = 84 bytes made it change to the short form.
    EXPECT_EQ(c->user_packet_size, 28);
    EXPECT_EQ(users[0].uid, 1);
    EXPECT_EQ(users[0].name, "Ann");
    EXPECT_EQ(users[0].password, "12");
    EXPECT_EQ(users[0].card, 77);
    EXPECT_EQ(users[0].group_id, "1");
    EXPECT_EQ(users[0].user_id, "1");
    EXPECT_EQ(users[1].privilege, 14);
    EXPECT_EQ(users[1].name, "NN-2") << "a blank name takes the PIN";
    // Privilege 1 is the disabled bit alone, without a higher level.
    EXPECT_TRUE(users[2].is_disabled());
    // The highest slot is 3, so the next is 4. The PIN suggested starts from that same number, but
    // PIN 4 is taken by Bob, so it moves on to 5.
    EXPECT_EQ(c->next_uid, 4);
    EXPECT_EQ(c->next_user_id, "5");
    EXPECT_EQ(c->users, 3);
}

TEST_F(ZkRecords, UsersLongFormWithHighSlotsAndMultiByteNames) {
    state([](auto& s) {
        // Slot 40000 and card 4000000000 lie above the signed 16-bit and 32-bit ranges, so they
        // come back right only if read as unsigned. In user72 the group and the PIN are text,
        // unlike in user28.
        s.users = {rec::user72(40000, 6, "pw", "Jürgen Ĳssel", 4000000000u, "7", "A-17"),
                   rec::user72(2, 0, "", "\xFF\xFEZoe", 0, "", "18"),
                   // A name the terminal cut inside its last character.
                   rec::user72(3, 0, "", std::string(23, 'n') + "\xC3", 0, "", "19")};
    });
    const auto users = c->get_users();
    ASSERT_EQ(users.size(), 3u);
    // The lone lead byte 0xC3 filled the 24th and last byte of the name; without its second byte
    // it is no character and is dropped.
    EXPECT_EQ(users[2].name, std::string(23, 'n'));
    EXPECT_EQ(c->user_packet_size, 72);
    EXPECT_EQ(users[0].uid, 40000);
    EXPECT_EQ(users[0].name, "Jürgen Ĳssel");
    EXPECT_EQ(users[0].card, 4000000000LL);
    EXPECT_EQ(users[0].group_id, "7");
    EXPECT_EQ(users[0].user_id, "A-17");
    EXPECT_EQ(users[1].name, "Zoe") << "bytes that are not UTF-8 are dropped";
    // The highest slot counts, not the last record read: 40000 comes first in the table. No user
    // has the PIN 40001, so the PIN suggested is the same number.
    EXPECT_EQ(c->next_uid, 40001);
    EXPECT_EQ(c->next_user_id, "40001");
}

TEST_F(ZkRecords, NoUsersMeansNoTableRead) {
    // Any value other than 1 would do; it makes the reset by get_users visible.
    c->next_uid = 9;
    EXPECT_TRUE(c->get_users().empty());
    EXPECT_EQ(c->next_uid, 1);
    EXPECT_EQ(c->next_user_id, "1");
    EXPECT_EQ(sent(zk::CMD_PREPARE_BUFFER), 0);
}

TEST_F(ZkRecords, UserTableWithoutRecordsIsEmpty) {
    // The counter says two users but the table holds none: an empty list and one warning;
    // the next slot stays, and no user is written to a slot this read could not see.
    counter("users", 2);
    c->next_uid = 9;
    testing::internal::CaptureStdout();
    const auto users = c->get_users();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(users.empty());
    EXPECT_NE(out.find("WRN: missing user data"), std::string::npos) << "written without verbose";
    EXPECT_EQ(c->next_uid, 9);
    EXPECT_EQ(error_of<zk::ZKErrorResponse>([&] { c->set_user(std::nullopt, "Ann"); }), "Can't set user");
}

TEST_F(ZkRecords, UserTableFormFollowsTheTableNotTheCounter) {
    // A user added between the counter read and the table read: the counter
    // says 2, the table holds 3 short records (84 bytes).
    three_short_users();
    // Overrides the count the terminal would take from its list. Dividing 84 bytes by this 2 would
    // give 42, the size of neither form, whereas 84 is three times 28 and no multiple of 72.
    counter("users", 2);
    const auto users = c->get_users();
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(c->user_packet_size, 28);
    EXPECT_EQ(users[2].name, "Bob");
    EXPECT_EQ(users[2].user_id, "4");

    // A table of 150 bytes fits neither form: read in the long form, the 6-byte tail left.
    state([](auto& s) { s.tables[{zk::CMD_USERTEMP_RRQ, zk::FCT_USER}] = wire::le32(150) + std::string(150, 'x'); });
    // 150 is 2 * 72 + 6 and also 5 * 28 + 10, so neither size divides it. Two users come back and
    // the note names the odd length.
    EXPECT_EQ(c->get_users().size(), 2u);
    EXPECT_EQ(c->user_packet_size, 72);
    EXPECT_NE(c->user_table_note.find("150 bytes"), std::string::npos) << c->user_table_note;
}

TEST_F(ZkRecords, SetUserWithoutSlotNeedsTheUsersRead) {
    three_short_users();
    // Without a slot the client must pick one, and it knows the free ones only after get_users has
    // run in this session. The refusal comes from the client itself, before any write.
    EXPECT_EQ(error_of<zk::ZKErrorResponse>([&] { c->set_user(std::nullopt, "New"); }), "Can't set user");
    EXPECT_EQ(sent(zk::CMD_USER_WRQ), 0) << "slot 1 must not be overwritten";

    c->get_users();
    term.clear_received();
    c->set_user(std::nullopt, "New");
    // Each write is followed by a refresh, in this order; the table is not read again.
    EXPECT_EQ(term.commands(), (std::vector<std::uint16_t>{zk::CMD_USER_WRQ, zk::CMD_REFRESHDATA}));
    const auto written = packets(zk::CMD_USER_WRQ).at(0).payload;
    // Slot 4 and PIN 5 are the next free values found by get_users, since the PINs in use were 1,
    // 2 and 4. The record is short because that read switched the form.
    EXPECT_EQ(written, rec::user28(4, 0, "", "New", 0, 0, 5));
    EXPECT_EQ(stored_users().size(), 4u);
    EXPECT_EQ(c->next_uid, 5);
    EXPECT_EQ(c->next_user_id, "5");

    // A new session knows nothing of the table.
    c->disconnect();
    c->connect();
    EXPECT_THROW(c->set_user(std::nullopt, "Other"), zk::ZKErrorResponse);
}

TEST_F(ZkRecords, SetUserPrivilegeKeepsTheDisabledBit) {
    struct Case {
        // The lowest bit is kept as it is, and a level the client does not accept becomes 0. So 5,
        // which is 4 plus the disabled bit, is written as 1, while 3 and 15 pass unchanged.
        int given, written;
    } cases[] = {{0, 0}, {14, 14}, {1, 1}, {3, 3}, {15, 15}, {4, 0}, {5, 1}, {8, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.given);
        term.clear_received();
        c->set_user(5, "P", k.given);
        const auto payload = packets(zk::CMD_USER_WRQ).at(0).payload;
        // No table has been read in this test, so the long form the client starts with applies.
        ASSERT_EQ(payload.size(), 72u);
        // The privilege follows the two bytes of the slot.
        EXPECT_EQ(static_cast<unsigned char>(payload[2]), k.written);
    }
    // A disabled user read back and written again (as when cloning a
    // terminal) stays disabled.
    state([](auto& s) { s.users = {rec::user72(9, 15, "", "Ann", 0, "", "9")}; });
    const auto u = c->get_users().at(0);
    ASSERT_TRUE(u.is_disabled());
    // The order differs from that of the record: slot, name, privilege, password, group, PIN,
    // card.
    c->set_user(u.uid, u.name, u.privilege, u.password, u.group_id, u.user_id, u.card);
    EXPECT_EQ(static_cast<unsigned char>(stored_users().at(0)[2]), 15);
}

TEST_F(ZkRecords, SetUserLongFormBytes) {
    // No PIN: the slot's number. The name is cut at a character boundary:
    // 23 letters and a two-byte letter do not fit 24 bytes.
    c->set_user(5, std::string(23, 'a') + "é", 6, "secret", "12", "", 99);
    const auto payload = packets(zk::CMD_USER_WRQ).at(0).payload;
    // The fields add up to 72 bytes: slot 2, privilege 1, password 8, name 24, card 4, a zero
    // byte, group 7, another zero byte, PIN 24. The card 99 is 0x63, low byte first. The name
    // keeps its 23 letters and ends in a zero, as the two-byte letter would need bytes 24 and 25.
    EXPECT_EQ(payload, hex("0500 06") + rec::field("secret", 8) + std::string(23, 'a') + std::string(1, '\0') +
                           hex("63000000 00") + rec::field("12", 7) + hex("00") + rec::field("5", 24));
    EXPECT_EQ(sent(zk::CMD_REFRESHDATA), 1);

    // A PIN of multi-byte characters is cut whole: 25 bytes keep 23.
    std::string pin = "a";
    for (int i = 0; i < 12; ++i) pin += "ä";
    term.clear_received();
    c->set_user(6, "x", 0, "", "", pin);
    const auto p2 = packets(zk::CMD_USER_WRQ).at(0).payload;
    // The PIN starts at offset 48, that is 72 - 24. Cutting at 24 bytes would split the last
    // letter that fits in part, so one "a" and eleven two-byte letters remain, 1 + 22 = 23 bytes,
    // and a zero fills the field.
    EXPECT_EQ(p2.substr(48), pin.substr(0, 23) + std::string(1, '\0'));

    // Values the long form cannot hold fail before anything is sent.
    term.clear_received();
    // A slot has 16 bits, so 65535 is the highest it can hold.
    EXPECT_THROW(c->set_user(70000, "x"), std::invalid_argument);
    EXPECT_EQ(sent(zk::CMD_USER_WRQ), 0);
}

TEST_F(ZkRecords, SetUserShortForm) {
    three_short_users();
    c->get_users();  // the short form is in use from here on
    term.clear_received();
    c->set_user(7, "Abcdefghi", 0, "", "", "1007", 5);
    // The short form cuts the name to 8 bytes and stores the PIN as a number, 1007, not as text.
    EXPECT_EQ(packets(zk::CMD_USER_WRQ).at(0).payload, rec::user28(7, 0, "", "Abcdefgh", 5, 0, 1007));

    term.clear_received();
    // A PIN in the short form must be numeric and the group must fit its field. Both calls fail
    // while the record is being packed, so nothing reaches the terminal.
    EXPECT_EQ(error_of<zk::ZKErrorResponse>([&] { c->set_user(8, "x", 0, "", "", "12a"); }), "Can't pack user");
    EXPECT_EQ(error_of<zk::ZKErrorResponse>([&] { c->set_user(8, "x", 0, "", "300", "12"); }), "Can't pack user");
    EXPECT_EQ(sent(zk::CMD_USER_WRQ), 0);
}

TEST_F(ZkRecords, SetUserRefusedKeepsNextIds) {
    // Needed even though the table is empty: without this read set_user would fail with the very
    // same message on its own, and the refusal by the terminal would go untested.
    c->get_users();
    refuse(zk::CMD_USER_WRQ);
    EXPECT_EQ(error_of<zk::ZKErrorResponse>([&] { c->set_user(std::nullopt, "x"); }), "Can't set user");
    EXPECT_EQ(c->next_uid, 1);
    EXPECT_EQ(sent(zk::CMD_REFRESHDATA), 0);

    // Leaves the refresh as the only command refused, so the user write itself gets through this
    // time.
    term.clear_faults();
    refuse(zk::CMD_REFRESHDATA);
    EXPECT_EQ(error_of<zk::ZKErrorResponse>([&] { c->set_user(std::nullopt, "x"); }), "can't refresh data");
    // The next slot moves only once both the write and the refresh have succeeded.
    EXPECT_EQ(c->next_uid, 1) << "not moved before the terminal took the change";
}

TEST_F(ZkRecords, DeleteUser) {
    state([](auto& s) {
        s.users = {rec::user72(1, 0, "", "A", 0, "", "100"), rec::user72(2, 0, "", "B", 0, "", "200"),
                   rec::user72(40000, 0, "", "C", 0, "", "300")};
    });
    c->get_users();
    ASSERT_EQ(c->next_uid, 40001);
    term.clear_received();

    // A slot above 32767 goes out as its unsigned 16 bits.
    EXPECT_TRUE(c->delete_user(40000));
    EXPECT_EQ(term.commands(), (std::vector<std::uint16_t>{zk::CMD_DELETE_USER, zk::CMD_REFRESHDATA}));
    // 40000 is 0x9C40, sent low byte first.
    EXPECT_EQ(packets(zk::CMD_DELETE_USER).at(0).payload, hex("409c"));
    // Deleting slot 40000, one below the next slot 40001, steps the next slot back by one.
    // Deleting slot 1 below leaves it alone, because higher numbers were handed out after it.
    EXPECT_EQ(c->next_uid, 40000) << "the last slot handed out comes back";

    EXPECT_TRUE(c->delete_user(1));
    EXPECT_EQ(c->next_uid, 40000);

    // By PIN: read the table, then delete that user's slot.
    term.clear_received();
    // Slot 0 together with a PIN asks for a lookup: "200" belongs to slot 2, and the slot is what
    // goes out in the packet.
    EXPECT_TRUE(c->delete_user(0, "200"));
    EXPECT_EQ(packets(zk::CMD_DELETE_USER).at(0).payload, hex("0200"));
    EXPECT_TRUE(stored_users().empty());

    term.clear_received();
    // A PIN not found in the table is a plain false and sends no delete, whereas a refusal by the
    // terminal throws.
    EXPECT_FALSE(c->delete_user(0, "999"));
    EXPECT_EQ(sent(zk::CMD_DELETE_USER), 0);

    refuse(zk::CMD_DELETE_USER);
    EXPECT_EQ(error_of<zk::ZKErrorResponse>([&] { c->delete_user(3); }), "Can't delete user");
    EXPECT_THROW(c->delete_user(70000), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Punch log

const std::uint32_t kT1 = rec::packed_time(2024, 3, 15, 8, 30, 45);
// Each kD value is the decoded form of the packed kT value with the same number; tests store the
// packed one and expect the decoded one.
const DateTime kD1{2024, 3, 15, 8, 30, 45};
const std::uint32_t kT2 = rec::packed_time(2025, 12, 31, 23, 59, 59);
const DateTime kD2{2025, 12, 31, 23, 59, 59};

struct Punch {
    std::string user_id;
    std::int64_t uid;
    DateTime when;
    int status, punch;
};

void expect_punches(const std::vector<zk::Attendance>& got, const std::vector<Punch>& want) {
    // Ends this helper on a size mismatch, so the loop cannot index past the end of got.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].user_id, want[i].user_id);
        EXPECT_EQ(got[i].uid, want[i].uid);
        EXPECT_EQ(got[i].timestamp, want[i].when);
        EXPECT_EQ(got[i].status, want[i].status);
        EXPECT_EQ(got[i].punch, want[i].punch);
    }
}

TEST_F(ZkRecords, NoPunchesMeansNoReads) {
    three_short_users();
    EXPECT_TRUE(c->get_attendance().empty());
    // One counter read settles it: with no punches the user table is not fetched either, although
    // three users exist.
    EXPECT_EQ(term.commands(), (std::vector<std::uint16_t>{zk::CMD_GET_FREE_SIZES}));
}

TEST_F(ZkRecords, PunchForms) {
    // The shorter forms lack the PIN or the slot, so the client fills it in from the user table.
    // In the 16-byte case 1001 matches a PIN, 7 matches no PIN but a slot, and 555 matches neither
    // and serves as both PIN and slot. The 40-byte form carries both values, so users 5 and 6 need
    // no table entry.
    struct Case {
        const char* name;
        std::vector<std::string> punches;
        std::vector<Punch> want;
    } cases[] = {
        {"8 bytes: PIN by slot, else the slot number",
         {rec::punch8(3, 1, kT1, 0), rec::punch8(9, 15, kT2, 1)},
         {{"1001", 3, kD1, 1, 0}, {"9", 9, kD2, 15, 1}}},
        {"16 bytes: by PIN, by slot, else the number",
         {rec::punch16(1001, kT1, 1, 4), rec::punch16(7, kT2, 2, 5), rec::punch16(555, kT1, 3, 0)},
         {{"1001", 3, kD1, 1, 4}, {"A7", 7, kD2, 2, 5}, {"555", 555, kD1, 3, 0}}},
        {"40 bytes: PIN text, non-UTF-8 dropped",
         {rec::punch40(3, "1001", 4, kT1, 1), rec::punch40(60000, "x\xFFy", 0, kT2, 0)},
         {{"1001", 3, kD1, 4, 1}, {"xy", 60000, kD2, 0, 0}}},
        {"40 bytes, each led by the marker",
         {rec::punch_marker() + rec::punch40(3, "1001", 4, kT1, 1), rec::punch_marker() + rec::punch40(5, "5", 1, kT2, 2),
          rec::punch_marker() + rec::punch40(6, "6", 1, kT2, 2)},
         {{"1001", 3, kD1, 4, 1}, {"5", 5, kD2, 1, 2}, {"6", 6, kD2, 1, 2}}},
    };
    state([](auto& s) {
        // The PIN "A7" is text, so the number 7 can reach this user only through the slot.
        s.users = {rec::user72(3, 0, "", "Ann", 0, "", "1001"), rec::user72(7, 0, "", "Bo", 0, "", "A7")};
    });
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        state([&](auto& s) { s.punches = k.punches; });
        term.clear_received();
        expect_punches(c->get_attendance(), k.want);
        EXPECT_EQ(c->skipped_records, 0u);
        const auto prep = packets(zk::CMD_PREPARE_BUFFER);
        // One read for the user table and one for the punch log, in that order, so prep[1] is the
        // log.
        ASSERT_EQ(prep.size(), 2u);
        EXPECT_EQ(prep[1].payload, hex("01 0d00 00000000 00000000")) << "punch log read with function code 0";
    }
}

TEST_F(ZkRecords, PunchAddedBetweenCounterAndTableRead) {
    // The counter read inside get_users says ten punches; one more lands
    // before the log is read. Dividing the total by the counter would pick
    // the wrong form or step (176 / 10 = 17, 440 / 10 = 44).
    struct Case {
        const char* name;
        std::function<std::string(int)> make;
        std::string last_pin;
    } cases[] = {
        {"16 bytes", [](int i) { return rec::punch16(static_cast<std::uint32_t>(100 + i), kT1, 1, 0); }, "110"},
        {"40 bytes", [](int i) { return rec::punch40(static_cast<std::uint16_t>(i), std::to_string(100 + i), 1, kT1, 0); },
         "110"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The handler below holds this by reference, and each case needs its own count from zero.
        int calls = 0;
        state([&](auto& s) {
            s.punches.clear();
            for (int i = 0; i < 10; ++i) s.punches.push_back(k.make(i));
        });
        term.on(rec::kGetFreeSizes, [&](FakeTerminal& t, const Packet&) {
            // The reply is built before the new punch is added, so the second counter read still
            // says ten while the log read after it holds eleven. The first counter read is the one
            // get_attendance makes itself, the second the one inside get_users.
            std::vector<Reply> r{{wire::kAckOk, rec::sizes_payload(t.state)}};
            if (++calls == 2) t.state.punches.push_back(k.make(10));
            return r;
        });
        const auto got = c->get_attendance();
        // Eleven records of 16 or 40 bytes make 176 or 440 bytes; the form has to come from that
        // total and the data, not from the counter.
        ASSERT_EQ(got.size(), 11u);
        for (int i = 0; i < 11; ++i) EXPECT_EQ(got[i].user_id, std::to_string(100 + i));
        EXPECT_EQ(got.back().timestamp, kD1);
    }
    // Puts the usual handlers back, because the one set in the loop refers to a counter that ended
    // with its pass.
    talvo::test::install_records(term);
}

TEST_F(ZkRecords, PunchLogShortAndImpossibleDates) {
    // The total announces eleven 8-byte records, ten and a half arrive.
    std::string body;
    // Ten records give 80 bytes and the half record 4 more, so 84 arrive where the table's length
    // prefix says 88.
    for (int i = 0; i < 10; ++i) body += rec::punch8(static_cast<std::uint16_t>(i + 1), 1, kT1, 0);
    body += rec::punch8(11, 1, kT1, 0).substr(0, 4);
    state([&](auto& s) {
        // This list only supplies the count of eleven here; the entry in tables replaces the log
        // that would be built from it.
        s.punches.assign(11, rec::punch8(1, 1, kT1, 0));  // the counter
        s.tables[{zk::CMD_ATTLOG_RRQ, 0}] = wire::le32(88) + body;
    });
    EXPECT_THROW(c->get_attendance(), zk::ZKErrorResponse) << "a short log is not returned as the whole log";

    // A record dated the 30th of February is skipped and counted; the rest
    // of the log still arrives.
    state([](auto& s) {
        // Removes the fixed table, so that the log is built from the punches again.
        s.tables.clear();
        s.punches = {rec::punch8(1, 1, kT1, 0), rec::punch8(2, 1, rec::packed_time(2024, 2, 30, 1, 2, 3), 0),
                     rec::punch8(3, 1, kT2, 0)};
    });
    auto got = c->get_attendance();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].user_id, "3");
    EXPECT_EQ(c->skipped_records, 1u);
}

TEST_F(ZkRecords, PunchLogFaults) {
    // The counter says punches but the log holds none.
    counter("records", 3);
    // The counter of 3 makes the client fetch the log, and the empty result is accepted without an
    // exception.
    EXPECT_TRUE(c->get_attendance().empty());

    // 10 punches in 85 bytes: read as 8-byte records, the tail left, and said so.
    state([](auto& s) {
        s.counters["records"] = 10;
        std::string body;
        for (int i = 0; i < 10; ++i) body += rec::punch8(1, 1, kT1, 0);
        // The prefix matches the data this time, 10 * 8 + 5 = 85, so nothing is missing. The five
        // bytes left over are too few for a record.
        s.tables[{zk::CMD_ATTLOG_RRQ, 0}] = wire::le32(85) + body + std::string(5, '\0');
    });
    EXPECT_EQ(c->get_attendance().size(), 10u);
    EXPECT_NE(c->punch_log_note.find("85 bytes"), std::string::npos) << c->punch_log_note;
    // Otherwise the next step would still be served this odd log.
    state([](auto& s) { s.tables.clear(); });

    // A refused user read stops the punch read.
    state([](auto& s) { s.counters["users"] = 1; });
    refuse(zk::CMD_PREPARE_BUFFER);
    EXPECT_EQ(error_of<zk::ZKErrorResponse>([&] { c->get_attendance(); }), "RWB Not supported");
}

TEST_F(ZkRecords, ClearAttendance) {
    state([](auto& s) { s.punches = {rec::punch8(1, 1, kT1, 0)}; });
    EXPECT_TRUE(c->clear_attendance());
    EXPECT_TRUE(state([](auto& s) { return s.punches.empty(); }));
    // Unlike the user writes, clearing the log is not followed by a refresh.
    EXPECT_EQ(term.commands(), (std::vector<std::uint16_t>{zk::CMD_CLEAR_ATTLOG}));
    refuse(zk::CMD_CLEAR_ATTLOG);
    EXPECT_EQ(error_of<zk::ZKErrorResponse>([&] { c->clear_attendance(); }), "Can't clear response");
}

// ---------------------------------------------------------------------------
// Clock

TEST_F(ZkRecords, ReadAndSetTheClock) {
    state([](auto& s) { s.clock = 0xFFFFFFFFu; });
    // The packed form counts seconds with 31 days in each month and 12 months in each year from
    // 2000. 4294967295 leaves 15 seconds, 28 minutes and 6 hours, then 49710 days: remainder 17 by
    // 31 is the 18th, 1603 months leave 7 for August, and 133 years give 2133.
    EXPECT_EQ(c->get_time(), (DateTime{2133, 8, 18, 6, 28, 15}));

    EXPECT_TRUE(c->set_time(kD1));
    // Months and days count from zero: (24 * 12 + 2) * 31 + 14 = 9004 days, times 86400 plus 30645
    // seconds is 777976245, or 0x2E5EF9B5, low byte first.
    EXPECT_EQ(packets(zk::CMD_SET_TIME).at(0).payload, hex("b5f95e2e"));
    EXPECT_EQ(c->get_time(), kD1);

    // A fraction of a second is dropped.
    using namespace std::chrono;
    term.clear_received();
    c->set_time(kD2.to_local() + milliseconds(999));
    EXPECT_EQ(packets(zk::CMD_SET_TIME).at(0).payload, wire::le32(kT2));

    // Years the packed form would fold into another century are refused
    // before anything is sent.
    term.clear_received();
    // Reading and setting differ in range: the clock above was read as 2133, yet 2100 can no
    // longer be set.
    EXPECT_THROW(c->set_time(DateTime{2100, 1, 1, 0, 0, 0}), std::out_of_range);
    EXPECT_THROW(c->set_time(DateTime{1999, 12, 31, 0, 0, 0}), std::out_of_range);
    EXPECT_TRUE(term.commands().empty());
}

TEST_F(ZkRecords, ClockFaults) {
    // Two bytes, where a packed time takes four.
    term.on(rec::kGetTime, [](FakeTerminal&, const Packet&) { return std::vector<Reply>{{wire::kAckOk, hex("0000")}}; });
    EXPECT_THROW(c->get_time(), zk::DecodeError) << "a reply too short for a time";
    // The 30th of February.
    term.on(rec::kGetTime, [](FakeTerminal&, const Packet&) {
        return std::vector<Reply>{{wire::kAckOk, wire::le32(rec::packed_time(2024, 2, 30))}};
    });
    // The punch log skips a record with such a date, but here it is the whole answer, so the read
    // throws.
    EXPECT_THROW(c->get_time(), zk::DecodeError);
    // The refusal is applied ahead of the handler set above; otherwise get_time would throw
    // DecodeError again.
    refuse(zk::CMD_GET_TIME);
    refuse(zk::CMD_SET_TIME);
    EXPECT_EQ(error_of<zk::ZKErrorResponse>([&] { c->get_time(); }), "can't get time");
    EXPECT_EQ(error_of<zk::ZKErrorResponse>([&] { c->set_time(kD1); }), "can't set time");
}

// ---------------------------------------------------------------------------
// Device control

TEST_F(ZkRecords, DeviceCommandsBytesAndRefusals) {
    // Payload numbers are low byte first. unlock sends tenths of a second: the default 0x1e is 30,
    // and 2.9 loses its fraction before the scaling, giving 2 * 10 = 0x14. write_lcd sends the
    // line number in two bytes, a zero, a blank and the text, so line -1 becomes ffff.
    struct Case {
        const char* name;
        std::function<bool(ZK&)> run;
        std::uint16_t command;
        std::string payload;
        const char* refusal;  // nullptr: a refusal returns false
    } cases[] = {
        {"unlock()", [](ZK& z) { return z.unlock(); }, zk::CMD_UNLOCK, hex("1e000000"), "Can't open door"},
        {"unlock(2.9)", [](ZK& z) { return z.unlock(2.9); }, zk::CMD_UNLOCK, hex("14000000"), "Can't open door"},
        {"get_lock_state", [](ZK& z) { return z.get_lock_state(); }, zk::CMD_DOORSTATE_RRQ, "", nullptr},
        {"write_lcd", [](ZK& z) { return z.write_lcd(1, "Hi"); }, zk::CMD_WRITE_LCD, hex("01000020 4869"),
         "can't write lcd"},
        {"write_lcd empty", [](ZK& z) { return z.write_lcd(0, ""); }, zk::CMD_WRITE_LCD, hex("00000020"),
         "can't write lcd"},
        {"write_lcd -1", [](ZK& z) { return z.write_lcd(-1, "é"); }, zk::CMD_WRITE_LCD, hex("ffff0020 c3a9"),
         "can't write lcd"},
        {"clear_lcd", [](ZK& z) { return z.clear_lcd(); }, zk::CMD_CLEAR_LCD, "", "can't clear lcd"},
        {"refresh_data", [](ZK& z) { return z.refresh_data(); }, zk::CMD_REFRESHDATA, "", "can't refresh data"},
        {"test_voice()", [](ZK& z) { return z.test_voice(); }, zk::CMD_TESTVOICE, hex("00000000"), nullptr},
        {"test_voice(99)", [](ZK& z) { return z.test_voice(99); }, zk::CMD_TESTVOICE, hex("63000000"), nullptr},
        {"clear_data", [](ZK& z) { return z.clear_data(); }, zk::CMD_CLEAR_DATA, "", "can't clear data"},
        {"restart", [](ZK& z) { return z.restart(); }, zk::CMD_RESTART, "", "can't restart device"},
        {"poweroff", [](ZK& z) { return z.poweroff(); }, zk::CMD_POWEROFF, "", "can't poweroff"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The restart and poweroff cases end the session. Connecting sends commands of its own, so
        // it has to come before clear_received.
        if (!c->is_connect) c->connect();
        term.clear_received();
        term.clear_faults();
        EXPECT_TRUE(k.run(*c));
        ASSERT_EQ(term.commands(), (std::vector<std::uint16_t>{k.command}));
        EXPECT_EQ(term.received()[0].payload, k.payload);

        if (!c->is_connect) c->connect();
        // Set only after the successful run, since commands such as clear_data put it back to 1; 7
        // then shows whether a refused command touched it.
        c->next_uid = 7;
        refuse(k.command);
        if (k.refusal) {
            EXPECT_EQ(error_of<zk::ZKErrorResponse>([&] { k.run(*c); }), k.refusal);
        } else {
            EXPECT_FALSE(k.run(*c));
        }
        EXPECT_TRUE(c->is_connect) << "a refusal changes nothing";
        EXPECT_EQ(c->next_uid, 7);
    }
}

TEST_F(ZkRecords, RestartPoweroffAndClearDataState) {
    // The unary plus turns both lambdas into plain function pointers. Without it they have two
    // different types and the list would not compile.
    for (auto run : {+[](ZK& z) { z.restart(); }, +[](ZK& z) { z.poweroff(); }}) {
        if (!c->is_connect) c->connect();
        c->next_uid = 7;
        run(*c);
        EXPECT_FALSE(c->is_connect);
        EXPECT_EQ(c->next_uid, 1);
        // The client checks its own connection state first, so this is a connection error and not
        // a refusal from the terminal.
        EXPECT_EQ(error_of<zk::ZKErrorConnection>([&] { c->get_lock_state(); }), "instance are not connected.");
    }
    c->connect();
    state([](auto& s) {
        s.users = {rec::user72(1, 0, "", "A", 0, "", "1")};
        s.punches = {rec::punch8(1, 1, kT1, 0)};
    });
    c->next_uid = 7;
    EXPECT_TRUE(c->clear_data());
    EXPECT_TRUE(c->is_connect);
    // The user table is now known to be empty, so numbering starts over while the session stays
    // open.
    EXPECT_EQ(c->next_uid, 1);
    EXPECT_TRUE(c->get_users().empty());
}

TEST_F(ZkRecords, ArgumentsThatDoNotFitFailBeforeSending) {
    EXPECT_THROW(c->unlock(-1), std::out_of_range);
    // In tenths this would be 4294967300, just above the 32-bit limit of 4294967295. The call at
    // the end of this test stays below it: 429496729.5 loses its half and becomes 4294967290.
    EXPECT_THROW(c->unlock(429496730), std::out_of_range);
    // The line number is a signed 16-bit value, so 32767 and -32768 are the last ones that fit.
    EXPECT_THROW(c->write_lcd(32768, "x"), std::out_of_range);
    EXPECT_THROW(c->write_lcd(-32769, "x"), std::out_of_range);
    EXPECT_THROW(c->test_voice(-1), std::out_of_range);
    EXPECT_THROW(c->test_voice(4294967296LL), std::out_of_range);
    EXPECT_TRUE(term.commands().empty());
    EXPECT_TRUE(c->unlock(429496729.5));
    EXPECT_EQ(term.received().at(0).payload, wire::le32(4294967290u));
}

// The short user form over UDP, where the session starts with 28-byte users.
TEST(ZkRecordsUdp, UsersAndPunches) {
    FakeTerminal term(talvo::test::local_terminal(FakeTerminal::Config{.udp = true}));
    talvo::test::install_records(term);
    term.with_state([](auto& s) {
        s.users = {rec::user28(1, 0, "", "Ann", 0, 0, 11)};
        s.punches = {rec::punch8(1, 1, kT1, 0)};
    });
    ZK c(term.address(), term.port(), 2, 0, /*force_udp=*/true, /*ommit_ping=*/true);
    c.connect();
    // Checked before any table read: over UDP the short form is the starting value, where TCP
    // starts with 72.
    EXPECT_EQ(c.user_packet_size, 28);
    const auto punches = c.get_attendance();
    ASSERT_EQ(punches.size(), 1u);
    EXPECT_EQ(punches[0].user_id, "11");
    // Works without a get_users call here, because get_attendance has read the user table itself.
    // Slot 1 is taken, so the new user gets slot 2, and PIN 2 is free as the only one in use is
    // 11.
    c.set_user(std::nullopt, "Bo");
    EXPECT_EQ(term.with_state([](auto& s) { return s.users.back(); }), rec::user28(2, 0, "", "Bo", 0, 0, 2));
}

}  // namespace
