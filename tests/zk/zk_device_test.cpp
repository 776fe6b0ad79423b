// Templates, device information and options, enrolment and live capture
// against the fake terminal.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/fake_terminal.hpp"
#include "zk_local.hpp"
#include "support/fake_terminal_device.hpp"
#include "support/fake_terminal_records.hpp"
#include "zk/base.hpp"
#include "zk/codec.hpp"
#include "zk/const.hpp"
#include "zk/exception.hpp"

namespace {

namespace zk = talvo::zk;
namespace zkwire = talvo::test::zkwire;
namespace zkrec = talvo::test::zkrec;
namespace zkdev = talvo::test::zkdev;
using talvo::test::DeviceState;
using talvo::test::FakeDevice;
using talvo::test::FakeTerminal;
using zk::ZK;
using Fault = FakeTerminal::Fault;
using Kind = FakeTerminal::FaultKind;
using State = FakeTerminal::State;

// Builds a string from numbers, so expected payloads may hold zeros and values above 0x7F without
// the care a string literal needs. Each number is narrowed to one byte.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

// Returns copies of the matching packets in order of arrival, so the result stays valid after the
// terminal's record is cleared.
std::vector<FakeTerminal::Packet> sent(FakeTerminal& term, std::uint16_t command) {
    std::vector<FakeTerminal::Packet> out;
    for (auto& p : term.received())
        if (p.command == command) out.push_back(p);
    return out;
}

// Commands received after the first one with code `from` (that one included).
std::vector<std::uint16_t> commands_from(FakeTerminal& term, std::uint16_t from) {
    // Kept in a named variable because both iterators must come from the same vector. If the code
    // was not received, find() gives the end and the result is empty.
    auto all = term.commands();
    auto it = std::find(all.begin(), all.end(), from);
    return {it, all.end()};
}

// The error type is named by the caller and the callable is deduced. The text must match as a
// whole; an exception of another type is not caught here and fails the test.
template <class E, class F>
void expect_error(F&& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no error, expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// Fixture for the device tests: a terminal with record handling installed and two users, Ann in
// slot 5 with PIN "12" and Bob in slot 9 with PIN "34". Slot and PIN differ on purpose, so that a
// mix-up of the two changes the result.
class ZkDevice : public ::testing::Test {
protected:
    explicit ZkDevice(bool udp = false) : term(talvo::test::local_terminal(FakeTerminal::Config{0, udp, 30})), dev(term) {
        talvo::test::install_records(term);
        term.with_state([](State& s) {
            s.users = {zkrec::user72(5, 0, "", "Ann", 0, "", "12"), zkrec::user72(9, 0, "", "Bob", 0, "", "34")};
        });
    }
    // Opens a new session and then clears the record, so a test sees only the commands it causes
    // itself. The long receive limit is 0.5 s, and tests that wait for events set shorter ones.
    std::unique_ptr<ZK> client(bool udp = false) {
        auto c = std::make_unique<ZK>(term.address(), term.port(), 0.5, std::int64_t{0}, udp, /*ommit_ping=*/true);
        c->connect();
        term.clear_received();
        return c;
    }
    // Must stay in front of dev, which is constructed from it.
    FakeTerminal term{talvo::test::local_terminal()};
    FakeDevice dev;
};

// ---------------------------------------------------------------------------
// Templates

TEST_F(ZkDevice, TemplateTableWalk) {
    // One table entry of 10 bytes. Its leading size, 0x0A, counts the 6-byte head as well as the 4
    // template bytes, which is why a size of 6 in the cases below means an empty template.
    const std::string entry = bytes({0x0A, 0, 5, 0, 1, 1, 0xAA, 0xBB, 0xCC, 0xDD});
    struct Case {
        const char* name;
        std::string table;
        std::vector<zk::Finger> expected;
        // Tells an empty but valid result from a table that must be rejected.
        enum { None, Malformed } error;
    };
    // A table starts with a 4-byte total. 0x0A covers one entry and 0x10 covers 10 + 6 bytes. A
    // total of 0 ends the walk whatever follows, and a table too short for a total counts as
    // empty. A total of 0x20 with 10 bytes behind it is malformed, and so is an entry of size 0,
    // which would give the walk no way forward.
    const std::vector<Case> cases = {
        {"one entry", bytes({0x0A, 0, 0, 0}) + entry, {zk::Finger(5, 1, 1, bytes({0xAA, 0xBB, 0xCC, 0xDD}))}, Case::None},
        {"entry of its head only", bytes({0x10, 0, 0, 0}) + entry + bytes({6, 0, 7, 0, 2, 1}),
         {zk::Finger(5, 1, 1, bytes({0xAA, 0xBB, 0xCC, 0xDD})), zk::Finger(7, 2, 1, "")}, Case::None},
        // The counter says there are templates but the table holds none: none to read.
        {"empty total, junk after it", bytes({0, 0, 0, 0}) + entry, {}, Case::None},
        {"fewer than 4 bytes", bytes({1, 2}), {}, Case::None},
        {"entry running past the end", bytes({0x0A, 0, 0, 0}) + entry.substr(0, 8), {}, Case::Malformed},
        {"entry of size 0", bytes({0x06, 0, 0, 0, 0, 0, 5, 0, 1, 1}), {}, Case::Malformed},
        {"total beyond the data", bytes({0x20, 0, 0, 0}) + entry, {}, Case::Malformed},
    };
    auto c = client();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        term.with_state([&](State& s) {
            // The client reads the table only when the terminal counts at least one finger, so the
            // count is set even for the tables that turn out empty.
            s.counters["fingers"] = 1;
            s.tables[{zkwire::kDbRrq, zkwire::kFctFingerTmp}] = k.table;
        });
        if (k.error == Case::Malformed) {
            EXPECT_THROW(c->get_templates(), zk::DecodeError);
        } else {
            EXPECT_EQ(c->get_templates(), k.expected);
        }
    }
}

// The count decides whether the table is read. A template is stored, yet with a count of 0 the
// client returns nothing and sends no prepare request.
TEST_F(ZkDevice, NoTemplatesCountedReadsNoTable) {
    auto c = client();
    term.with_state([](State& s) { s.templates = {zkdev::template_entry(5, 0, 1, "abc")}; s.counters["fingers"] = 0; });
    EXPECT_TRUE(c->get_templates().empty());
    EXPECT_TRUE(sent(term, zkwire::kPrepareBuffer).empty());
    // Without the fixed count the stored template is found, which shows that the empty result
    // above came from the count and not from the table.
    term.with_state([](State& s) { s.counters.erase("fingers"); });
    EXPECT_EQ(c->get_templates(), std::vector<zk::Finger>{zk::Finger(5, 0, 1, "abc")});
}

// Follows one lookup through its three outcomes: found by slot or by PIN, no such user, and a user
// without that finger.
TEST_F(ZkDevice, ReadOneTemplate) {
    term.with_state([](State& s) { s.templates = {zkdev::template_entry(5, 0, 1, bytes({1, 2, 3, 4}))}; });
    auto c = client();

    auto r = c->get_user_template(5, 0);
    // An assertion, because the finger is dereferenced below and is there only when the read
    // succeeded.
    ASSERT_TRUE(r);
    EXPECT_EQ(r.outcome, zk::TemplateRead::Outcome::Found);
    EXPECT_EQ(*r.finger, zk::Finger(5, 0, 1, bytes({1, 2, 3, 4})));
    ASSERT_EQ(sent(term, zkdev::kGetUserTemp).size(), 1u);
    // The slot as two bytes, low byte first, and then the finger number.
    EXPECT_EQ(sent(term, zkdev::kGetUserTemp)[0].payload, bytes({5, 0, 0}));

    term.clear_received();
    r = c->get_user_template(std::nullopt, 0, "12");  // looked up by PIN
    ASSERT_TRUE(r);
    EXPECT_EQ(r.finger->uid, 5);

    term.clear_received();
    // Slot 0 together with a PIN means a lookup by PIN, as the missing slot does above. PIN "77"
    // belongs to nobody, so the read ends before a template is requested.
    r = c->get_user_template(0, 0, "77");
    EXPECT_EQ(r.outcome, zk::TemplateRead::Outcome::NoUser);
    EXPECT_TRUE(sent(term, zkdev::kGetUserTemp).empty()) << "no template request without a user";

    term.clear_received();
    // The user's slot is given, so the request goes out and is repeated; the outcome is NoData and
    // not NoUser.
    r = c->get_user_template(5, 3);  // the terminal has no such finger
    EXPECT_EQ(r.outcome, zk::TemplateRead::Outcome::NoData);
    EXPECT_FALSE(r);
    EXPECT_EQ(sent(term, zkdev::kGetUserTemp).size(), 3u) << "three attempts";
    EXPECT_TRUE(c->is_connect);
}

// Over TCP a PIN and a slot lead to two different commands. With a PIN the terminal finds the user
// itself; with a slot the client sends the number as it is.
TEST_F(ZkDevice, DeleteOneTemplate) {
    term.with_state([](State& s) {
        s.templates = {zkdev::template_entry(5, 3, 1, "a"), zkdev::template_entry(5, 4, 1, "b"),
                       zkdev::template_entry(9, 0, 1, "c")};
    });
    auto c = client();
    EXPECT_TRUE(c->delete_user_template(0, 3, "12"));
    auto by_pin = sent(term, zkdev::kDelUserTemp);
    ASSERT_EQ(by_pin.size(), 1u);
    // The PIN fills a field of 24 bytes, here 2 digits and 22 zeros, and the finger number follows
    // as byte 25.
    EXPECT_EQ(by_pin[0].payload, bytes({0x31, 0x32}) + std::string(22, '\0') + bytes({3}));

    term.clear_received();
    EXPECT_TRUE(c->delete_user_template(5, 4));
    EXPECT_EQ(term.commands(), std::vector<std::uint16_t>{zkdev::kDeleteUserTemp}) << "by slot, no lookup";
    EXPECT_EQ(sent(term, zkdev::kDeleteUserTemp)[0].payload, bytes({5, 0, 4}));

    // A refusal is reported as false, not thrown, so deleting the same finger twice is harmless to
    // the caller.
    EXPECT_FALSE(c->delete_user_template(5, 4)) << "refused: already gone";
    // Of the three templates, finger 3 and finger 4 of slot 5 are gone and Bob's is left.
    EXPECT_EQ(term.with_state([](State& s) { return s.templates.size(); }), 1u);

    term.clear_received();
    EXPECT_TRUE(c->delete_user_template(0, 9, std::string(30, '7')) == false);
    EXPECT_EQ(sent(term, zkdev::kDelUserTemp).back().payload, std::string(24, '7') + bytes({9}))
        << "a PIN longer than 24 bytes is cut";
    // The finger number travels in one byte, so 256 is turned down instead of being cut to 0.
    EXPECT_THROW(c->delete_user_template(0, 256, "12"), std::invalid_argument);
}

// Over UDP the client turns the PIN into a slot from the user table and then deletes by slot: PIN
// "12" is in slot 5, so the request carries 5 and finger 1.
TEST(ZkDeviceUdp, DeleteTemplateLooksTheSlotUp) {
    FakeTerminal term(talvo::test::local_terminal(FakeTerminal::Config{0, true, 30}));
    FakeDevice dev(term);
    talvo::test::install_records(term);
    term.with_state([](State& s) {
        s.users = {zkrec::user28(5, 0, "", "Ann", 0, 0, 12)};
        s.templates = {zkdev::template_entry(5, 1, 1, "x")};
    });
    ZK c(term.address(), term.port(), 0.5, std::int64_t{0}, /*force_udp=*/true, true);
    c.connect();
    term.clear_received();
    EXPECT_TRUE(c.delete_user_template(0, 1, "12"));
    EXPECT_TRUE(sent(term, zkdev::kDelUserTemp).empty()) << "no PIN request over UDP";
    ASSERT_EQ(sent(term, zkdev::kDeleteUserTemp).size(), 1u);
    EXPECT_EQ(sent(term, zkdev::kDeleteUserTemp)[0].payload, bytes({5, 0, 1}));
    // A PIN that is not in the user table gives false.
    EXPECT_FALSE(c.delete_user_template(0, 1, "99"));
}

// Pins down the upload buffer byte by byte for one user with one finger, then checks the commands
// that follow it and reads the template back.
TEST_F(ZkDevice, UploadOfOneUserWithTemplates) {
    auto c = client();
    // The expected lengths below hold for user records of 72 bytes, so the test stops here if the
    // client has settled on another size.
    ASSERT_EQ(c->user_packet_size, 72);
    const zk::User ann(5, "Ann", 0, "", "", "12");
    c->save_user_template(ann, zk::Finger(5, 0, 1, bytes({1, 2, 3, 4})));

    const std::string upload = dev.with([](State&, DeviceState& d) { return d.last_upload; });
    // 12 bytes of header, 73 of user record with its leading byte, 8 for the finger entry, and 6
    // for the template with its 2-byte length make 99.
    ASSERT_EQ(upload.size(), 99u);
    // The header holds the lengths of the three sections behind it as 32-bit numbers: 73, 8 and 6.
    EXPECT_EQ(upload.substr(0, 12), bytes({0x49, 0, 0, 0, 8, 0, 0, 0, 6, 0, 0, 0}));
    EXPECT_EQ(upload.substr(12, 1), bytes({2}));
    // The finger entry names slot 5, has 0x10 plus the finger number (here 0), and ends with the
    // offset of the template in the last section.
    EXPECT_EQ(upload.substr(12 + 73, 8), bytes({2, 5, 0, 0x10, 0, 0, 0, 0}));
    // The last section stores each template behind its length in two bytes.
    EXPECT_EQ(upload.substr(12 + 73 + 8), bytes({4, 0, 1, 2, 3, 4}));
    auto save = sent(term, zkdev::kSaveUserTemps);
    ASSERT_EQ(save.size(), 1u);
    EXPECT_EQ(save[0].payload, bytes({0x0C, 0, 0, 0, 0, 0, 8, 0}));
    // The refresh must follow the save, and nothing else may come after it.
    EXPECT_EQ(commands_from(term, zkdev::kSaveUserTemps),
              (std::vector<std::uint16_t>{zkdev::kSaveUserTemps, zkrec::kRefreshData}));

    // What the terminal stored reads back.
    EXPECT_EQ(c->get_templates(), std::vector<zk::Finger>{zk::Finger(5, 0, 1, bytes({1, 2, 3, 4}))});
}

// Several users share one buffer: first the user records, then the finger entries, then the
// templates, to which the entries refer by offset.
TEST_F(ZkDevice, UploadOfSeveralUsersInOneBuffer) {
    auto c = client();
    // The whole upload has 1765 bytes, so it takes two pieces of at most 1024.
    const std::string big(1500, '\x5A');  // more than one piece of the buffered write
    std::vector<zk::UserTemplates> list = {
        {zk::User(5, "Ann", 0, "", "", "12"), {zk::Finger(5, 0, 1, "abc"), zk::Finger(5, 1, 1, big)}},
        {zk::User(11, "Cy", 0, "", "", "56"), {zk::Finger(11, 9, 1, "z")}},
        {zk::User(12, "Di", 0, "", "", "57"), {}},
    };
    c->HR_save_usertemplates(list);
    const std::string upload = dev.with([](State&, DeviceState& d) { return d.last_upload; });
    // Skips the header, three user records and the first 8-byte entry, so this is the entry for
    // Ann's finger 1.
    EXPECT_EQ(upload.substr(12 + 3 * 73 + 8, 8), bytes({2, 5, 0, 0x11, 5, 0, 0, 0})) << "offset after 2 + 3 bytes";
    // The offset grows by each template and its length field: 5 + 2 + 1500 = 1507, which is
    // 0x05E3. The byte 0x19 is 0x10 plus finger 9.
    EXPECT_EQ(upload.substr(12 + 3 * 73 + 16, 8), bytes({2, 11, 0, 0x19, 0xE3, 0x05, 0, 0}));
    EXPECT_GE(sent(term, zkwire::kData).size(), 2u);
    EXPECT_EQ(c->get_templates(), (std::vector<zk::Finger>{zk::Finger(5, 0, 1, "abc"), zk::Finger(5, 1, 1, big),
                                                           zk::Finger(11, 9, 1, "z")}));
    const auto users = c->get_users();
    // Ann's record in slot 5 is replaced and not added again, so Ann, Bob, Cy and Di make four. Di
    // has no finger and is stored all the same.
    ASSERT_EQ(users.size(), 4u);
    EXPECT_EQ(users[2].user_id, "56");
    EXPECT_EQ(users[3].name, "Di");
}

// A user reference may be a slot number or a PIN. The client tries to resolve it to one user, and
// an ambiguous or unknown reference must not lead to a write.
TEST_F(ZkDevice, UploadFindsTheUserBySlotOrPin) {
    // Eve gets the same PIN as Bob, which makes "34" ambiguous for the lookups further down.
    term.with_state([](State& s) { s.users.push_back(zkrec::user72(14, 0, "", "Eve", 0, "", "34")); });
    auto c = client();
    c->save_user_template(zk::UserRef(9), zk::Finger(9, 2, 1, "q"));
    c->save_user_template(zk::UserRef(std::string("12")), zk::Finger(5, 2, 1, "r"));
    c->save_user_template(zk::UserRef(12));  // no slot 12, but the PIN "12": Ann, no fingers
    const std::string upload = dev.with([](State&, DeviceState& d) { return d.last_upload; });
    // A user without fingers gives a header with 73 and two zero lengths.
    EXPECT_EQ(upload.substr(0, 12), bytes({73, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Behind the header and the leading byte of the record is the slot, 5, so the number 12 was
    // taken as Ann's PIN.
    EXPECT_EQ(upload.substr(13, 2), bytes({5, 0}));
    EXPECT_EQ(dev.with([](State&, DeviceState& d) { return d.saves; }), 3);

    // Three ways to miss: a PIN nobody has, a PIN two users have, and a number that is neither a
    // slot nor a PIN.
    for (const zk::UserRef& who : {zk::UserRef(std::string("77")), zk::UserRef(std::string("34")), zk::UserRef(40)}) {
        term.clear_received();
        expect_error<zk::ZKErrorResponse>([&] { c->save_user_template(who); }, "Can't find user");
        // The lookup fails before the buffered write begins, so nothing on the terminal is
        // changed.
        EXPECT_TRUE(sent(term, zkwire::kPrepareData).empty());
    }
}

// Reading users tidies their names: an empty one becomes "NN-" and the PIN, and blanks around a
// name are removed. An upload that looks the user up must write back the stored bytes, or adding a
// finger would also rename the user.
TEST_F(ZkDevice, UploadByLookupKeepsTheNameAsTheTerminalHoldsIt) {
    term.with_state([](State& s) {
        s.users.push_back(zkrec::user72(20, 0, "", "", 0, "", "56"));
        s.users.push_back(zkrec::user72(21, 0, "", " Li  ", 0, "", "57"));
    });
    auto c = client();
    const auto users = c->get_users();
    ASSERT_EQ(users.size(), 4u);
    EXPECT_EQ(users[2].name, "NN-56") << "the display form on the read side";
    EXPECT_EQ(users[3].name, "Li");
    const struct {
        zk::UserRef who;
        // The name as the terminal holds it, blanks included, and not the form that get_users()
        // returns.
        std::string stored_name;
    } cases[] = {{zk::UserRef(20), ""}, {zk::UserRef(std::string("57")), " Li  "}};
    for (const auto& k : cases) {
        c->save_user_template(k.who, zk::Finger(20, 1, 1, "t"));
        const std::string upload = dev.with([](State&, DeviceState& d) { return d.last_upload; });
        ASSERT_GE(upload.size(), 12u + 73u);
        // 12 bytes of header, the leading byte of the record and 11 more bytes lead to the name
        // field, which is 24 bytes wide and padded with zeros.
        EXPECT_EQ(upload.substr(12 + 1 + 11, 24), zkrec::field(k.stored_name, 24));
    }
}

// Three uploads that fail at different depths: while the buffer is built, at the save command, and
// at the start of the buffered write. Each must stop the steps that would follow.
TEST_F(ZkDevice, UploadFailures) {
    auto c = client();
    // A value that does not fit stops the upload before anything is sent.
    EXPECT_THROW(c->HR_save_usertemplates({{zk::User(5, "A", 0, "", "", "1"), {}},
                                           {zk::User(6, "B", 0, "", "", "2"), {zk::Finger(6, 112, 1, "x")}}}),
                 std::invalid_argument);
    // The first user in that list is valid, so the whole list must be encoded before the first
    // command goes out. Finger 112 does not fit because 0x10 + 112 is 128, one more than a signed
    // byte can hold.
    EXPECT_TRUE(term.received().empty());

    term.add_fault(Fault{Kind::Refuse, zkdev::kSaveUserTemps});
    expect_error<zk::ZKErrorResponse>([&] { c->save_user_template(zk::User(5, "A", 0, "", "", "1")); },
                                      "Can't save usertemplates");
    // The data had been sent by then, but without a successful save there is nothing to refresh.
    EXPECT_TRUE(sent(term, zkrec::kRefreshData).empty());

    term.add_fault(Fault{Kind::Refuse, zkwire::kPrepareData});
    // The previous upload left a save command in the record, which would spoil the check below.
    term.clear_received();
    expect_error<zk::ZKErrorResponse>([&] { c->save_user_template(zk::User(5, "A", 0, "", "", "1")); },
                                      "Can't prepare data");
    EXPECT_TRUE(sent(term, zkdev::kSaveUserTemps).empty());
}

// ---------------------------------------------------------------------------
// Device information and options

TEST_F(ZkDevice, OptionReaders) {
    using Reader = std::function<std::string(ZK&)>;
    // Turns an optional number into text, with "none" for a missing value, so that readers with
    // different return types fit into one table.
    auto num = [](std::optional<std::int64_t> v) { return v ? std::to_string(*v) : std::string("none"); };
    const Reader serial = [](ZK& z) { return z.get_serialnumber(); };
    const Reader platform = [](ZK& z) { return z.get_platform(); };
    const Reader mac = [](ZK& z) { return z.get_mac(); };
    const Reader name = [](ZK& z) { return z.get_device_name(); };
    const Reader face = [num](ZK& z) { return num(z.get_face_version()); };
    const Reader fp = [](ZK& z) { return std::to_string(z.get_fp_version()); };
    const Reader extend = [num](ZK& z) { return num(z.get_extend_fmt()); };
    const Reader user_ext = [num](ZK& z) { return num(z.get_user_extend_fmt()); };
    const Reader face_on = [num](ZK& z) { return num(z.get_face_fun_on()); };
    const Reader compat = [num](ZK& z) { return num(z.get_compat_old_firmware()); };
    // A string that really holds one zero byte. Appending the literal "\0" instead would add
    // nothing.
    const std::string nul(1, '\0');
    // One option reply and what its reader makes of it. For a case marked as an error, expected is
    // the text of the exception.
    struct Case {
        const char* option;
        std::optional<std::string> payload;  // no value: refused
        Reader read;
        std::string expected;  // the value, or the error text
        bool error = false;
    };
    // A value starts behind the first '=' and ends at a zero byte. The serial number also loses
    // later '=' signs (X1=2 becomes X12), while the MAC keeps them. A number may have blanks
    // around it, but 12abc gives 0. A refusal throws for the serial number, platform, MAC and
    // fingerprint version; the device name becomes empty and the optional numbers become none.
    const std::vector<Case> cases = {
        {"~SerialNumber", "~SerialNumber=X1=2" + nul + "tail", serial, "X12"},
        {"~SerialNumber", std::nullopt, serial, "Can't read serial number", true},
        {"~Platform", "~Platform=TEST_BOARD" + nul, platform, "TEST_BOARD"},
        {"~Platform", std::nullopt, platform, "Can't read platform name", true},
        {"MAC", "~SerialNumber=X1=2" + nul, mac, "X1=2"},
        {"MAC", "02:00:00:01:02:03", mac, "02:00:00:01:02:03"},
        {"MAC", std::nullopt, mac, "can't read mac address", true},
        {"~DeviceName", "~DeviceName=Gate1 " + nul, name, "Gate1 "},
        {"~DeviceName", "Gate1" + nul + "junk", name, "Gate1"},
        {"~DeviceName", "", name, ""},
        {"~DeviceName", std::nullopt, name, ""},
        {"ZKFaceVersion", "ZKFaceVersion=7" + nul, face, "7"},
        {"ZKFaceVersion", "ZKFaceVersion=12abc" + nul, face, "0"},
        {"ZKFaceVersion", "ZKFaceVersion= 12 " + nul, face, "12"},
        {"ZKFaceVersion", "", face, "0"},
        {"ZKFaceVersion", std::nullopt, face, "none"},
        {"~ZKFPVersion", "~ZKFPVersion==10" + nul, fp, "10"},
        {"~ZKFPVersion", std::nullopt, fp, "can't read fingerprint version", true},
        {"~ExtendFmt", "~ExtendFmt=1" + nul, extend, "1"},
        {"~UserExtFmt", "~UserExtFmt=1" + nul, user_ext, "1"},
        {"FaceFunOn", "FaceFunOn=0" + nul, face_on, "0"},
        {"CompatOldFirmware", "CompatOldFirmware=1" + nul, compat, "1"},
        {"CompatOldFirmware", std::nullopt, compat, "none"},
    };
    auto c = client();
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.option) + " -> " + k.expected);
        dev.with([&](State&, DeviceState& d) {
            // Without an entry the option is refused, so payloads of the previous case must not
            // stay behind.
            d.option_payloads.clear();
            if (k.payload) d.option_payloads[k.option] = *k.payload;
        });
        term.clear_received();
        if (k.error) {
            expect_error<zk::ZKErrorResponse>([&] { k.read(*c); }, k.expected);
        } else {
            EXPECT_EQ(k.read(*c), k.expected);
        }
        // Only the first packet is checked, because some readers send more after a refusal;
        // RefusedFeatureSettingClearsTheError shows those.
        const auto got = term.received();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].command, zkdev::kOptionsRrq);
        EXPECT_EQ(got[0].payload, std::string(k.option) + nul);
    }
}

