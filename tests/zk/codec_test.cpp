/*
 * Checks the conversions between a terminal's bytes and the values used in the program: packed and
 * six-byte times, the block of capacity counters, option replies, fixed-width text fields and
 * decimal numbers. Most tests run a table of inputs through one function, and the times are also
 * encoded and decoded again across a century. Malformed input meets different answers, which the
 * tests pin down: times and capacity replies throw, integer options fall back to 0, text fields
 * drop the bytes they cannot decode, and the decimal parser returns no value.
 */
#include "zk/codec.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "zk/base.hpp"  // the client's own byte type must be the same as the codecs'
#include "zk/exception.hpp"
#include "zk_hex.hpp"

namespace talvo::zk {
namespace {

using test::hex;

// As Bytes is std::string, a literal with a zero inside needs an explicit length, or it would end
// at that zero.
static_assert(std::is_same_v<Bytes, std::string>);

// ---- clock ----------------------------------------------------------------

TEST(PackedTime, KnownValues) {
    // The packed form counts seconds with every month taken as 31 days and every year as 372.
    // 0xFFFFFFFF is 49710 days and 23295 seconds: 49710 = 133*372 + 7*31 + 17 gives 18 August
    // 2133, and 23295 seconds is 06:28:15.
    struct Case {
        const char* bytes;
        DateTime t;
    } cases[] = {
        {"00 00 00 00", {2000, 1, 1, 0, 0, 0}},
        {"b5 f9 5e 2e", {2024, 3, 15, 8, 30, 45}},  // 0x2E5EF9B5
        {"ff ff ff ff", {2133, 8, 18, 6, 28, 15}},
        {"3b 00 00 00", {2000, 1, 1, 0, 0, 59}},
        {"7f 51 01 00", {2000, 1, 1, 23, 59, 59}},  // 86399
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(decode_time(hex(c.bytes)), c.t);
        // The request accepts the years 2000 to 2099 only, so the row for 2133 is checked in the
        // decoding direction alone.
        if (c.t.year <= 2099) EXPECT_EQ(set_time_request(c.t), hex(c.bytes));
    }
    EXPECT_EQ(encode_time({2024, 3, 15, 8, 30, 45}), 0x2E5EF9B5u);
}

TEST(PackedTime, ImpossibleDatesFail) {
    // 2024-02-30: (24*372 + 1*31 + 29) * 86400 = 776563200 = 0x2E496A00
    EXPECT_THROW(decode_time(hex("00 6a 49 2e")), DecodeError);
    // 2023-02-29 (a common year): (23*372 + 31 + 28) * 86400 = 744336000 = 0x2C5DAA80
    EXPECT_THROW(decode_time(hex("80 aa 5d 2c")), DecodeError);
    // 2024-02-29 is real: 776476800 = 0x2E481880
    EXPECT_EQ(decode_time(hex("80 18 48 2e")), (DateTime{2024, 2, 29, 0, 0, 0}));
    EXPECT_THROW(decode_time(hex("00 00 00")), DecodeError);
}

TEST(PackedTime, YearFoldsOnlyInTheRawEncoder) {
    // encode_time does not fail on 2100 but gives the bytes of 2000, so the range has to be
    // checked before it is called.
    EXPECT_EQ(encode_time({2100, 5, 6, 7, 8, 9}), encode_time({2000, 5, 6, 7, 8, 9}));
    EXPECT_EQ(decode_time(set_time_request({2099, 5, 6, 7, 8, 9})), (DateTime{2099, 5, 6, 7, 8, 9}));
    // The clock payload refuses what the packed form would fold into another century.
    EXPECT_THROW(set_time_request({2100, 1, 1, 0, 0, 0}), std::out_of_range);
    EXPECT_THROW(set_time_request({1999, 12, 31, 23, 59, 59}), std::out_of_range);
    // A year out of range and an impossible date or hour throw different types. Neither derives
    // from the other, so a handler for one does not catch both.
    EXPECT_THROW(set_time_request({2024, 2, 30, 0, 0, 0}), std::invalid_argument);
    EXPECT_THROW(set_time_request({2024, 1, 1, 24, 0, 0}), std::invalid_argument);
}

TEST(PackedTime, RoundTripOverTheCentury) {
    using namespace std::chrono;
    local_seconds t = DateTime{2000, 1, 1, 0, 0, 0}.to_local();
    const local_seconds end = DateTime{2099, 12, 31, 23, 59, 59}.to_local();
    int n = 0;
    // The odd step of 623833 seconds shifts the hour, minute and second each time, so the samples
    // do not all fall on the same time of day. It fits about 5059 times into the century.
    for (; t <= end; t += hours(24 * 7 + 5) + minutes(17) + seconds(13), ++n) {
        DateTime d = DateTime::from_local(t);
        ASSERT_EQ(decode_time(set_time_request(d)), d) << d.str();
    }
    // Fails if the loop ended early or never ran, which would otherwise pass unnoticed.
    EXPECT_GT(n, 5000);
}

TEST(SixByteTime, DecodesAndRejects) {
    // One byte each for year, month, day, hour, minute and second, as plain binary: 0x18 is 24, so
    // 2024, and 0xff reaches 2255.
    EXPECT_EQ(decode_timehex(hex("18 03 0f 08 1e 2d")), (DateTime{2024, 3, 15, 8, 30, 45}));
    EXPECT_EQ(decode_timehex(hex("ff 0c 1f 17 3b 3b")), (DateTime{2255, 12, 31, 23, 59, 59}));
    // In order: month 0, month 13, 30 February, hour 24, minute 60, second 60, day 0 and a value
    // one byte short.
    for (const char* bad : {"18 00 0f 08 1e 2d", "18 0d 01 00 00 00", "18 02 1e 00 00 00",
                            "18 03 0f 18 00 00", "18 03 0f 00 3c 00", "18 03 0f 00 00 3c",
                            "18 03 00 00 00 00", "18 03 0f 08 1e"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(decode_timehex(hex(bad)), DecodeError);
    }
}

TEST(DateTimeText, FormatAndOrder) {
    EXPECT_EQ((DateTime{2024, 1, 2, 3, 4, 5}).str(), "2024-01-02 03:04:05");
    EXPECT_LT((DateTime{2024, 1, 2, 3, 4, 5}), (DateTime{2024, 1, 2, 3, 4, 6}));
    EXPECT_LT((DateTime{2023, 12, 31, 23, 59, 59}), (DateTime{2024, 1, 1, 0, 0, 0}));
    // The digits are reversed in pairs, so each byte keeps its own two digits. An odd digit at the
    // end is dropped.
    EXPECT_EQ(reverse_hex("a1b2c3"), "c3b2a1");
    EXPECT_EQ(reverse_hex(""), "");
    EXPECT_EQ(reverse_hex("a1b"), "a1");
}

// ---- capacity -------------------------------------------------------------

Bytes sizes_payload(std::size_t length) {
    Bytes p;
    // The 32-bit word at index i holds 100 + i, so an expected value names its place: 104 is word
    // 4, at byte 16. The resize after the loop cuts a last word for lengths that are not multiples
    // of 4.
    for (std::uint32_t i = 0; p.size() < length; ++i) put_u32(p, 100 + i);
    p.resize(length);
    return p;
}

TEST(Capacity, FullReplySetsEveryCounter) {
    // Word 22, the last one read, ends at byte 92, so 92 is the shortest reply with the face
    // counters. A longer reply is accepted and its rest ignored.
    for (std::size_t len : {92u, 100u}) {
        SCOPED_TRACE(len);
        Capacity c;
        apply_sizes(sizes_payload(len), c);
        EXPECT_EQ(c.users, 104);
        EXPECT_EQ(c.fingers, 106);
        EXPECT_EQ(c.records, 108);
        EXPECT_EQ(c.dummy, 110);
        EXPECT_EQ(c.cards, 112);
        EXPECT_EQ(c.fingers_cap, 114);
        EXPECT_EQ(c.users_cap, 115);
        EXPECT_EQ(c.rec_cap, 116);
        EXPECT_EQ(c.fingers_av, 117);
        EXPECT_EQ(c.users_av, 118);
        EXPECT_EQ(c.rec_av, 119);
        EXPECT_EQ(c.faces, 120);
        EXPECT_EQ(c.faces_cap, 122);
    }
}

TEST(Capacity, MainBlockAloneKeepsFaceCounters) {
    // 80 bytes end with word 19, which is rec_av. At 85 bytes word 20 is complete, but the face
    // counters are taken only together, so both keep their old values up to 91.
    for (std::size_t len : {80u, 85u, 91u}) {
        SCOPED_TRACE(len);
        Capacity c;
        c.faces = 7;
        c.faces_cap = 9;
        apply_sizes(sizes_payload(len), c);
        EXPECT_EQ(c.users, 104);
        EXPECT_EQ(c.rec_av, 119);
        EXPECT_EQ(c.faces, 7);
        EXPECT_EQ(c.faces_cap, 9);
    }
}

TEST(Capacity, ShortReplyFailsAndChangesNothing) {
    for (std::size_t len : {0u, 11u, 12u, 79u}) {
        SCOPED_TRACE(len);
        Capacity c;
        c.users = 3;
        c.faces = 2;
        // Compared as a whole afterwards, which also catches a counter written before the length
        // was found too short.
        const Capacity before = c;
        try {
            apply_sizes(sizes_payload(len), c);
            FAIL() << "no error";
        } catch (const ZKErrorResponse& e) {
            EXPECT_STREQ(e.what(), "can't read sizes");
        }
        EXPECT_EQ(c, before);
    }
}

TEST(Capacity, NegativeSlotAndText) {
    Bytes p = sizes_payload(92);
    // Byte 16 is word 4, the user count. All bits set must read as -1, so the words are signed.
    p.replace(16, 4, hex("ff ff ff ff"));
    Capacity c;
    apply_sizes(p, c);
    EXPECT_EQ(c.users, -1);
    // The memory figure in brackets is cut to a whole number, 28.9 to 28, not rounded.
    EXPECT_EQ(describe_client(true, "127.0.0.1", 4370, 28.9, Capacity{}),
              "ZK tcp://127.0.0.1:4370 users[28]:0/0 fingers:0/0, records:0/0 faces:0/0");
    EXPECT_EQ(describe_client(false, "127.0.0.1", 4370, 72, c),
              "ZK udp://127.0.0.1:4370 users[72]:-1/115 fingers:106/114, records:108/116 faces:120/122");
}

// ---- options --------------------------------------------------------------

TEST(Options, ValueText) {
    const Bytes serial("~SerialNumber=X1=2\0junk", 24);
    EXPECT_EQ(option_request("~SerialNumber"), Bytes("~SerialNumber\0", 14));
    // The value runs from the first equals sign to the first zero byte. With true, further equals
    // signs are removed, so X1=2 becomes X12; without it they stay.
    EXPECT_EQ(option_text(serial, true), "X12");
    EXPECT_EQ(option_text(serial), "X1=2");
    EXPECT_EQ(option_text(Bytes("abc\0def", 7)), "abc");
    EXPECT_EQ(option_text(""), "");
    EXPECT_EQ(option_text("~DeviceName=Ünit 7"), "Ünit 7");
    EXPECT_THROW(option_text("MAC=\xff\xfe"), DecodeError);
    EXPECT_EQ(firmware_text(Bytes("Ver 1.0.0 Jan 1 2024\0=x", 23)), "Ver 1.0.0 Jan 1 2024");
    EXPECT_THROW(firmware_text("\xc3"), DecodeError);
}

TEST(Options, IntegerValues) {
    // Text that is not wholly a number gives 0, as do undecodable bytes and a value too large for
    // 64 bits. A caller cannot tell these from a real 0.
    struct Case {
        Bytes payload;
        bool drop_equals;
        std::int64_t want;
    } cases[] = {
        {"~ZKFPVersion=10", true, 10},
        {"~ZKFPVersion=1=0", true, 10},
        {"FaceFunOn= 7 ", false, 7},
        {"X=-3", false, -3},
        {"X=+3", false, 3},
        {"X=12abc", false, 0},
        {"X=", false, 0},
        {"", false, 0},
        {"X=\xff", false, 0},
        {"X=99999999999999999999", false, 0},
        {Bytes("X=5\0" "9", 5), false, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(option_int(c.payload, c.drop_equals), c.want);
    }
}

TEST(Options, PinWidth) {
    EXPECT_EQ(pin_width_request(), hex("20 50"));
    EXPECT_EQ(pin_width_value(hex("14")), 20);
    EXPECT_THROW(pin_width_value(""), DecodeError);
    EXPECT_THROW(pin_width_value(hex("00 09")), DecodeError);
}

// ---- text fields ----------------------------------------------------------

TEST(TextField, CutsBetweenCharactersAndPads) {
    // The width counts bytes, not characters. Text that fills the field, like ABCDEFGH, gets no
    // zero at the end, so a reader has to know the width.
    struct Case {
        std::string text;
        std::size_t width;
        Bytes want;
    } cases[] = {
        {"Anna", 8, Bytes("Anna\0\0\0\0", 8)},
        {"ABCDEFGHI", 8, "ABCDEFGH"},
        {"\xc3\x84\xc3\x84\xc3\x84", 5, Bytes("\xc3\x84\xc3\x84\0", 5)},   // ÄÄÄ in 5: two whole
        {"A\xe6\x97\xa5\xe6\x9c\xac", 6, Bytes("A\xe6\x97\xa5\0\0", 6)},  // A日本 in 6
        {"\xf0\x9f\x98\x80", 3, Bytes("\0\0\0", 3)},                       // emoji does not fit
        {"A\xff" "B", 4, Bytes("AB\0\0", 4)},                               // a stray byte is no character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encode_field(c.text, c.width), c.want);
    }
}

TEST(TextField, DecodeDropsWhatDoesNotDecode) {
    // Reading stops at the first zero, so the tail is left out. The literal is split after \xff
    // because e is a hex digit and would join the escape.
    EXPECT_EQ(decode_field(Bytes("Jo\xff" "e\0tail", 9)), "Joe");
    EXPECT_EQ(decode_field("ABC"), "ABC");
    EXPECT_EQ(decode_field(Bytes("A\xe6\x97", 3)), "A");  // a character cut short
    EXPECT_EQ(decode_field("\xed\xa0\x80" "x"), "x");     // surrogate
    EXPECT_TRUE(is_valid_utf8("Z\xc3\xb6"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));  // overlong
}

TEST(TextField, OtherEncodings) {
    // In latin1 the ë takes one byte, and the character that latin1 lacks is dropped without an
    // error.
    EXPECT_EQ(encode_field("Zo\xc3\xab\xe6\x97\xa5", 5, "latin1"), Bytes("Zo\xeb\0\0", 5));
    EXPECT_EQ(decode_field("Zo\xeb", "ISO-8859-1"), "Zo\xc3\xab");
    // Each of these characters takes two bytes in GBK, so a limit of 3 leaves room for one and the
    // cut does not split the second.
    EXPECT_EQ(encode_text("\xe6\x97\xa5\xe6\x9c\xac", "GBK", 3), "\xc8\xd5");
    EXPECT_THROW(encode_field("x", 4, "no-such-encoding"), std::invalid_argument);
    EXPECT_TRUE(is_utf8_name("utf8"));
    EXPECT_TRUE(is_utf8_name("UTF-8"));
    EXPECT_FALSE(is_utf8_name("latin1"));
}

TEST(Decimal, Parse) {
    EXPECT_EQ(parse_decimal(" 42 "), 42);
    EXPECT_EQ(parse_decimal("-0"), 0);
    EXPECT_EQ(parse_decimal("0042"), 42);
    EXPECT_EQ(parse_decimal("-9223372036854775808"), INT64_MIN);
    // One more than the largest 64-bit value: it is refused, not wrapped or clamped. Blanks around
    // a number are accepted, but not inside it.
    EXPECT_FALSE(parse_decimal("9223372036854775808"));
    EXPECT_FALSE(parse_decimal(""));
    EXPECT_FALSE(parse_decimal("-"));
    EXPECT_FALSE(parse_decimal("1 2"));
    EXPECT_FALSE(parse_decimal("0x10"));
}

}  // namespace
}  // namespace talvo::zk
