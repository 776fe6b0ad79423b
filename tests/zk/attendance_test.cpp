/*
 * Checks how the bytes of a punch log become Attendance records. Small builders make single
 * records of 8, 16 or 40 bytes, which are joined and given a four-byte total in front; the tests
 * pass the result to the decoder with a punch counter and a user list. The byte total and the
 * counter together select the record form, and the user list turns slots or numbers into user ids
 * where the record carries no id text. The same logs also go through the decoder that hands over
 * one punch at a time and empties its input. Logs cut short must throw, while impossible dates are
 * counted as skipped and odd totals leave a note.
 */
#include "zk/attendance.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "zk/exception.hpp"
#include "zk_hex.hpp"

namespace talvo::zk {
namespace {

using test::hex;
using test::zeros;

const DateTime T1{2024, 3, 15, 8, 30, 45};
// T1 in packed form, low byte first: 0x2E5EF9B5 = 777976245 = (24*372 + 2*31 + 14) * 86400 +
// 30645, where 30645 seconds is 08:30:45. Records are built from these bytes and compared with T1,
// so the two must stay in step.
const Bytes T1_BYTES = hex("b5 f9 5e 2e");
const Bytes FEB30 = hex("00 6a 49 2e");  // 2024-02-30 in the packed form

// Two bytes of slot, one of status, four of time and one of punch make 8. The slot is written as
// unsigned 16-bit, so 40000 fits.
Bytes rec8(int slot, int status, const Bytes& time, int punch) {
    Bytes r;
    put_u16(r, static_cast<std::uint16_t>(slot));
    r.push_back(static_cast<char>(status));
    r += time;
    r.push_back(static_cast<char>(punch));
    return r;
}

// Number 4, time 4, status 1, punch 1 and filler 6 make 16 bytes. Here the status follows the
// time, while in the other two forms it precedes it. The filler is not zero, so reading from a
// wrong offset shows in the results.
Bytes rec16(std::uint32_t number, const Bytes& time, int status, int punch) {
    Bytes r;
    put_u32(r, number);
    r += time;
    r.push_back(static_cast<char>(status));
    r.push_back(static_cast<char>(punch));
    return r + hex("ee ee") + hex("dd dd dd dd");
}

// Slot 2, id text 24, status 1, time 4, punch 1 and filler 8 make 40 bytes.
Bytes rec40(int slot, std::string_view pin, int status, const Bytes& time, int punch) {
    Bytes r;
    put_u16(r, static_cast<std::uint16_t>(slot));
    // A longer pin is cut to the 24-byte field and a shorter one is filled with zeros up to offset
    // 26, where the status goes. A pin of exactly 24 characters therefore has no zero after it.
    r += Bytes(pin).substr(0, 24);
    r.resize(26, '\0');
    r.push_back(static_cast<char>(status));
    r += time;
    r.push_back(static_cast<char>(punch));
    return r + hex("11 22 33 44 55 66 77 88");
}

// The total counts the body only, not its own four bytes: ten 8-byte records give 50 00 00 00,
// which is 80.
Bytes log_of(const Bytes& body) {
    Bytes out;
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

Bytes repeat(const Bytes& r, int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) out += r;
    return out;
}

// The first value is the slot and the last the user id. The entries cover a numeric id, an id that
// is no number, and a slot above 32767 that a signed 16-bit read would turn negative.
const std::vector<User> USERS{User(3, "Ann", 0, "", "", "1001"), User(7, "Bea", 0, "", "", "A7"),
                              User(40000, "Cy", 0, "", "", "9000")};

TEST(AttendanceRecord, TextAndDefaults) {
    Attendance a("1001", {2024, 1, 2, 3, 4, 5}, 1);
    EXPECT_EQ(a.punch, 0);
    EXPECT_EQ(a.uid, 0);
    // The brackets hold status and then punch; the uid is not part of the text.
    EXPECT_EQ(a.str(), "<Attendance>: 1001 : 2024-01-02 03:04:05 (1, 0)");
}

TEST(PunchLog, ShortForm) {
    // 24 bytes for 3 punches give 8 bytes a record. A slot known to USERS yields that user's id,
    // and an unknown one yields the slot number as text.
    PunchLog log = decode_punch_log(
        log_of(rec8(3, 1, T1_BYTES, 0) + rec8(9, 15, T1_BYTES, 5) + rec8(40000, 4, T1_BYTES, 1)), 3, USERS);
    EXPECT_EQ(log.record_size, 8);
    EXPECT_EQ(log.skipped, 0u);
    ASSERT_EQ(log.records.size(), 3u);
    const Attendance& a = log.records[0];
    EXPECT_EQ(a.user_id, "1001");
    EXPECT_EQ(a.uid, 3);
    EXPECT_EQ(a.timestamp, T1);
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.punch, 0);
    EXPECT_EQ(log.records[1].user_id, "9");  // no user in slot 9
    EXPECT_EQ(log.records[1].uid, 9);
    EXPECT_EQ(log.records[1].status, 15);
    EXPECT_EQ(log.records[1].punch, 5);
    EXPECT_EQ(log.records[2].user_id, "9000");
    EXPECT_EQ(log.records[2].uid, 40000);
}

// The number is tried as a user id first and as a slot second. 1001 is Ann's id, so the uid
// becomes 3; 7 is nobody's id but is Bea's slot, so the id becomes A7. 555 matches neither and
// serves as both, and 4000000000 shows that the uid must not be squeezed into 32 signed bits.
TEST(PunchLog, SixteenByteFormResolvesUsers) {
    struct Case {
        std::uint32_t number;
        const char* pin;
        std::int64_t uid;
    } cases[] = {{1001, "1001", 3}, {7, "A7", 7}, {555, "555", 555}, {4000000000u, "4000000000", 4000000000LL}};
    Bytes body;
    for (const auto& c : cases) body += rec16(c.number, T1_BYTES, 2, 1);
    PunchLog log = decode_punch_log(log_of(body), 4, USERS);
    EXPECT_EQ(log.record_size, 16);
    ASSERT_EQ(log.records.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log.records[i].user_id, cases[i].pin);
        EXPECT_EQ(log.records[i].uid, cases[i].uid);
        EXPECT_EQ(log.records[i].status, 2);
        EXPECT_EQ(log.records[i].punch, 1);
        EXPECT_EQ(log.records[i].timestamp, T1);
    }
}