// After a refused feature setting the client sends four more packets with the same option name,
// one with an error code and three with the unknown code, and then reports no value.
TEST_F(ZkDevice, RefusedFeatureSettingClearsTheError) {
    auto c = client();
    EXPECT_EQ(c->get_extend_fmt(), std::nullopt);
    const auto got = term.received();
    // The request and the four packets that follow it; the size is asserted because the loop
    // indexes codes with it.
    ASSERT_EQ(got.size(), 5u);
    const std::vector<std::uint16_t> codes = {zkdev::kOptionsRrq, zkwire::kAckError, zkdev::kAckUnknown,
                                              zkdev::kAckUnknown, zkdev::kAckUnknown};
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].command, codes[i]);
        EXPECT_EQ(got[i].payload, std::string("~ExtendFmt") + '\0');
    }
}

// 0xFF and 0xFE cannot occur in UTF-8, and 0xC3 needs a second byte that is missing here. The
// reply itself arrives whole, so decoding fails but the session stays connected.
TEST_F(ZkDevice, TextThatIsNotUtf8) {
    dev.with([](State&, DeviceState& d) {
        d.option_payloads["~SerialNumber"] = "~SerialNumber=\xFF\xFE";
        d.firmware = "Ver \xC3";
    });
    auto c = client();
    EXPECT_THROW(c->get_serialnumber(), zk::DecodeError);
    EXPECT_THROW(c->get_firmware_version(), zk::DecodeError);
    EXPECT_TRUE(c->is_connect);
}

