/*
 * Compares fingerprint template records with bytes laid out by hand, in both directions. Finger
 * packs itself with its head or with just a length, and goes to JSON and back.
 * decode_template_table walks a table of packed entries, which the tests also build from repack()
 * to prove the round trip. The last tests cover the request builders, the single-template reply
 * and the upload buffer that joins users with their fingers.
 */
#include "zk/finger.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zk_hex.hpp"

namespace talvo::zk {
namespace {

using test::hex;
using test::zeros;

TEST(FingerRecord, SmallTemplateByHand) {
    // The mark shows the first and last 8 bytes in hex, so a 4-byte template appears twice. The
    // size in repack() includes its 6-byte head, 6 + 4 = 0x0a, while repack_only() counts just the
    // template.
    Finger f(1, 0, 1, hex("01 02 03 04"));
    EXPECT_EQ(f.size, 4u);
    EXPECT_EQ(f.mark, "01020304...01020304");
    EXPECT_EQ(f.repack(), hex("0a 00 01 00 00 01 01 02 03 04"));
    EXPECT_EQ(f.repack_only(), hex("04 00 01 02 03 04"));
    EXPECT_EQ(f.str(), "<Finger> [uid:  1, fid:0, size:   4 v:1 t:b'01020304...01020304']");
    EXPECT_EQ(f.dump(), "<Finger> [uid:  1, fid:0, size:   4 v:1 t:b'01020304']");
}

TEST(FingerRecord, EmptyAndLongTemplates) {
    Finger e(7, 2, 1, "");
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.mark, "...");
    EXPECT_EQ(e.repack(), hex("06 00 07 00 02 01"));
    EXPECT_EQ(e.repack_only(), hex("00 00"));
    Finger l(1234, 9, 0, hex("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 10 20"));
    EXPECT_EQ(l.mark, "0011223344556677...aabbccddeeff1020");
    EXPECT_EQ(l.str(), "<Finger> [uid:1234, fid:9, size:  18 v:0 t:b'0011223344556677...aabbccddeeff1020']");
    Finger neg(1, -1, -1, "x");
    EXPECT_EQ(neg.repack(), hex("07 00 01 00 ff ff 78"));
}

TEST(FingerRecord, PackRangeChecks) {
    EXPECT_THROW(Finger(65536, 0, 1, "").repack(), std::invalid_argument);
    EXPECT_THROW(Finger(1, 128, 1, "").repack(), std::invalid_argument);
    EXPECT_THROW(Finger(1, 0, -129, "").repack(), std::invalid_argument);
    // The 16-bit size includes the head, so 65529 + 6 = 65535 is the most that fits. Without the
    // head, repack_only() can take 65535 template bytes.
    EXPECT_THROW(Finger(1, 0, 1, std::string(65530, 'x')).repack(), std::invalid_argument);
    EXPECT_EQ(Finger(1, 0, 1, std::string(65529, 'x')).repack().size(), 65535u);
    EXPECT_EQ(Finger(1, 0, 1, std::string(65535, 'x')).repack_only().size(), 65537u);
    EXPECT_THROW(Finger(1, 0, 1, std::string(65536, 'x')).repack_only(), std::invalid_argument);
}

TEST(FingerRecord, JsonRoundTripAndEquality) {
    Finger f(40000, 3, 1, hex("de ad be ef 00"));
    nlohmann::ordered_json j = f.json_pack();
    EXPECT_EQ(j.dump(), R"({"size":5,"uid":40000,"fid":3,"valid":1,"template":"deadbeef00"})");
    EXPECT_EQ(Finger::json_unpack(j), f);

    // The given size gives way to the template's real length, 99 becoming 2. A uid written as text
    // and upper-case hex digits are both accepted.
    nlohmann::json odd = {{"size", 99}, {"uid", "5"}, {"fid", 0}, {"valid", 1}, {"template", "ABcd"}};
    Finger g = Finger::json_unpack(odd);
    EXPECT_EQ(g.size, 2u);
    EXPECT_EQ(g.uid, 5);
    EXPECT_EQ(g.template_, hex("ab cd"));

    EXPECT_NE(Finger(1, 0, 1, "a"), Finger(1, 0, 0, "a"));
    EXPECT_NE(Finger(1, 0, 1, "a"), Finger(1, 0, 1, "b"));

    for (const char* t : {"abc", "zz", "0g"}) {
        odd["template"] = t;
        EXPECT_THROW(Finger::json_unpack(odd), std::invalid_argument) << t;
    }
    // A good template goes back in first, so that the missing key is the one thing left to throw.
    odd["template"] = "00";
    odd.erase("valid");
    EXPECT_THROW(Finger::json_unpack(odd), std::invalid_argument);
}

TEST(TemplateTable, Walk) {
    // A table is a 32-bit total and then entries whose own size includes a 6-byte head. In the
    // second row 0x11 = 17 = 10 + 7, so the two 99 bytes lie past the total and stay unread. Fewer
    // than 4 bytes give an empty list, not an error.
    struct Case {
        const char* name;
        Bytes data;
        std::vector<Finger> want;
    } cases[] = {
        {"one entry", hex("0a 00 00 00 0a 00 05 00 01 01 aa bb cc dd"),
         {Finger(5, 1, 1, hex("aa bb cc dd"))}},
        {"two entries, signed bytes, trailing bytes ignored",
         hex("11 00 00 00 0a 00 05 00 01 01 aa bb cc dd 07 00 c8 af ff 80 ee 99 99"),
         {Finger(5, 1, 1, hex("aa bb cc dd")), Finger(45000, -1, -128, hex("ee"))}},
        {"entry of just its head", hex("06 00 00 00 06 00 02 00 03 01"), {Finger(2, 3, 1, "")}},
        {"total of zero", hex("00 00 00 00 ff ff ff"), {}},
        {"shorter than the total field", hex("0a 00 00"), {}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_template_table(c.data), c.want);
    }
}

TEST(TemplateTable, MalformedTablesFail) {
    // An entry size under 6 cannot cover its own head, and zero would never move the walk forward.
    // The total of 9 is jumped over by the single 10-byte entry, and missing it that way is an
    // error too.
    struct Case {
        const char* name;
        Bytes data;
    } cases[] = {
        {"entry size zero", hex("0a 00 00 00 00 00 05 00 01 01 aa bb cc dd")},
        {"entry size under its head", hex("0a 00 00 00 05 00 05 00 01 01 aa bb cc dd")},
        {"entry running past the data", hex("14 00 00 00 14 00 05 00 01 01 aa bb")},
        {"data ends inside a head", hex("10 00 00 00 0a 00 05 00 01 01 aa bb cc dd 06 00")},
        {"data ends before the total", hex("20 00 00 00 0a 00 05 00 01 01 aa bb cc dd")},
        {"negative total", hex("f6 ff ff ff 0a 00 05 00 01 01 aa bb cc dd")},
        {"total that no sum of entries hits", hex("09 00 00 00 0a 00 05 00 01 01 aa bb cc dd")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(decode_template_table(c.data), DecodeError);
    }
}

TEST(TemplateTable, RepackedEntriesReadBackUnchanged) {
    std::vector<Finger> fingers{Finger(1, 0, 1, std::string(500, 'a')), Finger(2, 9, 0, ""),
                                Finger(65535, 5, 1, hex("01"))};
    Bytes body;
    for (const auto& f : fingers) body += f.repack();
    Bytes data;
    // The total counts the entries but not its own four bytes: 506 + 6 + 7 = 519.
    put_u32(data, static_cast<std::uint32_t>(body.size()));
    EXPECT_EQ(decode_template_table(data + body), fingers);
}

TEST(TemplateCommands, Requests) {
    EXPECT_EQ(template_slot_request(5, 0), hex("05 00 00"));
    EXPECT_EQ(template_slot_request(40000, 9), hex("40 9c 09"));  // slots above 32767
    EXPECT_EQ(template_slot_request(1, -1), hex("01 00 ff"));
    EXPECT_THROW(template_slot_request(65536, 0), std::invalid_argument);
    EXPECT_THROW(template_slot_request(1, 128), std::invalid_argument);

    EXPECT_EQ(template_user_id_request("12", 3), hex("31 32") + zeros(22) + hex("03"));
    EXPECT_EQ(template_user_id_request(std::string(30, '7'), 0), std::string(24, '7') + zeros(1));
    // The three-byte character would end at byte 25 of a 24-byte field, so it is dropped whole and
    // two zeros fill up. The finger is an unsigned byte here, 0 to 255, whereas the slot request
    // takes a signed one.
    EXPECT_EQ(template_user_id_request(std::string(22, '7') + "\xe6\x97\xa5", 255),
              std::string(22, '7') + zeros(2) + hex("ff"));
    EXPECT_THROW(template_user_id_request("1", 256), std::invalid_argument);
    EXPECT_THROW(template_user_id_request("1", -1), std::invalid_argument);
}

TEST(TemplateCommands, SingleTemplateReply) {
    struct Case {
        Bytes reply;
        Bytes want;
    } cases[] = {
        {hex("aa bb") + zeros(6) + hex("07"), hex("aa bb")},
        {hex("aa bb 00 00 00 00 00 01 07"), hex("aa bb 00 00 00 00 00 01")},
        {hex("07"), ""},
        {"", ""},
        {zeros(4), zeros(3)},
    };
    // The last byte of a reply is cut off, and then six zeros if the rest ends in them. In the
    // second row a 01 breaks the run, so the zeros before it stay; in the last, three zeros are
    // too few to be cut.
    for (const auto& c : cases) {
        Finger f = finger_from_template_reply(40000, 3, c.reply);
        EXPECT_EQ(f.template_, c.want);
        EXPECT_EQ(f.uid, 40000);
        EXPECT_EQ(f.fid, 3);
        EXPECT_EQ(f.valid, 1);
    }
}

TEST(TemplateUpload, BufferByHand) {
    User u(5, "Ann", 0, "", "", "5");
    Finger f0(5, 0, 1, hex("01 02 03 04"));
    // Three 32-bit lengths lead the buffer: users 73, finger table 8, templates 6, so 12 + 73 + 8
    // + 6 = 99 bytes. A finger table entry holds 02, the slot, 0x10 plus the finger number, and
    // the template's offset within the last part.
    Bytes buf = pack_user_templates({{u, {f0}}}, 72);
    ASSERT_EQ(buf.size(), 99u);
    EXPECT_EQ(buf.substr(0, 12), hex("49 00 00 00 08 00 00 00 06 00 00 00"));
    EXPECT_EQ(buf.substr(12, 73), u.repack73());
    EXPECT_EQ(buf.substr(85, 8), hex("02 05 00 10 00 00 00 00"));
    EXPECT_EQ(buf.substr(93), hex("04 00 01 02 03 04"));

    Finger f1(5, 1, 1, hex("aa"));
    buf = pack_user_templates({{u, {f0, f1}}}, 72);
    EXPECT_EQ(buf.substr(0, 12), hex("49 00 00 00 10 00 00 00 09 00 00 00"));
    EXPECT_EQ(buf.substr(93, 8), hex("02 05 00 11 06 00 00 00"));

    // Short user entries; a user without templates; offsets run across users.
    User v(40000, "Bo", 0, "", "", "77");
    // Three users of 29 bytes make 0x57 = 87. The user without templates adds no table entry, so
    // the second entry belongs to slot 40000, and its offset 6 follows the 6 bytes of the first
    // user's template.
    buf = pack_user_templates({{u, {f0}}, {User(6, "C", 0, "", "", "6"), {}}, {v, {f1}}}, 28);
    EXPECT_EQ(buf.substr(0, 12), hex("57 00 00 00 10 00 00 00 09 00 00 00"));
    EXPECT_EQ(buf.substr(12, 29), u.repack29());
    EXPECT_EQ(buf.substr(12 + 87 + 8, 8), hex("02 40 9c 11 06 00 00 00"));

    EXPECT_EQ(pack_user_templates({{u, {}}}, 72).substr(0, 12), hex("49 00 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(save_usertemplates_request(), hex("0c 00 00 00 00 00 08 00"));
}

TEST(TemplateUpload, BadValueStopsTheWholeBuffer) {
    User u(5, "Ann", 0, "", "", "5");
    // The finger number is written with 0x10 added and must still fit a signed byte: 111 + 16 =
    // 127 does, 112 + 16 = 128 does not. In the last line an empty PIN fails the short form,
    // although the first user is fine.
    EXPECT_THROW(pack_user_templates({{u, {Finger(5, 112, 1, "x")}}}, 72), std::invalid_argument);
    EXPECT_NO_THROW(pack_user_templates({{u, {Finger(5, 111, 1, "x")}}}, 72));
    EXPECT_THROW(pack_user_templates({{u, {}}, {User(6, "B", 0), {}}}, 28), std::invalid_argument);
}

}  // namespace
}  // namespace talvo::zk
