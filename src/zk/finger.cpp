/*
 * Holds fingerprint templates and turns them into and out of the terminal's byte layouts, JSON and
 * text. Values that must fit a narrower wire field pass through check_range before they are cast,
 * so an oversized one raises std::invalid_argument instead of being silently cut. Incoming table
 * bytes are walked with each length tested before it is used. The bulk upload builds on the bare
 * form of a template and keeps owner, finger and offset in a separate index.
 */
#include "zk/finger.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>

namespace talvo::zk {

namespace {

// Joins the first and last n bytes in hex, n being at most 8. Capping n at the template's length
// keeps v.size() - n from wrapping below zero. Under 16 bytes the two halves overlap: 01 02 03 04
// gives 01020304...01020304, and an empty template gives just the dots.
std::string make_mark(const Bytes& t) {
    std::size_t n = std::min<std::size_t>(8, t.size());
    ByteView v(t);
    return to_hex(v.substr(0, n)) + "..." + to_hex(v.substr(v.size() - n));
}

// Both bounds are inclusive. The 64-bit parameters let callers pass a value before narrowing it.
void check_range(std::int64_t v, std::int64_t lo, std::int64_t hi, const char* what) {
    if (v < lo || v > hi) {
        throw std::invalid_argument(std::string(what) + " " + std::to_string(v) + " is outside " +
                                    std::to_string(lo) + " to " + std::to_string(hi));
    }
}

int json_number(const nlohmann::json& map, const char* name) {
    if (!map.is_object() || !map.contains(name)) {
        throw std::invalid_argument(std::string("finger map lacks the key ") + name);
    }
    const auto& v = map.at(name);
    std::optional<std::int64_t> n;
    if (v.is_number_integer()) n = v.get<std::int64_t>();
    if (v.is_string()) n = parse_decimal(v.get<std::string>());
    // A value such as 1.0 or true is neither an integer nor a string, so n stays empty and is
    // refused here along with numbers beyond int.
    if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
        throw std::invalid_argument(std::string(name) + " is not an integer");
    }
    return static_cast<int>(*n);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only the fixed-width head goes through the 128-byte buffer; the template text is appended as a
// string, so a long dump is not cut.
std::string text_form(const Finger& f, const std::string& t) {
    char head[128];
    std::snprintf(head, sizeof head, "<Finger> [uid:%3d, fid:%d, size:%4zu v:%d t:b'", f.uid, f.fid,
                  f.size, f.valid);
    return head + t + "']";
}

}  // namespace

// The size and mark are computed from template_, not from the moved-from parameter, which works
// because the class declares template_ before them. They are taken once: code that later changes
// template_ must update both, since the pack methods write size as the length but append template_
// itself.
Finger::Finger(int uid, int fid, int valid, Bytes template_bytes)
    : uid(uid),
      fid(fid),
      valid(valid),
      template_(std::move(template_bytes)),
      size(template_.size()),
      mark(make_mark(template_)) {}

Bytes Finger::repack() const {
    // The length field counts its own 6-byte head, so the largest template that fits is 65529
    // bytes.
    check_range(static_cast<std::int64_t>(size) + 6, 0, 65535, "entry size");
    check_range(uid, 0, 65535, "uid");
    check_range(fid, -128, 127, "fid");
    check_range(valid, -128, 127, "valid");
    Bytes out;
    out.reserve(size + 6);
    put_u16(out, static_cast<std::uint16_t>(size + 6));
    put_u16(out, static_cast<std::uint16_t>(uid));
    out.push_back(static_cast<char>(fid));
    out.push_back(static_cast<char>(valid));
    out += template_;
    return out;
}

Bytes Finger::repack_only() const {
    check_range(static_cast<std::int64_t>(size), 0, 65535, "template size");
    Bytes out;
    out.reserve(size + 2);
    put_u16(out, static_cast<std::uint16_t>(size));
    out += template_;
    return out;
}

nlohmann::ordered_json Finger::json_pack() const {
    nlohmann::ordered_json j;
    j["size"] = size;
    j["uid"] = uid;
    j["fid"] = fid;
    j["valid"] = valid;
    j["template"] = to_hex(template_);
    return j;
}

// The size key is ignored and the constructor counts the decoded bytes instead. Reading uid first
// also rejects a map that is no JSON object, before the template lookup relies on it being one.
Finger Finger::json_unpack(const nlohmann::json& map) {
    int uid = json_number(map, "uid");
    int fid = json_number(map, "fid");
    int valid = json_number(map, "valid");
    if (!map.contains("template") || !map.at("template").is_string()) {
        throw std::invalid_argument("finger map lacks a template text");
    }
    const std::string hex = map.at("template").get<std::string>();
    if (hex.size() % 2 != 0) throw std::invalid_argument("template hex has an odd length");
    Bytes t;
    t.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_digit(hex[i]);
        int lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("template is not hexadecimal text");
        // Two digits make one byte: "1f" gives 1 * 16 + 15 = 31.
        t.push_back(static_cast<char>(hi * 16 + lo));
    }
    return Finger(uid, fid, valid, std::move(t));
}

std::string Finger::str() const { return text_form(*this, mark); }