TEST_F(ZkDevice, FirmwarePinWidthAndNetwork) {
    auto c = client();
    EXPECT_EQ(c->get_firmware_version(), "Ver 1.0.0 Jan 1 2024");
    EXPECT_EQ(sent(term, zkdev::kGetVersion).size(), 1u);
    // The width comes as a single byte, and 0x14 is 20.
    dev.with([](State&, DeviceState& d) { d.pin_width = bytes({0x14}); });
    EXPECT_EQ(c->get_pin_width(), 20);
    EXPECT_EQ(sent(term, zkdev::kGetPinWidth).back().payload, bytes({0x20, 0x50}));

    // All three network reads refused: the address the client was made with.
    EXPECT_EQ(c->get_network_params(),
              (std::map<std::string, std::string>{{"gateway", ""}, {"ip", term.address()}, {"mask", ""}}));
    term.with_state([](State& s) {
        s.options["IPAddress"] = "192.168.1.201";
        s.options["NetMask"] = "255.255.255.0";
        s.options["GATEIPAddress"] = "192.168.1.1";
    });
    EXPECT_EQ(c->get_network_params(), (std::map<std::string, std::string>{
                                           {"gateway", "192.168.1.1"}, {"ip", "192.168.1.201"}, {"mask", "255.255.255.0"}}));

    // With the value taken away the device refuses the command, which is the case the two error
    // texts below belong to.
    dev.with([](State&, DeviceState& d) {
        d.firmware.reset();
        d.pin_width.reset();
    });
    expect_error<zk::ZKErrorResponse>([&] { c->get_firmware_version(); }, "Can't read frimware version");
    expect_error<zk::ZKErrorResponse>([&] { c->get_pin_width(); }, "can0t get pin width");
    // The command is accepted here but the reply holds no byte to read a width from, so it is a
    // decoding error and not a refusal.
    dev.with([](State&, DeviceState& d) { d.pin_width = ""; });
    EXPECT_THROW(c->get_pin_width(), zk::DecodeError);
}

