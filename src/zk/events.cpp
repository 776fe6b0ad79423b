/*
 * Builds the request that starts a fingerprint enrolment, follows its progress through the events
 * that come back, and turns live events into Attendance records. It works only on bytes handed to
 * it and does no input or output. EnrollTracker carries the state between packets: feed() takes
 * one packet at a time and moves the stage until it is Done. Live packets go through
 * split_live_packet, then split_live_records, then decode_live_record. The record views point into
 * the payload given, so those bytes must outlive them.
 */
#include "zk/events.hpp"

#include <stdexcept>

namespace talvo::zk {

namespace {

// Over TCP an 8-byte top header comes before the 8-byte packet header, so the payload starts 8
// bytes later.
std::size_t header_size(bool tcp) { return tcp ? 16 : 8; }

}  // namespace

// ---- enrolment ------------------------------------------------------------

Bytes start_enroll_request(std::string_view user_id, int temp_id, bool tcp) {
    // The index is sent as one signed byte, -1 as FF; without this check the casts below would
    // silently wrap a larger number.
    if (temp_id < -128 || temp_id > 127) {
        throw std::invalid_argument("finger index " + std::to_string(temp_id) + " is outside -128 to 127");
    }
    Bytes out;
    if (tcp) {
        // The TCP form is 26 bytes: the id as zero-padded text, the finger index and a 1. An id
        // longer than 24 bytes is shortened at a whole character.
        out = encode_field(user_id, 24, "UTF-8");
        out.push_back(static_cast<char>(temp_id));
        out.push_back('\x01');
        return out;
    }
    // Without TCP the id travels as a 32-bit number, so a textual id is refused here. The request
    // is 5 bytes long.
    auto pin = parse_decimal(user_id);
    if (!pin || *pin < 0 || *pin > 4294967295LL) {
        throw std::invalid_argument("user id '" + std::string(user_id) +
                                    "' is not a number from 0 to 4294967295");
    }
    put_u32(out, static_cast<std::uint32_t>(*pin));
    out.push_back(static_cast<char>(temp_id));
    return out;
}

bool enroll_has_result(ByteView packet, bool tcp) { return packet.size() >= header_size(tcp) + 2; }

// Reads the little-endian word after the headers, so 64 00 gives 100. Missing bytes count as 0,
// which is also the success code; callers must check the length before they trust a 0.
std::uint16_t enroll_result_code(ByteView packet, bool tcp) {
    std::size_t at = header_size(tcp);
    std::uint16_t lo = packet.size() > at ? byte_at(packet, at) : 0;
    std::uint16_t hi = packet.size() > at + 1 ? byte_at(packet, at + 1) : 0;
    return static_cast<std::uint16_t>(lo | (hi << 8));
}

EnrollTracker::EnrollTracker(bool tcp, int max_cycles) : tcp_(tcp), max_cycles_(max_cycles) {}

void EnrollTracker::next_cycle() {
    // At the cap the tracker finishes without touching enrolled_, so reaching Done does not by
    // itself mean success.
    if (cycles_ >= max_cycles_) {
        stage_ = Stage::Done;
        return;
    }
    ++cycles_;
    stage_ = Stage::First;
}

bool EnrollTracker::feed(ByteView packet) {
    // Packets after the end change neither last_code_ nor enrolled_.
    if (stage_ == Stage::Done) return true;
    last_code_ = enroll_result_code(packet, tcp_);
    const std::uint16_t code = last_code_;
    switch (stage_) {
        case Stage::First:
            if (tcp_) {
                // Over TCP a code of 0 also ends the enrolment at this stage. The size test
                // demands at least one byte after the headers, so an event without a result is not
                // mistaken for that 0.
                if (packet.size() > 16 && (code == 0 || code == 4 || code == 6)) stage_ = Stage::Done;
            } else {
                if (packet.size() > 8 && (code == 4 || code == 6)) stage_ = Stage::Done;
            }
            if (stage_ != Stage::Done) stage_ = Stage::Second;
            break;
        case Stage::Second:
            if (packet.size() > 8 && (code == 4 || code == 6)) {
                stage_ = Stage::Done;
            } else if (packet.size() > 8 && code == 100) {
                // Only code 100 uses up an attempt. With attempts_ at 2, the first 100 leaves 1
                // and returns to First; the second leaves 0 and moves to Final.
                --attempts_;
                if (attempts_ == 0) {
                    stage_ = Stage::Final;
                } else {
                    next_cycle();
                }
            } else {
                // Other codes repeat the cycle without using an attempt, so only the cycle cap
                // bounds such repeats.
                next_cycle();
            }
            break;
        case Stage::Final:
            // A final event too short to carry a result says nothing about
            // success: it is not taken as enrolled.
            enrolled_ = enroll_has_result(packet, tcp_) && code == 0;
            stage_ = Stage::Done;
            break;
        case Stage::Done:
            break;
    }
    return stage_ == Stage::Done;
}

// ---- live capture ---------------------------------------------------------

LivePacket split_live_packet(ByteView packet, bool tcp) {
    const std::size_t header = header_size(tcp);
    if (packet.size() < header) {
        throw DecodeError("event packet of " + std::to_string(packet.size()) +
                          " bytes is shorter than its headers");
    }
    LivePacket p;
    // The command is the first field of the packet header: offset 8 over TCP, 0 otherwise.
    p.command = read_u16(packet, header - 8);
    p.payload = packet.substr(header);
    return p;
}

std::vector<ByteView> split_live_records(ByteView payload) {
    std::vector<ByteView> out;
    // A remainder whose length is a known form is taken whole; otherwise 52 bytes are cut off the
    // front. So 104 bytes give two records, 84 give 52 and 32, and 60 give one with the last 8
    // dropped.
    while (payload.size() >= 10) {
        std::size_t n = payload.size();
        std::size_t size = 0;
        if (n == 10 || n == 12 || n == 14 || n == 32 || n == 36 || n == 37) {
            size = n;
        } else if (n >= 52) {
            size = 52;
        } else {
            break;  // no form has this many bytes
        }
        out.push_back(payload.substr(0, size));
        payload.remove_prefix(size);
    }
    return out;
}

Attendance decode_live_record(ByteView r, const std::vector<User>& users) {
    std::string pin;
    int status = 0;
    int punch = 0;
    std::size_t time_at = 0;
    // The length alone selects the layout: a 2-byte, 4-byte or 24-byte user id, then status, punch
    // and a six-byte time. Bytes after the time, as in the 14, 36, 37 and 52-byte forms, are not
    // read.
    switch (r.size()) {
        case 10:
        case 14:
            pin = std::to_string(read_u16(r, 0));
            status = byte_at(r, 2);
            punch = byte_at(r, 3);
            time_at = 4;
            break;
        case 12:
            pin = std::to_string(read_u32(r, 0));
            status = byte_at(r, 4);
            punch = byte_at(r, 5);
            time_at = 6;
            break;
        case 32:
        case 36:
        case 37:
        case 52:
            pin = decode_field(r.substr(0, 24), "UTF-8");
            status = byte_at(r, 24);
            punch = byte_at(r, 25);
            time_at = 26;
            break;
        default:
            throw DecodeError("no live event record has " + std::to_string(r.size()) + " bytes");
    }
    DateTime t = decode_timehex(r.substr(time_at, 6));
    if (const User* u = find_user_by_pin(users, pin)) return Attendance(std::move(pin), t, status, punch, u->uid);
    // For an id not in the list, the number itself serves as the uid: "57" gives uid 57. An id
    // that is not a number cannot, so it fails.
    auto slot = parse_decimal(pin);
    if (!slot) throw DecodeError("live event for unknown user '" + pin + "'");
    return Attendance(pin, t, status, punch, *slot);
}

}  // namespace talvo::zk
