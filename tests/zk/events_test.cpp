/*
 * Runs hand-built packets through the enrolment helpers and the live-capture decoder and compares
 * the results with values worked out by hand. For enrolment, event() builds packets that are fed
 * in order to an EnrollTracker until feed() reports the end. For live capture, split_live_packet
 * strips the headers, split_live_records cuts the payload by size, and decode_live_record turns a
 * record into an Attendance, finding the slot through the user list. Numbers in the byte strings
 * are little-endian.
 */
#include "zk/events.hpp"

#include <gtest/gtest.h>

#include "zk/const.hpp"
#include "zk_hex.hpp"

namespace talvo::zk {
namespace {

using test::hex;
using test::zeros;

// An event packet: the headers (16 bytes on TCP, 8 on UDP), the result code,
// padded or cut to `length` bytes.
Bytes event(bool tcp, std::uint16_t code, std::size_t length = 0) {
    // The code sits right after the headers, so an uncut packet has 24 bytes on TCP and 16 on UDP.
    // A length of 0 keeps that size; 17 on TCP leaves just the low byte of the code.
    Bytes p = zeros(tcp ? 16 : 8);
    put_u16(p, code);
    p += zeros(6);
    if (length) p.resize(length, '\0');
    return p;
}

TEST(EnrolStart, Requests) {
    // Over TCP the ID is text padded to 24 bytes, followed by the finger and 01, 26 bytes in all.
    // Over UDP it is a 32-bit number and the finger, 5 bytes.
    EXPECT_EQ(start_enroll_request("12", 0, true), hex("31 32") + zeros(22) + hex("00 01"));
    EXPECT_EQ(start_enroll_request("12", 0, false), hex("0c 00 00 00 00"));
    EXPECT_EQ(start_enroll_request("4294967295", 9, false), hex("ff ff ff ff 09"));
    // Byte 24 would fall inside the two-byte character, so the whole character goes and a zero
    // takes its place.
    EXPECT_EQ(start_enroll_request(std::string(23, '1') + "\xc3\xa9", 1, true),
              std::string(23, '1') + zeros(1) + hex("01 01"));
    EXPECT_THROW(start_enroll_request("A12", 0, false), std::invalid_argument);
    EXPECT_THROW(start_enroll_request("4294967296", 0, false), std::invalid_argument);
    EXPECT_THROW(start_enroll_request("1", 128, true), std::invalid_argument);
}

TEST(EnrolEvent, ResultCode) {
    EXPECT_EQ(enroll_result_code(event(true, 100), true), 100);
    EXPECT_EQ(enroll_result_code(event(false, 0x1234), false), 0x1234);
    EXPECT_EQ(enroll_result_code(event(true, 0x0105, 17), true), 5);  // high byte missing reads 0
    EXPECT_EQ(enroll_result_code(zeros(3), true), 0);
    // A result is present once both bytes of the code are there: 16 + 2 = 18 on TCP, 8 + 2 = 10 on
    // UDP. That tells a cut packet, whose code reads 0, from a real 0.
    EXPECT_FALSE(enroll_has_result(event(true, 0, 17), true));
    EXPECT_TRUE(enroll_has_result(event(true, 0, 18), true));
    EXPECT_TRUE(enroll_has_result(event(false, 0, 10), false));
    EXPECT_FALSE(enroll_has_result(event(false, 0, 9), false));
}

struct Script {
    const char* name;
    bool tcp;
    std::vector<Bytes> packets;
    bool enrolled;
    std::size_t consumed;  // packets taken before the enrolment ended
};

// An accepted scan is a pair of events, code 1 and then 100, so three scans make 6 packets and the
// verdict is the 7th.
std::vector<Bytes> accepted_scans(bool tcp, int n) {
    std::vector<Bytes> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(event(tcp, 1));
        out.push_back(event(tcp, 100));
    }
    return out;
}

std::vector<Bytes> plus(std::vector<Bytes> a, const std::vector<Bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(EnrolTracker, Scripts) {
    // After three accepted scans, a final event enrols if it holds a complete code 0. A pair that
    // is not accepted costs two packets, which is how 2 + 6 + 1 = 9 comes about. As a first event,
    // code 0 ends the enrolment over TCP but lets it go on over UDP.
    const Script scripts[] = {
        {"success over TCP", true, plus(accepted_scans(true, 3), {event(true, 0)}), true, 7},
        {"success over UDP", false, plus(accepted_scans(false, 3), {event(false, 0)}), true, 7},
        {"duplicate finger", true, plus(accepted_scans(true, 3), {event(true, 5)}), false, 7},
        {"final time-out", true, plus(accepted_scans(true, 3), {event(true, 4)}), false, 7},
        {"final event too short to hold a code (TCP)", true,
         plus(accepted_scans(true, 3), {event(true, 0, 16)}), false, 7},
        {"final event with half a code (TCP)", true, plus(accepted_scans(true, 3), {event(true, 0, 17)}),
         false, 7},
        {"final event too short to hold a code (UDP)", false,
         plus(accepted_scans(false, 3), {event(false, 0, 9)}), false, 7},
        {"first event 0 over TCP ends", true, {event(true, 0)}, false, 1},
        {"first event 4 ends", true, {event(true, 4)}, false, 1},
        {"first event 6 over UDP ends", false, {event(false, 6)}, false, 1},
        {"first event 0 over UDP goes on", false, plus({event(false, 0)}, {event(false, 100), event(false, 1), event(false, 100), event(false, 1), event(false, 100), event(false, 0)}), true, 7},
        {"first event of bare headers is not examined", true,
         plus({zeros(16), event(true, 100)}, plus(accepted_scans(true, 2), {event(true, 0)})), true, 7},
        {"second event 6 ends", true, {event(true, 1), event(true, 6)}, false, 2},
        {"second event 1 repeats the cycle", true,
         plus({event(true, 1), event(true, 1)}, plus(accepted_scans(true, 3), {event(true, 0)})), true, 9},
        {"short second event repeats the cycle", true,
         plus({event(true, 1), zeros(8)}, plus(accepted_scans(true, 3), {event(true, 0)})), true, 9},
    };
    for (const auto& s : scripts) {
        SCOPED_TRACE(s.name);
        EnrollTracker t(s.tcp);
        std::size_t used = 0;
        for (const auto& p : s.packets) {
            ++used;
            // Stopping at the first true leaves the number of the deciding packet in used, so a
            // tracker that ends too early or too late fails on the count.
            if (t.feed(p)) break;
        }
        EXPECT_TRUE(t.done());
        EXPECT_EQ(t.enrolled(), s.enrolled);
        EXPECT_EQ(used, s.consumed);
    }
}

TEST(EnrolTracker, CountsScansAndStages) {
    EnrollTracker t(true);
    EXPECT_EQ(t.stage(), EnrollTracker::Stage::First);
    t.feed(event(true, 1));
    EXPECT_EQ(t.stage(), EnrollTracker::Stage::Second);
    t.feed(event(true, 100));
    EXPECT_EQ(t.attempts(), 2);
    EXPECT_EQ(t.cycles(), 2);
    t.feed(event(true, 1));
    t.feed(event(true, 3));  // neither accepted nor ended: the cycle repeats
    EXPECT_EQ(t.attempts(), 2);
    EXPECT_EQ(t.last_code(), 3);
    EXPECT_FALSE(t.done());
    // Feeding after the end changes nothing.
    EnrollTracker ended(true);
    // Code 4 as a first event ends the enrolment. The later 0 still gets true from feed() but
    // cannot turn the outcome into a success.
    EXPECT_TRUE(ended.feed(event(true, 4)));
    EXPECT_TRUE(ended.feed(event(true, 0)));
    EXPECT_FALSE(ended.enrolled());
}

TEST(EnrolTracker, EndlessEventsHitTheCycleCap) {
    EnrollTracker t(true, 5);
    std::size_t fed = 0;
    // Code 1 in both places of a pair completes no scan, so the cap has to end the loop: 5 cycles
    // of 2 events are 10 packets. The bound of 1000 keeps the test from hanging if the cap failed.
    while (!t.done() && fed < 1000) {
        t.feed(event(true, 1));
        ++fed;
    }
    EXPECT_TRUE(t.done());
    EXPECT_FALSE(t.enrolled());
    EXPECT_EQ(fed, 10u);
    // Accepted scans within the cap still finish normally.
    EnrollTracker ok(true, 3);
    for (const auto& p : plus(accepted_scans(true, 3), {event(true, 0)})) ok.feed(p);
    EXPECT_TRUE(ok.enrolled());
}

// ---- live capture ---------------------------------------------------------

const Bytes TIME6 = hex("18 03 0f 08 1e 2d");
// The moment held in TIME6, one byte a part: 0x18 = 24 is the year counted from 2000, 0x0f = 15
// the day, 0x1e = 30 the minute.
const DateTime T1{2024, 3, 15, 8, 30, 45};

Bytes text_record(std::string_view pin, int status, int punch, std::size_t size) {
    // The PIN takes bytes 0 to 23, status 24, punch 25 and the time 26 to 31, so a size under 32
    // would cut into the time.
    Bytes r = Bytes(pin).substr(0, 24);
    r.resize(24, '\0');
    r.push_back(static_cast<char>(status));
    r.push_back(static_cast<char>(punch));
    r += TIME6;
    r.resize(size, '\x5a');
    return r;
}

TEST(LivePacket, SplitsHeaderAndPayload) {
    // The command is read at offset 8 on TCP and at 0 on UDP, so f4 01 gives 500 and d0 07 gives
    // 2000. The payload starts at 16 or 8 and may be empty, but headers that are themselves cut
    // short throw.
    Bytes tcp = hex("50 50 82 7d 0e 00 00 00 f4 01 00 00 00 00 00 00") + hex("07 00 01 00") + TIME6;
    LivePacket p = split_live_packet(tcp, true);
    EXPECT_EQ(p.command, CMD_REG_EVENT);
    EXPECT_EQ(p.payload, hex("07 00 01 00") + TIME6);
    LivePacket u = split_live_packet(hex("d0 07 00 00 00 00 00 00"), false);
    EXPECT_EQ(u.command, CMD_ACK_OK);
    EXPECT_TRUE(u.payload.empty());
    EXPECT_THROW(split_live_packet(zeros(15), true), DecodeError);
    EXPECT_THROW(split_live_packet("", false), DecodeError);
}

TEST(LivePayload, RecordsBySize) {
    struct Case {
        std::size_t payload;
        std::vector<std::size_t> records;
    } cases[] = {
        {0, {}},        {9, {}},      {10, {10}},         {12, {12}},     {14, {14}},
        {32, {32}},     {36, {36}},   {37, {37}},         {52, {52}},     {62, {52, 10}},
        {57, {52}},     {20, {}},     {104, {52, 52}},    {88, {52, 36}}, {11, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // The bytes are all alike, so length alone decides. Records of 52 come off the front: 88
        // gives 52 and 36, while 57 gives 52 and drops the 5 left over. A length of 20 is not read
        // as two records of 10.
        Bytes payload(c.payload, '\x01');
        std::vector<std::size_t> sizes;
        for (ByteView r : split_live_records(payload)) sizes.push_back(r.size());
        EXPECT_EQ(sizes, c.records);
    }
}

TEST(LivePayload, DecodesEachForm) {
    // The slot is that of the user whose PIN text matches, so PIN 7 gives 40000. Without a match
    // the PIN's own number serves: "0042" stays as text while the uid becomes 42. A uid of -1 in a
    // row marks a record that must throw.
    const std::vector<User> users{User(3, "Ann", 0, "", "", "1001"), User(40000, "Bo", 0, "", "", "7")};
    struct Case {
        const char* name;
        Bytes record;
        const char* pin;
        std::int64_t uid;
        int status;
        int punch;
    } cases[] = {
        {"10 bytes, unknown user", hex("09 00 01 02") + TIME6, "9", 9, 1, 2},
        {"10 bytes, known user", hex("07 00 01 02") + TIME6, "7", 40000, 1, 2},
        {"12 bytes", hex("e9 03 00 00 0f 01") + TIME6, "1001", 3, 15, 1},
        {"14 bytes", hex("2a 00 04 05") + TIME6 + hex("ff ff ff ff"), "42", 42, 4, 5},
        {"32 bytes", text_record("1001", 1, 0, 32), "1001", 3, 1, 0},
        {"36 bytes, leading zeros", text_record("0042", 0, 1, 36), "0042", 42, 0, 1},
        {"37 bytes", text_record("77", 0, 0, 37), "77", 77, 0, 0},
        {"52 bytes, 24 digits", text_record(std::string(24, '1'), 0, 0, 52), "111111111111111111111111",
         -1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.uid < 0) {  // a number too large for a slot
            EXPECT_THROW(decode_live_record(c.record, users), DecodeError);
            continue;
        }
        Attendance a = decode_live_record(c.record, users);
        EXPECT_EQ(a.user_id, c.pin);
        EXPECT_EQ(a.uid, c.uid);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.punch, c.punch);
        EXPECT_EQ(a.timestamp, T1);
    }
}

TEST(LivePayload, FailuresAndWholePackets) {
    const std::vector<User> users{User(5, "Al", 0, "", "", "AB12")};
    EXPECT_EQ(decode_live_record(text_record("AB12", 0, 0, 32), users).uid, 5);
    // A PIN with letters has no number to fall back on, so it decodes only when a listed user has
    // it.
    EXPECT_THROW(decode_live_record(text_record("XY12", 0, 0, 32), users), DecodeError);
    EXPECT_THROW(decode_live_record(hex("09 00 01 02 18 00 0f 08 1e 2d"), users), DecodeError);  // month 0
    EXPECT_THROW(decode_live_record(zeros(20), users), DecodeError);

    // A 62-byte payload: a text record and then a numeric one.
    Bytes payload = text_record("AB12", 1, 1, 52) + hex("08 00 00 00") + TIME6;
    std::vector<Attendance> got;
    for (ByteView r : split_live_records(payload)) got.push_back(decode_live_record(r, users));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].uid, 5);
    EXPECT_EQ(got[1].user_id, "8");
}

}  // namespace
}  // namespace talvo::zk