// ---------------------------------------------------------------------------
// Enrolment

std::string first_ok() { return zkdev::enroll_event(1); }
// The event that completes one scan. In the enrolment loop only this code, 100, as the second
// event of a cycle counts towards the three scans.
std::string scan_ok() { return zkdev::enroll_event(100); }
// Three full cycles of two events each: a first event with code 1 and then the completed scan. A
// script adds the final result event behind these six.
std::vector<std::string> three_scans() {
    return {first_ok(), scan_ok(), first_ok(), scan_ok(), first_ok(), scan_ok()};
}
// Takes the first list by value, so it can be extended and returned without touching the caller's
// list.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fixture for enrolment: script() sets the events the device will send, and expect_closing_sent()
// checks how the client leaves the terminal afterwards.
class ZkEnroll : public ZkDevice {
protected:
    std::unique_ptr<ZK> enrolling_client(bool udp = false) {
        auto c = client(udp);
        // Shortens the wait for an event, so that a script that runs dry ends the test soon.
        c->enroll_timeout = 0.3;
        return c;
    }
    void script(std::vector<std::string> events) {
        dev.with([&](State&, DeviceState& d) { d.enroll_events = std::move(events); });
    }
    // The closing steps, after the last acknowledgement.
    void expect_closing_sent() {
        // The last registration must carry zeros, which switches event reporting off.
        auto regs = sent(term, zkdev::kRegEvent);
        ASSERT_FALSE(regs.empty());
        EXPECT_EQ(regs.back().payload, bytes({0, 0, 0, 0}));
        // Compares everything from the first registration on, so it also proves that nothing was
        // sent after the closing steps. It therefore needs a record that holds one enrolment.
        const auto tail = commands_from(term, zkdev::kRegEvent);
        EXPECT_EQ(tail, (std::vector<std::uint16_t>{zkdev::kRegEvent, zkdev::kCancelCapture, zkdev::kStartVerify}));
    }
};