TEST(PunchLog, FirstMatchingUserWins) {
    // Two users share slot 3 and two share id 1001, so both kinds of lookup meet a duplicate. The
    // earlier entry in the list has to win each time.
    const std::vector<User> dup{User(3, "a", 0, "", "", "1001"), User(3, "b", 0, "", "", "2002"),
                                User(8, "c", 0, "", "", "1001")};
    PunchLog s = decode_punch_log(log_of(rec8(3, 0, T1_BYTES, 0)), 1, dup);
    EXPECT_EQ(s.records.at(0).user_id, "1001");
    PunchLog l = decode_punch_log(log_of(rec16(1001, T1_BYTES, 0, 0)), 1, dup);
    EXPECT_EQ(l.records.at(0).uid, 3);
}

TEST(PunchLog, FortyByteForm) {
    // The id text comes from the record itself: slot 8 has no user and still gets X9. The third
    // pin fills all 24 bytes, so the reader must stop at the field's width and not look for a
    // zero. The literal with \xff is split because the 9 would otherwise belong to the escape.
    PunchLog log = decode_punch_log(
        log_of(rec40(3, "1001", 1, T1_BYTES, 4) + rec40(8, "X\xff" "9", 0, T1_BYTES, 0) +
               rec40(9, std::string(24, '8'), 0, T1_BYTES, 0)),
        3, USERS);
    EXPECT_EQ(log.record_size, 40);
    ASSERT_EQ(log.records.size(), 3u);
    EXPECT_EQ(log.records[0].user_id, "1001");
    EXPECT_EQ(log.records[0].uid, 3);
    EXPECT_EQ(log.records[0].status, 1);
    EXPECT_EQ(log.records[0].punch, 4);
    EXPECT_EQ(log.records[1].user_id, "X9");  // bytes that are not UTF-8 dropped
    EXPECT_EQ(log.records[1].uid, 8);
    EXPECT_EQ(log.records[2].user_id, std::string(24, '8'));
}

