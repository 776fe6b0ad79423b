/*
 * Checks how user records are written, read back and numbered, mostly against bytes built by hand.
 * A User packs into a short form of 28 bytes or a long one of 72, and rec28, rec72 and table()
 * build the same layouts independently for decode_user_table to read. The decoder has to work out
 * which form a table uses, and several tests probe that choice. The text encoding is one setting
 * shared by the whole process, so the test that changes it must restore it for the others.
 */
#include "zk/user.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "zk/exception.hpp"
#include "zk_hex.hpp"

namespace talvo::zk {
namespace {

using test::hex;
using test::zeros;

// A 28-byte record as the terminal stores it.
Bytes rec28(int uid, int priv, std::string_view pw, std::string_view name, std::uint32_t card,
            int group, std::uint32_t pin) {
    // Offsets: slot 0, privilege 2, password 3, name 8, card 16, group 21, PIN 24. Group and PIN
    // are numbers here, which is why the short form cannot carry a PIN with letters.
    Bytes r;
    put_u16(r, static_cast<std::uint16_t>(uid));
    r.push_back(static_cast<char>(priv));
    r += encode_field(pw, 5);
    r += encode_field(name, 8);
    put_u32(r, card);
    r.push_back('\0');
    r.push_back(static_cast<char>(group));
    put_u16(r, 0);
    put_u32(r, pin);
    return r;
}

// A 72-byte record as the terminal stores it.
Bytes rec72(int uid, int priv, std::string_view pw, std::string_view name, std::uint32_t card,
            std::string_view group, std::string_view pin) {
    // Offsets: slot 0, privilege 2, password 3, name 11, card 35, group 40, PIN 48. Group and PIN
    // are text fields in this form.
    Bytes r;
    put_u16(r, static_cast<std::uint16_t>(uid));
    r.push_back(static_cast<char>(priv));
    r += encode_field(pw, 8);
    r += encode_field(name, 24);
    put_u32(r, card);
    r.push_back('\0');
    r += encode_field(group, 7);
    r.push_back('\0');
    r += encode_field(pin, 24);
    return r;
}

Bytes table(const std::vector<Bytes>& records) {
    Bytes body;
    for (const auto& r : records) body += r;
    Bytes out;
    // The leading total counts the records alone, not its own four bytes.
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

TEST(UserRecord, Defaults) {
    User u(1, "Ann", 0);
    EXPECT_EQ(u.password, "");
    EXPECT_EQ(u.group_id, "");
    EXPECT_EQ(u.user_id, "");
    EXPECT_EQ(u.card, 0);
    EXPECT_EQ(u.str(), "<User>: [uid:1, name:Ann user_id:]");
    // The 73 bytes are a leading 02 and then the long layout, so fields lie one byte further on
    // than in rec72: the name starts at 12 instead of 11.
    const Bytes want = hex("02 01 00 00") + zeros(8) + "Ann" + zeros(21) + zeros(4) + hex("01") +
                       zeros(7) + zeros(1) + zeros(24);
    EXPECT_EQ(u.repack73(), want);
    EXPECT_THROW(u.repack29(), std::invalid_argument);  // no PIN to write as a number
}

TEST(UserRecord, Repack29ByHand) {
    User u(5, "Bob", 14, "123", "3", "1001", 123456);
    // As with the long form, a leading 02 comes before the 28-byte record, and pack_user_record
    // returns the record without it. Card 123456 is 0x01e240, written 40 e2 01 00, and PIN 1001 is
    // 0x03e9. The group is at index 22, where an empty group and "0" both give zero.
    const Bytes want = hex("02 05 00 0e") + Bytes("123\0\0", 5) + Bytes("Bob\0\0\0\0\0", 8) +
                       hex("40 e2 01 00") + hex("00") + hex("03") + hex("00 00") + hex("e9 03 00 00");
    EXPECT_EQ(u.repack29(), want);
    EXPECT_EQ(pack_user_record(u, 28), want.substr(1));
    EXPECT_EQ(User(5, "Bob", 14, "", "", "1001").repack29()[22], '\0');
    EXPECT_EQ(User(5, "Bob", 14, "", "0", "1001").repack29()[22], '\0');
}

TEST(UserRecord, Repack73AndTheWriteRecord) {
    User u(300, "Carla", 2, "pw", "7", "A-17", 4294967295LL);
    const Bytes want = hex("02 2c 01 02") + Bytes("pw", 2) + zeros(6) + "Carla" + zeros(19) +
                       hex("ff ff ff ff") + hex("01") + "7" + zeros(6) + zeros(1) + "A-17" + zeros(20);
    EXPECT_EQ(u.repack73(), want);
    Bytes record = pack_user_record(u, 72);
    ASSERT_EQ(record.size(), 72u);
    EXPECT_EQ(record.substr(0, 39), want.substr(1, 39));
    EXPECT_EQ(record[39], '\0');  // the pad is written as 0 in the write record
    EXPECT_EQ(record.substr(40), want.substr(41));
}

TEST(UserRecord, FieldsCutToTheirWidth) {
    const std::string name30 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234";
    User u(1, name30, 0, "", "", "1");
    EXPECT_EQ(u.repack73().substr(12, 24), name30.substr(0, 24));
    EXPECT_EQ(u.repack29().substr(9, 8), name30.substr(0, 8));
    // Multi-byte names are cut between characters, never inside one.
    User m(1, "A\xc3\x84\xc3\x84\xc3\x84\xc3\x84", 0, "", "", "1");  // AÄÄÄÄ: 9 bytes
    // Eight bytes would end inside the fourth Ä, so the name stops at 7 bytes and a zero fills the
    // field.
    EXPECT_EQ(m.repack29().substr(9, 8), Bytes("A\xc3\x84\xc3\x84\xc3\x84\0", 8));
    // The PIN field starts at 48 and follows the same rule: the two-byte character would need
    // bytes 24 and 25 of a 24-byte field.
    Bytes pin = pack_user_record(User(1, "x", 0, "", "", std::string(23, '1') + "\xc3\xa9"), 72).substr(48);
    EXPECT_EQ(pin, std::string(23, '1') + '\0');
}

TEST(UserRecord, PackFailures) {
    struct Case {
        User u;
        int size;
    } cases[] = {
        {User(1, "x", 0, "", "", "12a"), 28},
        {User(1, "x", 0, "", "g", "1"), 28},
        {User(1, "x", 0, "", "256", "1"), 28},
        {User(1, "x", 0, "", "", "4294967296"), 28},
        {User(1, "x", 0, "", "", "-1"), 28},
        {User(65536, "x", 0, "", "", "1"), 28},
        {User(65536, "x", 0, "", "", "1"), 72},
        {User(1, "x", 256, "", "", "1"), 72},
        {User(1, "x", 0, "", "", "1", 4294967296LL), 72},
        {User(1, "x", 0, "", "", "1", -1), 28},
    };
    // Nothing is cut or wrapped to fit, unlike the text fields: a number outside its field throws.
    // The short form also needs a numeric PIN and a group that fits one byte, so "256" fails
    // there. The line after the loop packs the highest slot and PIN that still fit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.u.str());
        EXPECT_THROW(pack_user_record(c.u, c.size), std::invalid_argument);
    }
    EXPECT_EQ(pack_user_record(User(65535, "x", 0, "", "", "4294967295"), 28).substr(0, 2), hex("ff ff"));
}

TEST(UserRecord, PrivilegeBits) {
    struct Case {
        int privilege;
        bool disabled;
        int type;
        int written;
    } cases[] = {
        {0, false, 0, 0},   {2, false, 2, 2},   {6, false, 6, 6},    {14, false, 14, 14},
        {1, true, 0, 1},    {3, true, 2, 3},    {15, true, 14, 15},  {7, true, 6, 7},
        {4, false, 4, 0},   {5, true, 4, 1},    {8, false, 8, 0},    {13, true, 12, 1},
        {0x12, false, 2, 0x12}, {0x1c, false, 12, 0x10},
    };
    // Bit 0 means disabled, and the type is the privilege masked with 0x0e, so 0x12 has type 2. On
    // writing, types 0, 2, 6 and 14 are kept and others are cleared while the remaining bits stay:
    // 13 is type 12 plus the disabled bit and becomes 1, and 0x1c becomes 0x10.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.privilege);
        User u(1, "x", c.privilege);
        EXPECT_EQ(u.is_disabled(), c.disabled);
        EXPECT_EQ(u.is_enabled(), !c.disabled);
        EXPECT_EQ(u.usertype(), c.type);
        // A disabled user written back stays disabled; unknown types become 0.
        EXPECT_EQ(writable_privilege(c.privilege), c.written);
    }
}

TEST(UserRecord, JsonUnpack) {
    // Numbers and text convert both ways: password 1234 becomes "1234" and card "123" becomes 123.
    // The PIN is given as text, so its leading zeros survive. A missing key or a number with a
    // letter in it throws.
    nlohmann::json j = {{"uid", 3},      {"name", "Dee"},    {"privilege", 14}, {"password", 1234},
                        {"group_id", 2}, {"user_id", "0042"}, {"card", "123"}};
    User u = User::json_unpack(j);
    EXPECT_EQ(u.uid, 3);
    EXPECT_EQ(u.name, "Dee");
    EXPECT_EQ(u.privilege, 14);
    EXPECT_EQ(u.password, "1234");
    EXPECT_EQ(u.group_id, "2");
    EXPECT_EQ(u.user_id, "0042");
    EXPECT_EQ(u.card, 123);
    j.erase("card");
    EXPECT_THROW(User::json_unpack(j), std::invalid_argument);
    j["card"] = "12x";
    EXPECT_THROW(User::json_unpack(j), std::invalid_argument);
}

TEST(UserRecord, ProcessWideEncoding) {
    ASSERT_EQ(User::encoding(), "UTF-8");
    User u(1, "Zo\xc3\xab\xe6\x97\xa5", 0, "", "", "1");
    User::set_encoding("latin1");
    Bytes latin = u.repack29().substr(9, 8);
    // Restored before the checks, since later packing in this process uses the same setting. In
    // latin1 the ë takes one byte, eb, and the last character has no code there, so it is dropped.
    User::set_encoding("UTF-8");
    EXPECT_EQ(latin, Bytes("Zo\xeb\0\0\0\0\0", 8));
    EXPECT_EQ(u.repack29().substr(9, 8), Bytes("Zo\xc3\xab\xe6\x97\xa5\0", 8));

    // Set and read from several threads at once (the sanitizers watch).
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // The loop counter is captured by value because it changes while the threads run. The user
        // is shared by reference, which holds because the threads are joined before it goes out of
        // scope. The setters write the value already in force, so the packed size stays 73.
        threads.emplace_back([&u, i] {
            for (int k = 0; k < 200; ++k) {
                if (i % 2 == 0) User::set_encoding("UTF-8");
                EXPECT_EQ(u.repack73().size(), 73u);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(User::encoding(), "UTF-8");
}

TEST(UserTable, ShortForm) {
    // The first name loses its surrounding blanks, and the second, being empty, is replaced by
    // "NN-" and the PIN. Group and PIN are stored as numbers but come back as text.
    Bytes data = table({rec28(1, 14, "12", "  Ann  ", 77, 1, 1001), rec28(40000, 1, "", "", 0, 0, 7)});
    UserTable t = decode_user_table(data, 2);
    EXPECT_EQ(t.record_size, 28);
    ASSERT_EQ(t.users.size(), 2u);
    const User& a = t.users[0];
    EXPECT_EQ(a.uid, 1);
    EXPECT_EQ(a.privilege, 14);
    EXPECT_EQ(a.password, "12");
    EXPECT_EQ(a.name, "Ann");
    EXPECT_EQ(a.card, 77);
    EXPECT_EQ(a.group_id, "1");
    EXPECT_EQ(a.user_id, "1001");
    EXPECT_EQ(t.users[1].uid, 40000);  // slots above 32767 stay unsigned
    EXPECT_EQ(t.users[1].name, "NN-7");
    EXPECT_TRUE(t.users[1].is_disabled());
}

TEST(UserTable, LongForm) {
    // Name and group are trimmed here as well. The literal with \xff is split in two because the e
    // would otherwise be read as a further hex digit of the escape.
    Bytes data = table({rec72(3, 0, "pw", " Eve ", 5, " g1 ", " 01 "),
                        rec72(4, 6, "", "Jo\xff" "e", 0, "", "A7")});
    UserTable t = decode_user_table(data, 2);
    EXPECT_EQ(t.record_size, 72);
    ASSERT_EQ(t.users.size(), 2u);
    EXPECT_EQ(t.users[0].name, "Eve");
    EXPECT_EQ(t.users[0].group_id, "g1");
    EXPECT_EQ(t.users[0].user_id, " 01 ");  // the PIN is not trimmed
    EXPECT_EQ(t.users[0].password, "pw");
    EXPECT_EQ(t.users[1].name, "Joe");      // bytes that do not decode are dropped
    EXPECT_EQ(t.users[1].user_id, "A7");
}

TEST(UserTable, RoundTripThroughTheWriteRecords) {
    // The values are picked to fit both forms: a name of 5 bytes, a numeric PIN and a group below
    // 256. Privilege 15 is type 14 plus the disabled bit, so both must survive the trip.
    User u(41000, "\xc3\x84nne", 15, "9", "12", "12345", 99);
    UserTable s = decode_user_table(table({pack_user_record(u, 28)}), 1);
    UserTable l = decode_user_table(table({pack_user_record(u, 72)}), 1);
    for (const User* r : {&s.users.at(0), &l.users.at(0)}) {
        EXPECT_EQ(r->uid, u.uid);
        EXPECT_EQ(r->name, u.name);
        EXPECT_EQ(r->privilege, u.privilege);
        EXPECT_EQ(r->password, u.password);
        EXPECT_EQ(r->group_id, u.group_id);
        EXPECT_EQ(r->user_id, u.user_id);
        EXPECT_EQ(r->card, u.card);
    }
}

TEST(UserTable, FormFollowsTheByteTotalNotTheCounter) {
    // A user added between the counter read and the table read: 3 short
    // records while the counter said 2 (84 / 2 = 42 would have meant long).
    Bytes three = table({rec28(1, 0, "", "A", 0, 0, 1), rec28(2, 0, "", "B", 0, 0, 2),
                         rec28(3, 0, "", "C", 0, 0, 3)});
    UserTable t = decode_user_table(three, 2);
    EXPECT_EQ(t.record_size, 28);
    ASSERT_EQ(t.users.size(), 3u);
    EXPECT_EQ(t.users[2].name, "C");
    // A user removed: 2 long records while the counter said 3.
    t = decode_user_table(table({rec72(1, 0, "", "A", 0, "", "1"), rec72(2, 0, "", "B", 0, "", "2")}), 3);
    // The total of 144 bytes is two records of 72 and no multiple of 28, so the counter of 3 has
    // no say.
    EXPECT_EQ(t.record_size, 72);
    EXPECT_EQ(t.users.size(), 2u);
}

TEST(UserTable, CounterBreaksTies) {
    // 504 bytes are 18 short records or 7 long ones.
    std::vector<Bytes> shorts(18, rec28(1, 0, "", "A", 0, 0, 1));
    Bytes data = table(shorts);
    // When both forms divide the total, the one whose record count lies nearer the counter wins.
    // For 12 the distances are 6 to 18 and 5 to 7, so the long form is taken; for 13 they are 5
    // and 6, so the short one is.
    struct Case {
        std::int64_t counter;
        int form;
    } cases[] = {{18, 28}, {17, 28}, {7, 72}, {8, 72}, {12, 72}, {13, 28}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        EXPECT_EQ(decode_user_table(data, c.counter).record_size, c.form);
    }
}

TEST(UserTable, UnusableTablesFail) {
    struct Case {
        Bytes data;
        const char* message;
    } cases[] = {
        {"", "missing user data"},
        {hex("1c 00 00 00"), "missing user data"},
        {hex("00 00 00 00") + zeros(28), "missing user data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The message is compared as well as the type, hence a try block instead of EXPECT_THROW.
        // In the last row a total of zero counts as no data even though 28 bytes follow it.
        try {
            decode_user_table(c.data, 2);
            FAIL() << "no error";
        } catch (const ZKErrorResponse& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(UserTable, TableNoFormFillsIsReadInTheLongFormTailIgnored) {
    // 2 users in 150 bytes: neither 28 nor 72 divides it; two long records, 6 bytes left.
    const Bytes body = rec72(1, 0, "", "Ann", 0, "", "1") + rec72(2, 0, "", "Bob", 0, "", "2") + zeros(6);
    // 0x96 is 150 = 2 * 72 + 6. Such a table is read rather than refused, and the note records the
    // odd total; a table that divides evenly leaves the note empty.
    const UserTable t = decode_user_table(hex("96 00 00 00") + body, 2);
    EXPECT_EQ(t.record_size, 72);
    ASSERT_EQ(t.users.size(), 2u);
    EXPECT_EQ(t.users[1].name, "Bob");
    EXPECT_NE(t.note.find("150 bytes"), std::string::npos) << t.note;
    EXPECT_TRUE(decode_user_table(table({rec72(1, 0, "", "Ann", 0, "", "1")}), 1).note.empty());
}

TEST(UserTable, ShortTableFailsBytesBeyondTheTotalAreNoRecords) {
    // A table whose own total announces more than arrived is no whole table.
    Bytes cut = table({rec28(1, 0, "", "A", 0, 0, 1), rec28(2, 0, "", "B", 0, 0, 2),
                       rec28(3, 0, "", "C", 0, 0, 3)});
    cut.resize(cut.size() - 10);
    const Bytes one_of_two = hex("90 00 00 00") + rec72(1, 0, "", "A", 0, "", "1");
    // The first table announces 84 bytes but holds 74. The second announces 144 and holds 72,
    // which would pass for one whole record if the total were not compared with what arrived.
    for (const auto& [data, counter] : {std::pair{cut, 3}, std::pair{one_of_two, 2}}) {
        EXPECT_THROW(decode_user_table(data, counter), ZKErrorResponse);
    }
    // Bytes beyond the byte total are not records.
    Bytes extra = table({rec28(1, 0, "", "A", 0, 0, 1)}) + rec28(2, 0, "", "B", 0, 0, 2);
    EXPECT_EQ(decode_user_table(extra, 1).users.size(), 1u);
}

TEST(UserTable, NextIds) {
    std::vector<User> users{User(1, "a", 0, "", "", "1"), User(2, "b", 0, "", "", "2"),
                            User(3, "c", 0, "", "", "4")};
    // The next slot is the highest one plus 1, and the search for a free PIN starts from that
    // number. Here it starts at 4, which is taken, so 5 is given; gaps in the lower slots are not
    // filled.
    NextIds ids = next_ids(users);
    EXPECT_EQ(ids.next_uid, 4);
    EXPECT_EQ(ids.next_user_id, "5");
    users.push_back(User(9, "d", 0, "", "", "10"));
    users.push_back(User(5, "e", 0, "", "", "11"));
    ids = next_ids(users);
    EXPECT_EQ(ids.next_uid, 10);
    EXPECT_EQ(ids.next_user_id, "12");
    ids = next_ids({});
    EXPECT_EQ(ids.next_uid, 1);
    EXPECT_EQ(ids.next_user_id, "1");
}

// Only a PIN written exactly as the number takes it: leading zeros, signs, blanks and other
// characters do not; numbers below the first slot after the highest do not count.
TEST(UserTable, NextIdsTakesOnlyPinsWrittenAsTheNumber) {
    struct Case {
        std::vector<std::string> pins;  // of users in slots 1, 2, ...
        std::string next;
    };
    // The number of PINs sets the start, as the users fill slots from 1 up: six PINs start the
    // search at 7. From there it climbs while the number is taken, in whatever order the PINs are
    // listed. With two users it starts at 3, which is free, so the 7 further up does not matter.
    const Case cases[] = {
        {{"4", "5", "6"}, "7"},
        {{"04", "+4", " 4", "4a", "", "1"}, "7"},                 // slot 7 on
        {{"7", "8", "9", "10", "11", "12"}, "13"},
        {{"12", "10", "11", "9", "8", "7"}, "13"},
        {{"8", "9", "7", "7", "7", "7"}, "10"},                    // the same PIN twice
        {{"99999999999999999999", "7"}, "3"},                      // too long to be a number
        {{"3", "4", "3000000000"}, "5"},
    };
    for (const auto& c : cases) {
        std::vector<User> users;
        int slot = 0;
        for (const auto& pin : c.pins) users.emplace_back(++slot, "u", 0, "", "", pin);
        EXPECT_EQ(next_ids(users).next_user_id, c.next) << ::testing::PrintToString(c.pins);
    }
}

TEST(UserCommands, DeleteRequestIsUnsigned) {
    // The slot is a 16-bit unsigned number, so 40000 is 0x9c40, written 40 9c. Values outside 0 to
    // 65535 throw instead of wrapping round to another user's slot.
    EXPECT_EQ(delete_user_request(5), hex("05 00"));
    EXPECT_EQ(delete_user_request(40000), hex("40 9c"));
    EXPECT_EQ(delete_user_request(65535), hex("ff ff"));
    EXPECT_THROW(delete_user_request(65536), std::invalid_argument);
    EXPECT_THROW(delete_user_request(-1), std::invalid_argument);
}

}  // namespace
}  // namespace talvo::zk