// The full successful path: cancel a running capture, start the enrolment, acknowledge six scan
// events and the result, then run the closing steps.
TEST_F(ZkEnroll, SuccessSendsStartAndClosingSteps) {
    script(plus(three_scans(), {zkdev::enroll_event(0, 7, 8)}));
    auto c = enrolling_client();
    EXPECT_TRUE(c->enroll_user(7, 0, "12"));
    const auto cmds = term.commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], zkdev::kCancelCapture);
    EXPECT_EQ(cmds[1], zkdev::kStartEnroll);
    // The PIN padded with zeros to 24 bytes, then the finger number 0 and a byte 1, makes 26 bytes
    // over TCP.
    EXPECT_EQ(sent(term, zkdev::kStartEnroll)[0].payload, bytes({0x31, 0x32}) + std::string(22, '\0') + bytes({0, 1}));
    EXPECT_EQ(sent(term, zkwire::kAckOk).size(), 7u) << "every event acknowledged";
    expect_closing_sent();
    // Waiting for events uses a time-out of its own, and the normal one must be back afterwards.
    EXPECT_EQ(c->recv_timeout(), c->timeout());
}

TEST_F(ZkEnroll, DiagnosticLinesWhenVerbose) {
    script(plus(three_scans(), {zkdev::enroll_event(0, 7, 8)}));
    auto c = enrolling_client();
    c->verbose = true;
    // Started after the client is connected, so only output of the enrolment is captured.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(c->enroll_user(7, 0, "12"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("A:3 esperando primer regevent"), std::string::npos);
    EXPECT_NE(out.find("A:1 esperando 2do regevent"), std::string::npos);
    EXPECT_NE(out.find("ok, continue?"), std::string::npos);
    EXPECT_NE(out.find("res 100"), std::string::npos);
    // The two numbers are those passed to the final event of the script.
    EXPECT_NE(out.find("enroll ok 7 8"), std::string::npos);
}

// Each script is a list of event codes. A cycle reads a first and a second event; codes 4 and 6
// end the enrolment at either place, and 0 ends it as a first event over TCP. After three counted
// scans one more event gives the result, where 0 means stored.
TEST_F(ZkEnroll, Scripts) {
    const auto e = [](int code) { return zkdev::enroll_event(static_cast<std::uint16_t>(code)); };
    struct Case {
        const char* name;
        std::vector<std::string> events;
        bool enrolled;
    };
    // In the repeat case two cycles end with codes 1 and 2, which neither count nor fail, so three
    // more cycles are needed. An event without payload is passed over as a first event, but as the
    // final one it gives no result, and one byte is not enough either.
    const std::vector<Case> cases = {
        {"duplicate", plus(three_scans(), {e(5)}), false},
        {"first event 4", {e(4)}, false},
        {"first event 6", {e(6)}, false},
        {"first event 0 over TCP", {e(0)}, false},
        {"second event 4", {first_ok(), e(4)}, false},
        {"second event 6", {first_ok(), scan_ok(), first_ok(), e(6)}, false},
        {"final 4", plus(three_scans(), {e(4)}), false},
        {"final 6", plus(three_scans(), {e(6)}), false},
        {"repeat cycle not counted", plus({first_ok(), e(1), first_ok(), e(2)}, plus(three_scans(), {e(0)})), true},
        {"first event of bare headers is not examined", plus({""}, plus({scan_ok()}, plus({first_ok(), scan_ok(), first_ok(), scan_ok()}, {e(0)}))), true},
        {"final event too short for a result", plus(three_scans(), {""}), false},
        {"final event of one byte", plus(three_scans(), {std::string(1, '\0')}), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        script(k.events);
        auto c = enrolling_client();
        EXPECT_EQ(c->enroll_user(7, 0, "12"), k.enrolled);
        expect_closing_sent();
        // As many acknowledgements as events, so the event that ends the enrolment is acknowledged
        // as well.
        EXPECT_EQ(sent(term, zkwire::kAckOk).size(), k.events.size());
    }
}

// Without a PIN the client finds it from the slot: slot 9 is Bob, so the request carries "34",
// finger 3 and the byte 1.
TEST_F(ZkEnroll, LooksTheUserUpBySlot) {
    script(plus(three_scans(), {zkdev::enroll_event(0)}));
    auto c = enrolling_client();
    EXPECT_TRUE(c->enroll_user(9, 3));
    EXPECT_EQ(sent(term, zkdev::kStartEnroll)[0].payload, bytes({0x33, 0x34}) + std::string(22, '\0') + bytes({3, 1}));

    term.clear_received();
    // An unknown slot returns false before a running capture is cancelled, so the terminal is left
    // as it was.
    EXPECT_FALSE(c->enroll_user(42, 0));
    EXPECT_TRUE(sent(term, zkdev::kCancelCapture).empty()) << "nothing after the user table read";
    EXPECT_TRUE(sent(term, zkdev::kStartEnroll).empty());
}

// A refused start throws with the slot and the finger in the text. As no events were asked for,
// the closing steps are left out: the record holds the two opening commands and nothing more.
TEST_F(ZkEnroll, StartRefused) {
    term.add_fault(Fault{Kind::Refuse, zkdev::kStartEnroll});
    auto c = enrolling_client();
    expect_error<zk::ZKErrorResponse>([&] { c->enroll_user(7, 2, "12"); }, "Cant Enroll user #7 [2]");
    EXPECT_EQ(term.commands(), (std::vector<std::uint16_t>{zkdev::kCancelCapture, zkdev::kStartEnroll}));
}

// The device sends one event and then stays silent, so the wait for the second one runs out after
// 0.3 s. The time-out reaches the caller, but the terminal must first be taken out of enrolment.
TEST_F(ZkEnroll, SilenceFailsButStillCloses) {
    script({first_ok()});
    auto c = enrolling_client();
    try {
        c->enroll_user(7, 0, "12");
        ADD_FAILURE() << "expected a time-out";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::timed_out);
    }
    expect_closing_sent();
    EXPECT_EQ(c->recv_timeout(), c->timeout());
    // A silent terminal is not a broken connection, so the session can be used further.
    EXPECT_TRUE(c->is_connect);
}