std::string Finger::dump() const { return text_form(*this, to_hex(template_)); }

std::ostream& operator<<(std::ostream& os, const Finger& f) { return os << f.str(); }

std::vector<Finger> decode_template_table(ByteView data, std::ostream* verbose) {
    std::vector<Finger> out;
    if (data.size() < 4) return out;
    std::int64_t total = read_i32(data, 0);
    if (verbose) {
        *verbose << "get template total size " << total << ", size " << data.size() << " len "
                 << data.size() << '\n';
    }
    ByteView rest = data.substr(4);
    // Each entry's full length, head included, is taken off the total, and only an exact zero ends
    // the walk. Entries of 10 and 12 bytes need a total of 22. With a total of 20 it would go to
    // 10, then -2, and the loop would run on until the data ends in a DecodeError. Bytes after a
    // total that is used up are ignored.
    while (total != 0) {
        if (rest.size() < 6) throw DecodeError("template table ends inside an entry head");
        std::uint16_t entry = read_u16(rest, 0);
        // An entry of length 0 would never advance the walk, and any length under 6 would make the
        // template length below negative.
        if (entry < 6) throw DecodeError("template entry of " + std::to_string(entry) + " bytes");
        if (entry > rest.size()) throw DecodeError("template entry runs past the table");
        int uid = read_u16(rest, 2);
        // The cast through a signed byte mirrors repack: -1 is sent as 0xFF and comes back as -1.
        int fid = static_cast<std::int8_t>(byte_at(rest, 4));
        int valid = static_cast<std::int8_t>(byte_at(rest, 5));
        Finger f(uid, fid, valid, Bytes(rest.substr(6, entry - 6)));
        if (verbose) *verbose << f.str() << '\n';
        out.push_back(std::move(f));
        rest = rest.substr(entry);
        total -= entry;
    }
    return out;
}

Bytes template_slot_request(int uid, int temp_id) {
    check_range(uid, 0, 65535, "uid");
    check_range(temp_id, -128, 127, "finger index");
    Bytes out;
    put_u16(out, static_cast<std::uint16_t>(uid));
    out.push_back(static_cast<char>(temp_id));
    return out;
}

Bytes template_user_id_request(std::string_view user_id, int temp_id) {
    // The finger index is unsigned here, unlike in template_slot_request, so 200 is accepted by
    // this request and refused by that one.
    check_range(temp_id, 0, 255, "finger index");
    Bytes out = encode_field(user_id, 24, "UTF-8");
    out.push_back(static_cast<char>(temp_id));
    return out;
}

Finger finger_from_template_reply(int uid, int temp_id, ByteView data) {
    if (!data.empty()) data.remove_suffix(1);
    // The explicit length 6 is needed because a view made from the bare literal would stop at its
    // first zero byte and be empty. One run of six at most is removed: 01 02 followed by eight
    // zeros loses one to the step above and six here, leaving 01 02 00.
    if (data.size() >= 6 && data.substr(data.size() - 6) == std::string_view("\0\0\0\0\0\0", 6)) {
        data.remove_suffix(6);
    }
    return Finger(uid, temp_id, 1, Bytes(data));
}

Bytes pack_user_templates(const std::vector<UserTemplates>& list, double user_packet_size) {
    constexpr int fnum = 0x10;
    Bytes upack;
    Bytes table;
    Bytes fpack;
    for (const auto& [user, fingers] : list) {
        Bytes entry = user_packet_size == 28 ? user.repack29() : user.repack73();
        upack += entry;
        for (const Finger& f : fingers) {
            Bytes tfp = f.repack_only();
            check_range(user.uid, 0, 65535, "uid");
            // The sum is what must fit a signed byte, so the highest finger index accepted is 111
            // (16 + 111 = 127).
            check_range(fnum + f.fid, -128, 127, "finger index");
            if (fpack.size() > 0xFFFFFFFFu) throw std::invalid_argument("template pack too large");
            table.push_back('\x02');
            put_u16(table, static_cast<std::uint16_t>(user.uid));
            table.push_back(static_cast<char>(fnum + f.fid));
            // The offset is where this template starts in fpack, so it must be written before the
            // template is appended. After a first template of 500 bytes, stored as 502 with its
            // size field, the second entry gets offset 502.
            put_u32(table, static_cast<std::uint32_t>(fpack.size()));
            fpack += tfp;
        }
    }
    Bytes out;
    // The 12 bytes are the three 32-bit lengths, written in the same order as the blocks that
    // follow them.
    out.reserve(12 + upack.size() + table.size() + fpack.size());
    put_u32(out, static_cast<std::uint32_t>(upack.size()));
    put_u32(out, static_cast<std::uint32_t>(table.size()));
    put_u32(out, static_cast<std::uint32_t>(fpack.size()));
    out += upack;
    out += table;
    out += fpack;
    return out;
}

// The length 8 is passed explicitly because the text contains zero bytes; without it the payload
// would end after the first byte.
Bytes save_usertemplates_request() { return Bytes("\x0C\x00\x00\x00\x00\x00\x08\x00", 8); }

}  // namespace talvo::zk
