/*
 * Builds the byte records a terminal stores and answers the commands that read, change or clear
 * them. The builders join fixed-width fields into records whose total size identifies the form,
 * and tests can put the results straight into the terminal's state. The handlers from
 * install_records work on that same state, finding a user by the slot in the first two bytes of
 * its record, and sizes_payload counts the tables at the moment of the request.
 */
#include "fake_terminal_records.hpp"

#include <algorithm>

namespace talvo::test {

namespace zkrec {

using namespace zkwire;

std::uint32_t packed_time(int year, int month, int day, int hour, int minute, int second) {
    // 2024-03-15 10:20:30 gives 24 * 372 + 2 * 31 + 14 = 9004 days and the value 777982830. The
    // 64-bit type keeps the product from overflowing an int; the end of year 99 still fits in 32
    // bits. Just the last two digits of the year count, so 2100 packs like 2000.
    const std::uint64_t days = static_cast<std::uint64_t>(year % 100) * 12 * 31 +
                               static_cast<std::uint64_t>(month - 1) * 31 + static_cast<std::uint64_t>(day - 1);
    return static_cast<std::uint32_t>(days * 86400 + static_cast<std::uint64_t>((hour * 60 + minute) * 60 + second));
}

std::string field(const std::string& text, std::size_t width) {
    // Text that fills the width gets no terminating zero, so readers must stop at the field's end
    // as well.
    std::string out = text.substr(0, width);
    out.resize(width, '\0');
    return out;
}

std::string user28(std::uint16_t uid, std::uint8_t privilege, const std::string& password, const std::string& name,
                   std::uint32_t card, std::uint8_t group, std::uint32_t pin) {
    // The widths add up to 28: card at 16, group at 21 and the numeric PIN at 24, where pin_of in
    // the device file reads it. A changed width would shift the fields after it.
    return le16(uid) + std::string(1, static_cast<char>(privilege)) + field(password, 5) + field(name, 8) +
           le32(card) + std::string(1, '\0') + std::string(1, static_cast<char>(group)) + le16(0) + le32(pin);
}

std::string user72(std::uint16_t uid, std::uint8_t privilege, const std::string& password, const std::string& name,
                   std::uint32_t card, const std::string& group, const std::string& pin) {
    // The widths add up to 72, with the card at 35, the group text at 40 and the PIN text at 48.
    // Group and PIN are text here, numbers in the short form.
    return le16(uid) + std::string(1, static_cast<char>(privilege)) + field(password, 8) + field(name, 24) +
           le32(card) + std::string(1, '\0') + field(group, 7) + std::string(1, '\0') + field(pin, 24);
}

std::string punch8(std::uint16_t slot, std::uint8_t status, std::uint32_t time, std::uint8_t punch) {
    // 2 + 1 + 4 + 1 bytes, with the status ahead of the time.
    return le16(slot) + std::string(1, static_cast<char>(status)) + le32(time) + std::string(1, static_cast<char>(punch));
}

std::string punch16(std::uint32_t number, std::uint32_t time, std::uint8_t status, std::uint8_t punch) {
    // The time comes before the status here, the reverse of the 8- and 40-byte forms; six zero
    // bytes fill the record to 16.
    return le32(number) + le32(time) + std::string(1, static_cast<char>(status)) +
           std::string(1, static_cast<char>(punch)) + std::string(6, '\0');
}

std::string punch40(std::uint16_t slot, const std::string& pin, std::uint8_t status, std::uint32_t time,
                    std::uint8_t punch) {
    // The PIN text takes bytes 2 to 25, which puts the status at 26, the time at 27 and the punch
    // at 31. Eight zero bytes complete the 40.
    return le16(slot) + field(pin, 24) + std::string(1, static_cast<char>(status)) + le32(time) +
           std::string(1, static_cast<char>(punch)) + std::string(8, '\0');
}

// The literal is split because a hex escape would otherwise swallow the digits 255 as well. The
// length of 9 keeps the trailing zeros.
std::string punch_marker() { return std::string("\xFF" "255\0\0\0\0\0", 9); }

std::string sizes_payload(const FakeTerminal::State& s) {
    // A value under the counter's name wins over the one computed from the tables, so a test can
    // report counts that differ from what is stored.
    auto value = [&](const char* name, std::size_t fallback) {
        auto it = s.counters.find(name);
        return it != s.counters.end() ? static_cast<std::uint32_t>(it->second) : static_cast<std::uint32_t>(fallback);
    };
    // 23 numbers of four bytes make the 92-byte reply; slots not assigned below stay zero.
    std::uint32_t slots[23] = {};
    slots[4] = value("users", s.users.size());
    slots[6] = value("fingers", s.templates.size());
    slots[8] = value("records", s.punches.size());
    slots[10] = value("dummy", 0);
    slots[12] = value("cards", 0);
    slots[14] = value("fingers_cap", 3000);
    slots[15] = value("users_cap", 1000);
    slots[16] = value("rec_cap", 100000);
    // The min keeps the unsigned subtraction from wrapping: 3200 stored templates leave 0 free.
    // The free counts start from the fixed capacities, so overriding fingers_cap alone does not
    // change fingers_av.
    slots[17] = value("fingers_av", 3000 - std::min<std::size_t>(3000, s.templates.size()));
    slots[18] = value("users_av", 1000 - std::min<std::size_t>(1000, s.users.size()));
    slots[19] = value("rec_av", 100000 - std::min<std::size_t>(100000, s.punches.size()));
    slots[20] = value("faces", 0);
    slots[22] = value("faces_cap", 0);
    std::string out;
    for (std::uint32_t v : slots) out += le32(v);
    // A value above 92 pads the reply with zeros, and a negative one empties it.
    if (auto it = s.counters.find("reply_bytes"); it != s.counters.end())
        out.resize(static_cast<std::size_t>(std::max(0, it->second)), '\0');
    return out;
}

}  // namespace zkrec

using namespace zkwire;
using namespace zkrec;
using Reply = FakeTerminal::Reply;
using Packet = FakeTerminal::Packet;

void install_records(FakeTerminal& term) {
    term.on(kGetFreeSizes, [](FakeTerminal& t, const Packet&) {
        return std::vector<Reply>{{kAckOk, sizes_payload(t.state)}};
    });
    // A write replaces the user in the same slot, or adds one.
    term.on(kUserWrq, [](FakeTerminal& t, const Packet& p) {
        // The length alone tells the two record forms apart, so any other length is refused before
        // the slot is read.
        if (p.payload.size() != 28 && p.payload.size() != 72) return std::vector<Reply>{{kAckError, ""}};
        auto& users = t.state.users;
        const std::uint16_t slot = rd16(p.payload, 0);
        auto it = std::find_if(users.begin(), users.end(), [&](const std::string& u) { return rd16(u, 0) == slot; });
        if (it != users.end())
            *it = p.payload;
        else
            users.push_back(p.payload);
        return std::vector<Reply>{{kAckOk, ""}};
    });
    term.on(kDeleteUser, [](FakeTerminal& t, const Packet& p) {
        if (p.payload.size() < 2) return std::vector<Reply>{{kAckError, ""}};
        const std::uint16_t slot = rd16(p.payload, 0);
        // Deleting an empty slot still succeeds, unlike the template deletes on the device side.
        std::erase_if(t.state.users, [&](const std::string& u) { return rd16(u, 0) == slot; });
        // A terminal drops the fingerprints of a user it deletes.
        std::erase_if(t.state.templates, [&](const std::string& e) { return e.size() >= 6 && rd16(e, 2) == slot; });
        return std::vector<Reply>{{kAckOk, ""}};
    });
    term.on(kClearAttLog, [](FakeTerminal& t, const Packet&) {
        t.state.punches.clear();
        return std::vector<Reply>{{kAckOk, ""}};
    });
    term.on(kClearData, [](FakeTerminal& t, const Packet&) {
        // Options and the clock survive this command.
        t.state.users.clear();
        t.state.punches.clear();
        t.state.templates.clear();
        return std::vector<Reply>{{kAckOk, ""}};
    });
    term.on(kGetTime, [](FakeTerminal& t, const Packet&) { return std::vector<Reply>{{kAckOk, le32(t.state.clock)}}; });
    term.on(kSetTime, [](FakeTerminal& t, const Packet& p) {
        // The value is kept packed, as packed_time builds it, and kGetTime returns it without
        // conversion.
        if (p.payload.size() != 4) return std::vector<Reply>{{kAckError, ""}};
        t.state.clock = rd32(p.payload, 0);
        return std::vector<Reply>{{kAckOk, ""}};
    });
}

}  // namespace talvo::test