TEST_F(ZkEnroll, ClosedConnectionEndsWithoutClosingCommands) {
    script({first_ok(), scan_ok()});
    // The terminal closes the connection when the first acknowledgement arrives, in the middle of
    // the first cycle.
    term.add_fault(Fault{Kind::Close, zkwire::kAckOk, 0, 1, 0});
    auto c = enrolling_client();
    EXPECT_THROW(c->enroll_user(7, 0, "12"), zk::ZKNetworkError);
    EXPECT_FALSE(c->is_connect);
    EXPECT_TRUE(sent(term, zkdev::kStartVerify).empty()) << "nothing is sent over a dropped link";
    // Restored even though the link is gone, so the client does not keep the enrolment time-out.
    EXPECT_EQ(c->recv_timeout(), c->timeout());
}

TEST_F(ZkEnroll, RefusedCleanUpKeepsTheOutcome) {
    // After a stored finger: the outcome stands, every closing step still runs.
    script(plus(three_scans(), {zkdev::enroll_event(0)}));
    // Refuses two of the closing steps; the enrolment is already decided by then, so neither may
    // turn true into an error.
    term.add_fault(Fault{Kind::Refuse, zkdev::kRegEvent});
    term.add_fault(Fault{Kind::Refuse, zkdev::kStartVerify});
    auto c = enrolling_client();
    EXPECT_TRUE(c->enroll_user(7, 0, "12"));
    expect_closing_sent();

    // After a failure the terminal's refusal is the answer.
    term.clear_faults();
    term.add_fault(Fault{Kind::Refuse, zkdev::kStartVerify});
    // Code 5 as the final event would normally give false, as in Scripts. Here the refused last
    // step is thrown in its place.
    script(plus(three_scans(), {zkdev::enroll_event(5)}));
    term.clear_received();
    expect_error<zk::ZKErrorResponse>([&] { c->enroll_user(7, 0, "12"); }, "Cant Verify");
    expect_closing_sent();
}

// Code 1 never counts as a scan, so the loop would not end by itself. Five cycles of two events
// each explain the ten acknowledgements below.
TEST_F(ZkEnroll, EndlessEventsHitTheCycleCap) {
    dev.with([](State&, DeviceState& d) { d.endless = zkdev::enroll_event(1); });
    auto c = enrolling_client();
    c->enroll_max_cycles = 5;
    EXPECT_FALSE(c->enroll_user(7, 0, "12"));
    EXPECT_EQ(sent(term, zkwire::kAckOk).size(), 10u);
    // A further command must get its own reply and not one of the leftover events.
    EXPECT_EQ(c->get_firmware_version(), "Ver 1.0.0 Jan 1 2024") << "replies are in step after the clean-up";
    // A terminal that keeps sending can shift the replies of the closing
    // steps, so wait for the last one to arrive.
    EXPECT_TRUE(term.wait_for([](const auto& got) {
        return std::any_of(got.begin(), got.end(), [](const auto& p) { return p.command == zkdev::kStartVerify; });
    }));
}

TEST_F(ZkEnroll, EndlessEventsHitTheDeadline) {
    dev.with([](State&, DeviceState& d) { d.endless = zkdev::enroll_event(1); });
    // Slows down each acknowledgement, so the loop does not spin through a huge number of cycles
    // before the deadline.
    term.add_fault(Fault{Kind::Delay, zkwire::kAckOk, 0, -1, 20});
    auto c = enrolling_client();
    // Put out of reach, so that only the deadline can end the loop.
    c->enroll_max_cycles = 1000000;
    c->enroll_deadline = std::chrono::milliseconds(250);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c->enroll_user(7, 0, "12"));
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower limit proves that the deadline ended the loop. The upper one leaves plenty of room
    // for the closing steps on a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(2));
    // A terminal that keeps sending can shift the replies of the closing
    // steps, so wait for the last one to arrive.
    EXPECT_TRUE(term.wait_for([](const auto& got) {
        return std::any_of(got.begin(), got.end(), [](const auto& p) { return p.command == zkdev::kStartVerify; });
    }));
    EXPECT_EQ(c->recv_timeout(), c->timeout());
    EXPECT_EQ(c->get_firmware_version(), "Ver 1.0.0 Jan 1 2024") << "replies are in step after the clean-up";
}

// Over UDP the start request has another form, and a first event with code 0 is treated like code
// 1.
TEST(ZkEnrollOverUdp, RequestAndFirstEventZero) {
    FakeTerminal term(talvo::test::local_terminal(FakeTerminal::Config{0, true, 30}));
    FakeDevice dev(term);
    talvo::test::install_records(term);
    const auto e = [](int code) { return zkdev::enroll_event(static_cast<std::uint16_t>(code)); };
    // Over UDP a first event with code 0 does not end the enrolment.
    dev.with([&](State&, DeviceState& d) { d.enroll_events = {e(0), e(100), e(0), e(100), e(0), e(100), e(0)}; });
    ZK c(term.address(), term.port(), 0.5, std::int64_t{0}, /*force_udp=*/true, true);
    c.connect();
    c.enroll_timeout = 0.3;
    EXPECT_TRUE(c.enroll_user(7, 0, "12"));
    // The PIN goes as a 32-bit number, 12, followed by the finger number: 5 bytes in place of the
    // 26 used over TCP.
    EXPECT_EQ(sent(term, zkdev::kStartEnroll)[0].payload, bytes({0x0C, 0, 0, 0, 0}));
    // A PIN with a letter has no numeric form, so it is rejected.
    EXPECT_THROW(c.enroll_user(7, 0, "1x"), std::invalid_argument);
}

TEST_F(ZkDevice, SmallCaptureCommands) {
    auto c = client();
    EXPECT_TRUE(c->cancel_capture());
    EXPECT_TRUE(c->verify_user());
    c->reg_event(1);
    // The event mask is sent as a 32-bit number, low byte first.
    EXPECT_EQ(sent(term, zkdev::kRegEvent).back().payload, bytes({1, 0, 0, 0}));
    EXPECT_TRUE(c->set_sdk_build_1());
    EXPECT_EQ(sent(term, zkdev::kOptionsWrq).back().payload, "SDKBuild=1");

    // From here on any command is refused. Cancelling and the SDK option report that as false,
    // whereas verifying and registering throw.
    term.add_fault(Fault{Kind::Refuse, FakeTerminal::kAnyCommand, 0, -1});
    EXPECT_FALSE(c->cancel_capture());
    expect_error<zk::ZKErrorResponse>([&] { c->verify_user(); }, "Cant Verify");
    expect_error<zk::ZKErrorResponse>([&] { c->reg_event(17); }, "cant' reg events 17");
    EXPECT_FALSE(c->set_sdk_build_1());
}


// ---------------------------------------------------------------------------
// Live capture

std::string live10(std::uint16_t pin, int status, int punch, const std::string& t) {
    // The shortest live record: 2 bytes of PIN, one each for status and punch, and 6 of time.
    return zkwire::le16(pin) + bytes({status, punch}) + t;
}
// The text form has a 24-byte PIN field, status, punch and 6 bytes of time, 32 bytes together.
// Larger sizes are filled up with zeros; a size below 32 would cut the time off.
std::string live_text(const std::string& pin, int status, int punch, const std::string& t, std::size_t size) {
    std::string r = zkrec::field(pin, 24) + bytes({status, punch}) + t;
    r.resize(size, '\0');
    return r;
}

// The parts of a punch that the tests compare, with the time as text so that expected values can
// be written plainly.
struct Punch {
    std::string user_id;
    std::int64_t uid;
    std::string time;
    int status;
    int punch;
    friend bool operator==(const Punch&, const Punch&) = default;
};
// Lets the test library print a punch when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Punch& p) {
    return os << p.user_id << "/" << p.uid << " " << p.time << " (" << p.status << "," << p.punch << ")";
}
Punch punch_of(const zk::Attendance& a) { return {a.user_id, a.uid, a.timestamp.str(), a.status, a.punch}; }

