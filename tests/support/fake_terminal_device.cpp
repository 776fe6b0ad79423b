/*
 * Plays a terminal's device commands from memory: the FakeDevice constructor registers handlers,
 * and a handler turns the request payload into the list of replies to send, with kAckError for a
 * refusal. Users and templates sit in the terminal's own state as raw byte records tied together
 * by slot number, beside the options and the upload buffer; scripted enrolment and live events sit
 * in DeviceState. Events have to be in place before the start or registration that plays them, and
 * the upload buffer must be complete before kSaveUserTemps parses it.
 */
#include "fake_terminal_device.hpp"

#include <algorithm>

namespace talvo::test {

namespace zkdev {

using namespace zkwire;

// The length covers the whole entry, its own two bytes included, so a 10-byte template gives 16.
// It is a 16-bit field, so tmpl may hold at most 65529 bytes.
std::string template_entry(std::uint16_t uid, int fid, int valid, const std::string& tmpl) {
    return le16(static_cast<std::uint16_t>(tmpl.size() + 6)) + le16(uid) + std::string(1, static_cast<char>(fid)) +
           std::string(1, static_cast<char>(valid)) + tmpl;
}

std::string enroll_event(std::uint16_t code, std::uint16_t a, std::uint16_t b) { return le16(code) + le16(a) + le16(b); }

std::string time6(int year, int month, int day, int hour, int minute, int second) {
    std::string out;
    // One byte per value, with the year counted from 2000: 2024 becomes 24.
    for (int v : {year - 2000, month, day, hour, minute, second}) out.push_back(static_cast<char>(v));
    return out;
}

}  // namespace zkdev

using namespace zkwire;
using namespace zkdev;
using Reply = FakeTerminal::Reply;
using Packet = FakeTerminal::Packet;

namespace {

std::uint16_t slot_of(const std::string& record) { return rd16(record, 0); }

// The PIN of a stored user record (72-byte form: text at 48; 28-byte form:
// a number at 24).
std::string pin_of(const std::string& record) {
    // The longer form is tested first, since a 72-byte record would pass the 28-byte test too. A
    // record shorter than both gives an empty PIN.
    if (record.size() >= 72) {
        std::string pin = record.substr(48, 24);
        return pin.substr(0, pin.find('\0'));
    }
    if (record.size() >= 28) return std::to_string(rd32(record, 24));
    return {};
}

bool same_template(const std::string& entry, std::uint16_t uid, int fid) {
    // The size test guards the reads after it. The finger byte is read as signed, so a stored 0xFF
    // matches fid -1, not 255.
    return entry.size() >= 6 && rd16(entry, 2) == uid && static_cast<signed char>(entry[4]) == fid;
}

void store_template(FakeTerminal::State& s, const std::string& entry) {
    // Slot and finger together are the key, so storing the same finger again replaces the entry in
    // place instead of adding a duplicate.
    auto it = std::find_if(s.templates.begin(), s.templates.end(), [&](const std::string& e) {
        return same_template(e, rd16(entry, 2), static_cast<signed char>(entry[4]));
    });
    if (it != s.templates.end())
        *it = entry;
    else
        s.templates.push_back(entry);
}

void store_user(FakeTerminal::State& s, const std::string& record) {
    // The key is the slot, not the PIN: a record with a new PIN in a used slot takes the old one's
    // place.
    auto it = std::find_if(s.users.begin(), s.users.end(),
                           [&](const std::string& r) { return slot_of(r) == slot_of(record); });
    if (it != s.users.end())
        *it = record;
    else
        s.users.push_back(record);
}

// Parses the upload buffer and stores its users and templates; false when it
// is malformed.
bool store_upload(FakeTerminal::State& s, const std::string& buf) {
    if (buf.size() < 12) return false;
    // The 12-byte head gives the sizes of the user rows, the template table and the template data.
    // They must add up to the exact buffer length, and table rows are 8 bytes each.
    const std::size_t ulen = rd32(buf, 0), tlen = rd32(buf, 4), flen = rd32(buf, 8);
    if (buf.size() != 12 + ulen + tlen + flen || tlen % 8 != 0) return false;
    const std::string upack = buf.substr(12, ulen), table = buf.substr(12 + ulen, tlen),
                      fpack = buf.substr(12 + ulen + tlen, flen);
    // The row form is inferred from divisibility, a lead byte plus a 72- or 28-byte record: 146
    // bytes are two long rows, 58 are two short ones. A length that fits both, such as 2117,
    // counts as long; zero passes as no users.
    const std::size_t entry = ulen % 73 == 0 ? 73 : ulen % 29 == 0 ? 29 : 0;
    if (entry == 0) return false;
    // Rows are collected here and stored after the last check, so a malformed buffer leaves the
    // state untouched.
    std::vector<std::string> users, templates;
    for (std::size_t off = 0; off < ulen; off += entry) {
        if (upack[off] != 2) return false;
        users.push_back(upack.substr(off + 1, entry - 1));
    }
    for (std::size_t off = 0; off < tlen; off += 8) {
        if (table[off] != 2) return false;
        const std::uint16_t uid = rd16(table, off + 1);
        // The table holds the finger number raised by 16: a byte of 22 means finger 6.
        const int fid = static_cast<signed char>(table[off + 3]) - 16;
        const std::size_t start = rd32(table, off + 4);
        // start counts from the beginning of the template data, where a 16-bit length precedes the
        // template. The room for that length is checked before it is read, then the room for the
        // template itself.
        if (start + 2 > flen) return false;
        const std::size_t size = rd16(fpack, start);
        if (start + 2 + size > flen) return false;
        templates.push_back(template_entry(uid, fid, 1, fpack.substr(start + 2, size)));
    }
    for (const auto& u : users) store_user(s, u);
    for (const auto& t : templates) store_template(s, t);
    return true;
}

}  // namespace

FakeDevice::FakeDevice(FakeTerminal& term) : term_(term), dev_(std::make_shared<DeviceState>()) {
    // The handlers capture their own shared pointer, not this, so the device state stays alive as
    // long as the terminal keeps them.
    auto dev = dev_;

    term.on(kOptionsRrq, [dev](FakeTerminal& t, const Packet& p) -> std::vector<Reply> {
        const std::string name = p.payload.substr(0, p.payload.find('\0'));
        if (auto it = dev->option_payloads.find(name); it != dev->option_payloads.end())
            return {{kAckOk, it->second}};
        if (auto it = t.state.options.find(name); it != t.state.options.end())
            return {{kAckOk, name + "=" + it->second + std::string(1, '\0')}};
        return {{kAckError, ""}};
    });
    term.on(kOptionsWrq, [](FakeTerminal& t, const Packet& p) -> std::vector<Reply> {
        // The first equals sign splits the request, so "A=b=c" stores "b=c" under "A". The value
        // ends at its first zero byte, if it has one.
        const auto eq = p.payload.find('=');
        if (eq == std::string::npos) return {{kAckError, ""}};
        const std::string value = p.payload.substr(eq + 1);
        t.state.options[p.payload.substr(0, eq)] = value.substr(0, value.find('\0'));
        return {{kAckOk, ""}};
    });
    term.on(kGetVersion, [dev](FakeTerminal&, const Packet&) -> std::vector<Reply> {
        if (!dev->firmware) return {{kAckError, ""}};
        return {{kAckOk, *dev->firmware}};
    });
    term.on(kGetPinWidth, [dev](FakeTerminal&, const Packet&) -> std::vector<Reply> {
        if (!dev->pin_width) return {{kAckError, ""}};
        return {{kAckOk, *dev->pin_width}};
    });

    // Templates.
    term.on(kGetUserTemp, [](FakeTerminal& t, const Packet& p) -> std::vector<Reply> {
        if (p.payload.size() < 3) return {{kAckError, ""}};
        const std::uint16_t uid = rd16(p.payload, 0);
        const int fid = static_cast<signed char>(p.payload[2]);
        // The reply is the template without its six-byte head, followed by six zero bytes and a 1.
        // The stored validity byte plays no part.
        for (const auto& e : t.state.templates)
            if (same_template(e, uid, fid)) return {{kData, e.substr(6) + std::string(6, '\0') + '\x01'}};
        return {{kAckError, ""}};
    });
    term.on(kDeleteUserTemp, [](FakeTerminal& t, const Packet& p) -> std::vector<Reply> {
        if (p.payload.size() < 3) return {{kAckError, ""}};
        const std::uint16_t uid = rd16(p.payload, 0);
        const int fid = static_cast<signed char>(p.payload[2]);
        const auto n = std::erase_if(t.state.templates, [&](const std::string& e) { return same_template(e, uid, fid); });
        // erase_if returns the number removed; deleting a finger that is not stored is refused.
        return {{n ? kAckOk : kAckError, ""}};
    });
    term.on(kDelUserTemp, [](FakeTerminal& t, const Packet& p) -> std::vector<Reply> {
        if (p.payload.size() < 25) return {{kAckError, ""}};
        std::string pin = p.payload.substr(0, 24);
        pin = pin.substr(0, pin.find('\0'));
        const int fid = static_cast<unsigned char>(p.payload[24]);
        std::size_t n = 0;
        // Templates carry a slot but no PIN, so the user records translate one to the other.
        // Templates in a slot without a user record cannot be reached this way.
        for (const auto& u : t.state.users)
            if (pin_of(u) == pin)
                n += std::erase_if(t.state.templates, [&](const std::string& e) { return same_template(e, slot_of(u), fid); });
        return {{n ? kAckOk : kAckError, ""}};
    });
    term.on(kSaveUserTemps, [dev](FakeTerminal& t, const Packet& p) -> std::vector<Reply> {
        // The explicit length keeps the zero bytes, at which a plain literal would end.
        const std::string request("\x0C\x00\x00\x00\x00\x00\x08\x00", 8);
        if (p.payload != request || !t.state.write_size || t.state.write_buffer.size() != *t.state.write_size)
            return {{kAckError, ""}};
        // Kept before parsing, so a test can inspect a refused upload too; saves counts the stored
        // ones.
        dev->last_upload = t.state.write_buffer;
        if (!store_upload(t.state, t.state.write_buffer)) return {{kAckError, ""}};
        ++dev->saves;
        return {{kAckOk, ""}};
    });

    // Enrolment: the events follow the accepted start, one per acknowledgement.
    auto next_event = [dev]() -> std::vector<Reply> {
        // With two scripted events and no endless one, the start sends the first, the next
        // acknowledgement gets the second, and the one after that gets no reply.
        if (dev->enroll_sent < dev->enroll_events.size()) return {{kRegEvent, dev->enroll_events[dev->enroll_sent++]}};
        if (dev->endless) return {{kRegEvent, *dev->endless}};
        return {};
    };
    term.on(kStartEnroll, [dev, next_event](FakeTerminal&, const Packet& p) -> std::vector<Reply> {
        dev->last_enroll_request = p.payload;
        // Rewound before next_event runs, so a repeated start plays the script from its beginning.
        dev->enroll_sent = 0;
        std::vector<Reply> out{{kAckOk, ""}};
        for (auto& r : next_event()) out.push_back(r);
        return out;
    });
    // A terminal does not answer an acknowledgement; during an enrolment it
    // sends the next event.
    term.on(kAckOk, [next_event](FakeTerminal&, const Packet&) { return next_event(); });

    term.on(kRegEvent, [dev](FakeTerminal&, const Packet& p) -> std::vector<Reply> {
        if (p.payload.size() < 4) return {{kAckError, ""}};
        dev->registered = rd32(p.payload, 0);
        std::vector<Reply> out{{kAckOk, ""}};
        // Queued events go out once, behind the acknowledgement, and are then dropped. A
        // registration with flags 0 leaves them queued for a later one.
        if (dev->registered != 0) {
            for (auto& r : dev->live_events) out.push_back(r);
            dev->live_events.clear();
        }
        return out;
    });
}

}  // namespace talvo::test