TEST(PunchLog, MarkerLedRecords) {
    const Bytes marker(PUNCH_MARKER);
    EXPECT_EQ(marker, hex("ff 32 35 35 00 00 00 00 00"));
    // Ten records each led by the marker (total 490).
    Bytes body;
    // With its 9-byte marker each record takes 49 bytes, so 490 bytes for 10 punches must still be
    // read as the 40-byte form.
    for (int i = 0; i < 10; ++i) body += marker + rec40(i + 1, std::to_string(100 + i), 0, T1_BYTES, 0);
    PunchLog log = decode_punch_log(log_of(body), 10, USERS);
    EXPECT_EQ(log.record_size, 40);
    ASSERT_EQ(log.records.size(), 10u);
    EXPECT_EQ(log.records[0].user_id, "100");
    EXPECT_EQ(log.records[9].user_id, "109");
    EXPECT_EQ(log.records[9].uid, 10);
    // Only the first record led by the marker.
    log = decode_punch_log(log_of(marker + rec40(1, "5", 0, T1_BYTES, 0) + rec40(2, "6", 0, T1_BYTES, 0)), 2,
                           USERS);
    // This log has 9 + 2 * 40 = 89 bytes, so a fixed step of 49 would lose the second record. The
    // marker has to be looked for at each record.
    ASSERT_EQ(log.records.size(), 2u);
    EXPECT_EQ(log.records[0].user_id, "5");
    EXPECT_EQ(log.records[1].user_id, "6");
}

TEST(PunchLog, FormFollowsTheByteTotal) {
    // The total alone cannot decide: 80 bytes could also be five records of 16 or two of 40, and
    // the counter of 10 settles it. The counter may lag by one, so an exact quotient is not
    // required either: 176 bytes are 11 records of 16 or 22 of 8, and 11 lies nearer to 10.
    struct Case {
        const char* name;
        Bytes body;
        std::int64_t counter;
        int form;
        std::size_t records;
    } cases[] = {
        {"80 bytes, 10 punches", repeat(rec8(3, 0, T1_BYTES, 0), 10), 10, 8, 10},
        {"160 bytes, 10 punches", repeat(rec16(1001, T1_BYTES, 0, 0), 10), 10, 16, 10},
        {"400 bytes, 10 punches", repeat(rec40(3, "1", 0, T1_BYTES, 0), 10), 10, 40, 10},
        // A punch arrived between the counter read and the log read.
        {"11 short records, counter 10", repeat(rec8(3, 0, T1_BYTES, 0), 11), 10, 8, 11},
        {"11 sixteen-byte records, counter 10", repeat(rec16(1001, T1_BYTES, 0, 0), 11), 10, 16, 11},
        {"11 forty-byte records, counter 10", repeat(rec40(3, "1", 0, T1_BYTES, 0), 11), 10, 40, 11},
        {"6 sixteen-byte records, counter 5", repeat(rec16(1001, T1_BYTES, 0, 0), 6), 5, 16, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PunchLog log = decode_punch_log(log_of(c.body), c.counter, USERS);
        EXPECT_EQ(log.record_size, c.form);
        EXPECT_EQ(log.records.size(), c.records);
        EXPECT_EQ(log.skipped, 0u);
        // The time sits at a different offset in each form, so a log split in the wrong form would
        // not give T1 throughout.
        for (const auto& a : log.records) EXPECT_EQ(a.timestamp, T1);
        // Only the forms that name users by slot or number need the user list.
        EXPECT_EQ(punch_log_needs_users(log_of(c.body), c.counter), c.form != 40);
    }
    // A leading marker means the 40-byte form, even though 49 bytes for one punch do not divide
    // evenly into it.
    EXPECT_FALSE(punch_log_needs_users(log_of(Bytes(PUNCH_MARKER) + rec40(3, "1", 0, T1_BYTES, 0)), 1));
}

TEST(PunchLog, ImpossibleDateIsSkippedAndCounted) {
    PunchLog log = decode_punch_log(
        log_of(rec8(3, 0, T1_BYTES, 0) + rec8(3, 0, FEB30, 0) + rec8(9, 0, T1_BYTES, 0)), 3, USERS);
    // The bad record leaves no gap and does not stop the decoding: index 1 now holds the third
    // record of the input.
    ASSERT_EQ(log.records.size(), 2u);
    EXPECT_EQ(log.skipped, 1u);
    EXPECT_EQ(log.records[1].user_id, "9");
    log = decode_punch_log(log_of(rec40(3, "1", 0, FEB30, 0) + rec40(3, "2", 0, T1_BYTES, 0)), 2, USERS);
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.skipped, 1u);
    EXPECT_EQ(log.records[0].user_id, "2");
}