// Fixture for live capture. The capture is pulled: next() returns true with a punch, true with an
// empty item after a quiet spell, and false once the capture has ended.
class ZkLive : public ZkDevice {
protected:
    void queue(std::vector<FakeTerminal::Reply> events) {
        dev.with([&](State&, DeviceState& d) { d.live_events = std::move(events); });
    }
    // Pulls punches until the first empty item.
    std::vector<Punch> until_quiet(zk::LiveCapture& cap) {
        std::vector<Punch> out;
        // The loop below ends at the first empty item, or when the capture is over, so it returns
        // the punches of one burst.
        std::optional<zk::Attendance> item;
        while (cap.next(item) && item) out.push_back(punch_of(*item));
        return out;
    }
    // Stops the capture; true when it ended without a further item.
    bool stop(ZK& c, zk::LiveCapture& cap) {
        // The flag is noticed by the following next(), which then runs the closing steps and
        // returns false with no item.
        c.end_live_capture = true;
        std::optional<zk::Attendance> item;
        return !cap.next(item) && !item;
    }
};

// A live payload carries no type, so the length decides how it is read. Each known length is tried
// here, and also some that match no form.
TEST_F(ZkLive, RecordForms) {
    const std::string t = zkdev::time6(2024, 3, 5, 8, 30, 15);
    const std::string when = "2024-03-05 08:30:15";
    struct Case {
        const char* name;
        std::string payload;
        std::vector<Punch> expected;
    };
    // A payload is cut record by record: 52 + 10 bytes give two punches, and in 57 bytes the 5
    // left over are too few for another. Twenty bytes are not read as two of ten. A known PIN
    // gives its slot ("34" gives 9); an unknown one gives its own number, so "0042" keeps its text
    // and gets 42.
    const std::vector<Case> cases = {
        {"10 bytes", live10(7, 1, 0, t), {{"7", 7, when, 1, 0}}},
        {"10 bytes of a known PIN", live10(34, 15, 1, t), {{"34", 9, when, 15, 1}}},
        {"12 bytes", zkwire::le32(70000) + bytes({2, 1}) + t, {{"70000", 70000, when, 2, 1}}},
        {"14 bytes", live10(8, 1, 4, t) + "abcd", {{"8", 8, when, 1, 4}}},
        {"32 bytes", live_text("12", 1, 0, t, 32), {{"12", 5, when, 1, 0}}},
        {"36 bytes", live_text("0042", 4, 2, t, 36), {{"0042", 42, when, 4, 2}}},
        {"37 bytes", live_text("34", 1, 5, t, 37), {{"34", 9, when, 1, 5}}},
        {"52 bytes", live_text("12", 1, 1, t, 52), {{"12", 5, when, 1, 1}}},
        {"52 and 10", live_text("12", 1, 1, t, 52) + live10(3, 1, 0, t), {{"12", 5, when, 1, 1}, {"3", 3, when, 1, 0}}},
        {"57 bytes: the tail is dropped", live_text("12", 1, 1, t, 52) + "12345", {{"12", 5, when, 1, 1}}},
        {"9 bytes", std::string(9, '\x01'), {}},
        {"empty", "", {}},
        {"20 bytes fit no form", live10(1, 1, 0, t) + live10(2, 1, 0, t), {}},
        {"PIN filling all 24 bytes", live_text(std::string(24, '9'), 1, 0, t, 32),
         {{std::string(24, '9'), 3, when, 1, 0}}},
    };
    // A PIN of 24 digits leaves no room for a closing zero in its field. It is also too large for
    // a 64-bit number, so the slot 3 can come only from the user table.
    term.with_state([](State& s) { s.users.push_back(zkrec::user72(3, 0, "", "Max", 0, "", std::string(24, '9'))); });
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Queued before the client connects and starts its capture, so the event is ready when the
        // registration arrives.
        queue({{zkdev::kRegEvent, k.payload}});
        auto c = client();
        auto cap = c->live_capture(0.05);
        EXPECT_EQ(until_quiet(cap), k.expected);
        EXPECT_TRUE(stop(*c, cap));
    }
}

// Follows one capture from its creation through set-up, events and quiet time to the closing
// steps, checking the commands at each stage.
TEST_F(ZkLive, SetUpPacketsAndTearDown) {
    const std::string t = zkdev::time6(2024, 1, 2, 3, 4, 5);
    // Three packets, one of which is a punch. The other two yield no item but still have to be
    // acknowledged, which makes three acknowledgements.
    queue({{zkwire::kAckOk, live10(1, 1, 0, t)},  // not an event: acknowledged and dropped
           {zkdev::kRegEvent, ""},               // no payload
           {zkdev::kRegEvent, live10(2, 1, 0, t)}});
    auto c = client();
    // Makes the capture enable the terminal for its duration; with the flag left at true neither
    // the enable nor the disable command is sent.
    c->is_enabled = false;
    auto cap = c->live_capture(0.2);
    EXPECT_TRUE(term.received().empty()) << "nothing is sent before the first item is asked for";
    EXPECT_EQ(until_quiet(cap), (std::vector<Punch>{{"2", 2, "2024-01-02 03:04:05", 1, 0}}));
    // While the capture runs, the session waits with the time-out given to live_capture(); closing
    // puts the normal one back.
    EXPECT_EQ(c->recv_timeout(), 0.2);
    EXPECT_EQ(sent(term, zkwire::kAckOk).size(), 3u);
    const std::vector<std::uint16_t> setup = {zkdev::kCancelCapture, zkdev::kStartVerify, zkwire::kEnableDevice,
                                              zkdev::kRegEvent};
    auto from_cancel = commands_from(term, zkdev::kCancelCapture);
    ASSERT_GE(from_cancel.size(), 4u);
    // Cut to the four set-up commands, since acknowledgements of the events come behind them.
    from_cancel.resize(4);
    EXPECT_EQ(from_cancel, setup);
    // The set-up registers for events with 1; the closing steps send 0 to undo it.
    EXPECT_EQ(sent(term, zkdev::kRegEvent)[0].payload, bytes({1, 0, 0, 0}));

    // The quiet item gives the consumer control; it asks to stop.
    term.clear_received();
    EXPECT_TRUE(stop(*c, cap));
    // Closing removes the registration first and then disables the terminal, which was disabled
    // before the capture began.
    EXPECT_EQ(term.commands(), (std::vector<std::uint16_t>{zkdev::kRegEvent, zkwire::kDisableDevice}));
    EXPECT_EQ(sent(term, zkdev::kRegEvent)[0].payload, bytes({0, 0, 0, 0}));
    EXPECT_EQ(c->recv_timeout(), c->timeout());
    EXPECT_TRUE(cap.ended());
    std::optional<zk::Attendance> item;
    // Asking an ended capture again is allowed and gives false, with no second set-up.
    EXPECT_FALSE(cap.next(item));
}

// Counterpart of the test above: a terminal that was enabled from the start is neither enabled nor
// disabled by the capture.
TEST_F(ZkLive, EnabledTerminalStaysEnabled) {
    auto c = client();
    auto cap = c->live_capture(0.1);
    EXPECT_TRUE(until_quiet(cap).empty());
    EXPECT_TRUE(stop(*c, cap));
    EXPECT_TRUE(sent(term, zkwire::kEnableDevice).empty());
    EXPECT_TRUE(sent(term, zkwire::kDisableDevice).empty());
}

TEST_F(ZkLive, StopAfterTheFirstOfTwoRecords) {
    const std::string t = zkdev::time6(2024, 1, 2, 3, 4, 5);
    // One packet with two records of 52 and 10 bytes. It has been acknowledged as a whole, so the
    // second record would be lost if the stop took effect between them.
    queue({{zkdev::kRegEvent, live_text("12", 1, 0, t, 52) + live10(2, 1, 0, t)}});
    auto c = client();
    auto cap = c->live_capture(0.2);
    std::optional<zk::Attendance> item;
    ASSERT_TRUE(cap.next(item));
    ASSERT_TRUE(item);
    // Raised while the second record is already decoded and waiting.
    c->end_live_capture = true;
    ASSERT_TRUE(cap.next(item));
    ASSERT_TRUE(item) << "the rest of the packet is handed over first";
    EXPECT_EQ(item->user_id, "2");
    EXPECT_FALSE(cap.next(item));
}

// The consumer blocks in the loop while another thread pushes one event and then raises the stop
// flag. The consumer sees the flag at the latest after its 0.3 s time-out.
TEST_F(ZkLive, StopFromAnotherThreadWhileWaiting) {
    auto c = client();
    auto cap = c->live_capture(0.3);
    std::vector<std::string> got;
    {
        // Runs beside the loop below and is joined at the end of the scope, so the checks after it
        // see a finished thread.
        std::jthread other([&] {
            // Raised on every path out of here, so the consumer below always ends.
            struct RaiseFlag {
                ZK& c;
                ~RaiseFlag() { c.end_live_capture = true; }
            } raise{*c};
            const bool registered = term.wait_for(
                [](const auto& p) {
                    // The registration is the last set-up command, so from here on the terminal
                    // may send events.
                    return std::any_of(p.begin(), p.end(), [](const auto& x) { return x.command == zkdev::kRegEvent; });
                },
                5000);
            EXPECT_TRUE(registered);
            // Leaving early still raises the flag through the guard above, so the consumer does
            // not wait for good.
            if (!registered) return;
            // The port test the client made before its session is closed on the
            // terminal's side too, so the event goes to the session alone.
            EXPECT_TRUE(term.wait_closed(term.tcp_connections() - 1, 5000));
            // Written after the registration's reply.
            EXPECT_EQ(term.push(zkdev::kRegEvent, live10(4, 1, 0, zkdev::time6(2024, 1, 2, 3, 4, 5))), 1);
            // The flag may go up only after the event was taken in; raised sooner, it could end
            // the capture before the punch is read.
            EXPECT_TRUE(term.wait_for(
                [](const auto& p) {
                    return std::any_of(p.begin(), p.end(), [](const auto& x) { return x.command == zkwire::kAckOk; });
                },
                5000))
                << "the client acknowledged the event";
        });
        for (const auto& item : cap) {
            // Quiet spells show up in the loop as empty items and have to be skipped.
            if (item) got.push_back(item->user_id);
        }
    }
    EXPECT_EQ(got, std::vector<std::string>{"4"});
    EXPECT_EQ(sent(term, zkdev::kRegEvent).back().payload, bytes({0, 0, 0, 0}));
    EXPECT_EQ(c->recv_timeout(), c->timeout());
}

// A record that cannot be decoded ends the capture. The closing steps run before the exception
// reaches the caller, so the terminal is not left reporting events.
TEST_F(ZkLive, ErrorsEndTheCaptureAndClose) {
    const std::string t = zkdev::time6(2024, 1, 2, 3, 4, 5);
    struct Case {
        const char* name;
        std::string payload;
    };
    // "A7" is in no user record and has no numeric value to use as a slot, and February has no
    // 30th day.
    const std::vector<Case> cases = {
        {"unknown PIN with letters", live_text("A7", 1, 0, t, 32)},
        {"impossible date", live10(1, 1, 0, zkdev::time6(2024, 2, 30, 0, 0, 0))},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        queue({{zkdev::kRegEvent, k.payload}});
        auto c = client();
        c->is_enabled = false;
        auto cap = c->live_capture(0.2);
        std::optional<zk::Attendance> item;
        EXPECT_THROW(cap.next(item), zk::DecodeError);
        EXPECT_EQ(sent(term, zkdev::kRegEvent).back().payload, bytes({0, 0, 0, 0}));
        EXPECT_EQ(sent(term, zkwire::kDisableDevice).size(), 1u);
        EXPECT_EQ(c->recv_timeout(), c->timeout());
        // The capture is over after the error and does not go on to another event.
        EXPECT_FALSE(cap.next(item));
    }
}

// Set-up can fail at different steps, and only what was already done, or may have been done, is
// undone.
TEST_F(ZkLive, RefusedSetUp) {
    auto c = client();
    c->is_enabled = false;
    term.add_fault(Fault{Kind::Refuse, zkdev::kRegEvent});
    auto cap = c->live_capture(0.2);
    std::optional<zk::Attendance> item;
    expect_error<zk::ZKErrorResponse>([&] { cap.next(item); }, "cant' reg events 1");
    EXPECT_EQ(sent(term, zkwire::kDisableDevice).size(), 1u) << "the terminal the set-up enabled is disabled again";
    // The first registration carries 1 and is refused; the second carries 0. A refused request is
    // undone as well as an accepted one.
    const auto regs = sent(term, zkdev::kRegEvent);
    ASSERT_EQ(regs.size(), 2u) << "a registration that was sent is always undone";
    EXPECT_EQ(regs.back().payload, bytes({0, 0, 0, 0}));

    term.clear_faults();
    term.clear_received();
    // Verification comes before registration in the set-up, so this time there is no registration
    // to take back.
    term.add_fault(Fault{Kind::Refuse, zkdev::kStartVerify});
    auto cap2 = c->live_capture(0.2);
    expect_error<zk::ZKErrorResponse>([&] { cap2.next(item); }, "Cant Verify");
    EXPECT_TRUE(sent(term, zkdev::kRegEvent).empty());
}

// Over UDP each event is a datagram of its own. The terminal has no users here, so both PINs, 6
// and 88, give their own number as the slot.
TEST(ZkLiveOverUdp, EventDatagrams) {
    FakeTerminal term(talvo::test::local_terminal(FakeTerminal::Config{0, true, 30}));
    FakeDevice dev(term);
    talvo::test::install_records(term);
    const std::string t = zkdev::time6(2024, 1, 2, 3, 4, 5);
    dev.with([&](State&, DeviceState& d) {
        d.live_events = {{zkdev::kRegEvent, live10(6, 1, 0, t) }, {zkdev::kRegEvent, live_text("88", 1, 1, t, 36)}};
    });
    ZK c(term.address(), term.port(), 0.5, std::int64_t{0}, /*force_udp=*/true, true);
    c.connect();
    auto cap = c.live_capture(0.1);
    std::vector<std::string> got;
    std::optional<zk::Attendance> item;
    while (cap.next(item) && item) got.push_back(item->user_id + "/" + std::to_string(item->uid));
    EXPECT_EQ(got, (std::vector<std::string>{"6/6", "88/88"}));
    c.end_live_capture = true;
    EXPECT_FALSE(cap.next(item));
    EXPECT_EQ(sent(term, zkdev::kRegEvent).back().payload, bytes({0, 0, 0, 0}));
}

// A capture may be abandoned without raising the stop flag. Leaving the scope destroys it, and
// that has to run the same closing steps.
TEST_F(ZkLive, DroppedCaptureStillCloses) {
    auto c = client();
    {
        auto cap = c->live_capture(0.1);
        std::optional<zk::Attendance> item;
        // The first call performs the set-up; without it there would be nothing to close.
        ASSERT_TRUE(cap.next(item));
    }
    EXPECT_EQ(sent(term, zkdev::kRegEvent).back().payload, bytes({0, 0, 0, 0}));
    EXPECT_EQ(c->recv_timeout(), c->timeout());
}

}  // namespace