// Decoded one punch at a time, a log gives the same punches in the same order, skipping
// the same records, in every form; what the receiver throws ends the decoding there.
TEST(PunchLog, OnePunchAtATimeGivesTheSamePunches) {
    struct Case {
        const char* name;
        Bytes log;
        std::int64_t counter;
    } cases[] = {
        {"short form", log_of(rec8(3, 0, T1_BYTES, 0) + rec8(3, 0, FEB30, 0) + rec8(9, 1, T1_BYTES, 1)), 3},
        {"sixteen bytes", log_of(rec16(1001, T1_BYTES, 0, 0) + rec16(77, T1_BYTES, 4, 1)), 2},
        {"forty bytes",
         log_of(rec40(3, "1", 0, FEB30, 0) + rec40(3, "2", 0, T1_BYTES, 0) + rec40(7, "A7", 2, T1_BYTES, 1)), 3},
        {"marker-led",
         log_of(Bytes(PUNCH_MARKER) + rec40(3, "1", 0, T1_BYTES, 0) + Bytes(PUNCH_MARKER) +
                rec40(3, "5", 0, T1_BYTES, 1)),
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PunchLog whole = decode_punch_log(c.log, c.counter, USERS);
        // A copy, because the call below empties the log it is given and the case's own log should
        // stay as it was.
        Bytes given_up = c.log;
        std::vector<std::string> one_by_one;
        // The punches go to the callback only; the returned log carries just the skip count and
        // the record size.
        const PunchLog each = decode_punch_log_using_up(given_up, c.counter, USERS,
                                                        [&](Attendance&& a) { one_by_one.push_back(a.str()); });
        std::vector<std::string> expected;
        for (const auto& a : whole.records) expected.push_back(a.str());
        // Without this, two decoders that both returned nothing would count as equal.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(one_by_one, expected);
        EXPECT_TRUE(each.records.empty());
        EXPECT_EQ(each.skipped, whole.skipped);
        EXPECT_EQ(each.record_size, whole.record_size);
        EXPECT_TRUE(given_up.empty());  // the log given up is left empty
    }
    int seen = 0;
    // The counter goes up before the throw, so a further call after the second would leave seen at
    // 3 or more.
    const auto stop_at_second = [&](Attendance&&) {
        if (++seen == 2) throw std::runtime_error("full");
    };
    Bytes five = log_of(repeat(rec8(3, 0, T1_BYTES, 0), 5));
    EXPECT_THROW(decode_punch_log_using_up(five, 5, USERS, stop_at_second), std::runtime_error);
    EXPECT_EQ(seen, 2);
}

// A log of many pages given up while it is decoded: the pages handed back are only ever
// ones whose records were decoded, in every form, with records across page bounds.
TEST(PunchLog, LogUsedUpAsDecodedGivesEveryPunch) {
    // Each log holds at least 1.6 million bytes, such as 200000 * 8, far more than one page of
    // memory.
    struct Case {
        const char* name;
        Bytes record;
        std::int64_t records;
    } cases[] = {
        {"short form", rec8(3, 0, T1_BYTES, 1), 200000},
        {"sixteen bytes", rec16(1001, T1_BYTES, 0, 1), 100000},
        {"forty bytes", rec40(3, "1", 0, T1_BYTES, 1), 40000},
        {"marker-led", Bytes(PUNCH_MARKER) + rec40(3, "1", 0, T1_BYTES, 1), 40000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes log = log_of(repeat(c.record, static_cast<int>(c.records)));
        std::int64_t good = 0;
        const PunchLog up = decode_punch_log_using_up(log, c.records, USERS, [&](Attendance&& a) {
            // Checks fields taken from the record's own bytes, so that a record whose memory was
            // given back too early is not counted as good.
            if (a.timestamp == T1 && a.punch == 1 && !a.user_id.empty()) ++good;
        });
        EXPECT_EQ(good, c.records);
        EXPECT_EQ(up.skipped, 0u);
        EXPECT_TRUE(log.empty());
    }
    // A log that fails to decode is left empty too.
    Bytes unfit = hex("50 00 00 00") + repeat(rec8(3, 0, T1_BYTES, 0), 5);
    // The total announces 80 bytes and only 40 follow. The input has to be emptied on this path as
    // well, so a caller cannot read it again after the exception.
    EXPECT_THROW(decode_punch_log_using_up(unfit, 10, USERS, [](Attendance&&) {}), ZKErrorResponse);
    EXPECT_TRUE(unfit.empty());
}

TEST(PunchLog, ShortLogFails) {
    // A log whose own total announces more than arrived is no whole log: the
    // punches at hand are not returned as all of them.
    Bytes ten_less_4 = log_of(repeat(rec8(3, 0, T1_BYTES, 0), 10));
    // The total still says 80 while 76 bytes are left, so nine records are whole and the log fails
    // all the same.
    ten_less_4.resize(ten_less_4.size() - 4);
    Bytes forty_less_20 = log_of(repeat(rec40(3, "1", 0, T1_BYTES, 0), 3));
    forty_less_20.resize(forty_less_20.size() - 20);
    // Every case announces more than it brings: 80 against 40, 80 against 76, 120 against 100 and
    // 4294967288 against 16. Read as a signed 32-bit number the last total would be -8 and would
    // no longer look too large.
    const struct {
        const char* name;
        Bytes data;
        int counter;
    } cases[] = {
        {"five of ten 8-byte records", hex("50 00 00 00") + repeat(rec8(3, 0, T1_BYTES, 0), 5), 10},
        {"the last 8-byte record cut", ten_less_4, 10},
        {"the last 40-byte record cut", forty_less_20, 3},
        {"a huge total with little behind it", hex("f8 ff ff ff") + repeat(rec8(3, 0, T1_BYTES, 0), 2), 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_THROW(decode_punch_log(k.data, k.counter, USERS), ZKErrorResponse);
        // The users stay for the decoding, which tells what is wrong.
        EXPECT_TRUE(punch_log_needs_users(k.data, k.counter));
    }
}

TEST(PunchLog, LogsWithoutRecordsAreEmptyWhateverTheCounter) {
    // A bare total of 80 with nothing behind it counts as an empty log, whereas the same total
    // followed by 40 bytes of records throws in the test above. The counter of 10 does not turn
    // any of these into an error.
    const struct {
        const char* name;
        Bytes data;
    } cases[] = {
        {"nothing", ""},
        {"short", hex("08 00")},
        {"just the total", hex("50 00 00 00")},
        {"total of zero", hex("00 00 00 00") + zeros(8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PunchLog log = decode_punch_log(c.data, 10, USERS);
        EXPECT_TRUE(log.records.empty());
        EXPECT_TRUE(log.note.empty());
    }
}

TEST(PunchLog, LogNoFormFillsGoesByBytesPerPunchTailIgnored) {
    const Bytes r40 = rec40(3, "77", 1, T1_BYTES, 0);
    // When no form fits, the whole-number quotient of bytes and counter guides the choice: 165 /
    // 10 gives 16, and 134 / 3 gives a step of 44, of which the first 40 bytes are the record. The
    // marker alone is 9 bytes and holds no punch, yet it still names the 40-byte form.
    const struct {
        const char* name;
        Bytes data;
        int counter;
        int form;
        std::size_t punches;
        const char* first_pin;
    } cases[] = {
        // 85 / 10 = 8: the 8-byte form, 5 bytes of tail left.
        {"85 bytes for 10", log_of(repeat(rec8(3, 0, T1_BYTES, 0), 10) + zeros(5)), 10, 8, 10, "1001"},
        {"165 bytes for 10", log_of(repeat(rec16(1001, T1_BYTES, 1, 0), 10) + zeros(5)), 10, 16, 10, "1001"},
        // 44-byte steps: each 40-byte record followed by 4 bytes the terminal pads with.
        {"records padded to 44", log_of(repeat(r40 + zeros(4), 3) + zeros(2)), 3, 40, 3, "77"},
        {"marker alone", log_of(Bytes(PUNCH_MARKER)), 10, 40, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PunchLog log = decode_punch_log(c.data, c.counter, USERS);
        EXPECT_EQ(log.record_size, c.form);
        // Has to stop the test on a mismatch, since front() and back() below are undefined on an
        // empty vector. The marker-only case expects no records and skips them.
        ASSERT_EQ(log.records.size(), c.punches);
        if (c.punches > 0) {
            EXPECT_EQ(log.records.front().user_id, c.first_pin);
            EXPECT_EQ(log.records.back().timestamp, T1);
        }
        EXPECT_NE(log.note.find("fits no record form exactly"), std::string::npos) << log.note;
    }
    // Ten records of 8 fill the total exactly, so no note is left.
    EXPECT_TRUE(decode_punch_log(log_of(repeat(rec8(3, 0, T1_BYTES, 0), 10)), 10, USERS).note.empty());
}

}  // namespace
}  // namespace talvo::zk
