/*
 * Converts between the raw bytes exchanged with a terminal and the values the client works with:
 * little-endian integers, decimal text, fixed-width text fields, packed times, capacity counters
 * and option replies. Integer reads pass a bounds check first, and the signed ones reinterpret the
 * unsigned result. Text is walked by whole UTF-8 characters, with iconv brought in when the field
 * uses another encoding. Decoded times are checked against the calendar before they are returned.
 * The functions keep no state between calls; malformed fields mostly raise DecodeError, while text
 * that is not a number gives an empty optional.
 */
#include "zk/codec.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>

#include "zk/exception.hpp"

namespace talvo::zk {

std::string to_hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Made unsigned first, as a plain char of 0x80 or more may be negative and would give a
        // negative index after the shift.
        auto b = static_cast<std::uint8_t>(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// ---- little-endian fields -------------------------------------------------

namespace {

// Throws unless width bytes are available at offset. Testing the offset first keeps the
// subtraction from wrapping, and no sum of offset and width is formed that could overflow. Two
// bytes at offset 3 of a 4-byte view fail, since only 1 is left.
void need(ByteView b, std::size_t offset, std::size_t width) {
    if (offset > b.size() || b.size() - offset < width) {
        throw DecodeError("field at offset " + std::to_string(offset) + " runs past " +
                          std::to_string(b.size()) + " bytes");
    }
}

}  // namespace

std::uint16_t read_u16(ByteView b, std::size_t offset) {
    need(b, offset, 2);
    // The low byte comes first: 34 12 reads as 0x1234.
    return static_cast<std::uint16_t>(byte_at(b, offset) | (byte_at(b, offset + 1) << 8));
}

std::int16_t read_i16(ByteView b, std::size_t offset) {
    // The same 16 bits taken as two's complement, so FF FF becomes -1.
    return static_cast<std::int16_t>(read_u16(b, offset));
}

std::uint32_t read_u32(ByteView b, std::size_t offset) {
    need(b, offset, 4);
    // Each byte is widened to an unsigned 32-bit value before its shift; as an int, a high byte of
    // 0x80 or more would be shifted into the sign bit.
    return static_cast<std::uint32_t>(byte_at(b, offset)) |
           (static_cast<std::uint32_t>(byte_at(b, offset + 1)) << 8) |
           (static_cast<std::uint32_t>(byte_at(b, offset + 2)) << 16) |
           (static_cast<std::uint32_t>(byte_at(b, offset + 3)) << 24);
}

std::int32_t read_i32(ByteView b, std::size_t offset) {
    return static_cast<std::int32_t>(read_u32(b, offset));
}

void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put_u32(Bytes& out, std::uint32_t v) {
    // Lowest byte first: 0x12345678 is written as 78 56 34 12.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

namespace {

// Takes an unsigned char so that bytes from 0x80 up are not seen as negative. The control
// characters 0x1C to 0x1F count as blank too.
bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
           (c >= 0x1C && c <= 0x1F);
}

}  // namespace

// Trims blanks, takes at most one sign and requires one or more ASCII digits after it. " -007 "
// gives negative with digits 007; an empty text, a lone "+", "--5" and "1 2" give nothing. The
// number of digits is not limited, so range checks are left to the caller.
std::optional<DecimalText> split_decimal(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && is_blank(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && is_blank(static_cast<unsigned char>(text[e - 1]))) --e;
    std::string_view t = text.substr(b, e - b);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return DecimalText{negative, t};
}

std::optional<std::int64_t> parse_decimal(std::string_view text) {
    const auto d = split_decimal(text);
    if (!d) return std::nullopt;
    // The value is read without its sign into an unsigned type, because the lowest int64 has a
    // magnitude one above the highest.
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(d->digits.data(), d->digits.data() + d->digits.size(), magnitude);
    // A number too large for 64 bits is reported through ec and refused.
    if (ec != std::errc{} || ptr != d->digits.data() + d->digits.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (d->negative) {
        // Allows 9223372036854775808 after a minus sign. Subtracting from 0 in unsigned arithmetic
        // wraps to the right bit pattern, where negating a signed value would overflow.
        if (magnitude > max + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// Picks the entry whose count lies nearest to the counter. At equal distance a count at or above
// the counter wins, then the smaller size, and on a full tie the earlier entry stays. With counter
// 10 and counts 8 and 12, both 2 away, 12 is chosen. An empty list gives nothing.
std::optional<FormFit> pick_form(const std::vector<FormFit>& fits, std::int64_t counter) {
    std::optional<FormFit> best;
    auto distance = [&](const FormFit& f) {
        return f.count >= counter ? f.count - counter : counter - f.count;
    };
    for (const FormFit& f : fits) {
        if (!best) {
            best = f;
            continue;
        }
        auto d = distance(f);
        auto bd = distance(*best);
        if (d != bd) {
            if (d < bd) best = f;
            continue;
        }
        bool above = f.count >= counter;
        bool best_above = best->count >= counter;
        if (above != best_above) {
            if (above) best = f;
            continue;
        }
        if (f.size < best->size) best = f;
    }
    return best;
}

// ---- text fields ----------------------------------------------------------

namespace {

// Length of the valid UTF-8 character at p (at most n bytes available), or 0
// when the bytes there are not one.
std::size_t utf8_char_len(const unsigned char* p, std::size_t n) {
    if (n == 0) return 0;
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    // Tests the index before reading, so a character cut off at the end of the input gives 0. The
    // optional limits narrow the second byte for the lead bytes that need it.
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < n && p[i] >= lo && p[i] <= hi;
    };
    // Lead bytes C0 and C1 are missing because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    // After E0 a second byte below A0 would be an overlong form; the F0 case below has the same
    // reason for 0x90.
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    // The limit of 9F keeps out the surrogates, U+D800 to U+DFFF.
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    // The limit of 8F stops at U+10FFFF, the last code point.
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Drops hyphens, underscores and spaces and raises ASCII letters, independent of the locale:
// "utf_8" and "UTF-8" both become "UTF8".
std::string canonical_encoding(std::string_view encoding) {
    std::string out;
    for (char c : encoding) {
        if (c == '-' || c == '_' || c == ' ') continue;
        out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    }
    return out;
}

// Valid UTF-8 characters of the input, invalid bytes dropped.
std::string clean_utf8(std::string_view bytes) {
    // Plain ASCII (the usual PIN or name) needs no walk by characters.
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = utf8_char_len(p + i, bytes.size() - i);
        if (len == 0) {
            // Only one byte is skipped, so a valid character right after a bad byte is kept: 61 FF
            // 62 gives "ab".
            ++i;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

// Owns one iconv descriptor for a pair of encodings and closes it at the end. Copying is disabled
// because two owners would close the same descriptor. Both conversions reset the shift state
// first, so one object can be used for many texts.
class Iconv {
public:
    Iconv(std::string_view to, std::string_view from) {
        cd_ = iconv_open(std::string(to).c_str(), std::string(from).c_str());
        // iconv_open reports failure as -1 cast to the descriptor type, not as null.
        if (cd_ == reinterpret_cast<iconv_t>(-1)) {
            throw std::invalid_argument("unknown text encoding: " + std::string(to == "UTF-8" ? from : to));
        }
    }
    ~Iconv() { iconv_close(cd_); }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    // Converts one character; false when it cannot be converted whole.
    bool convert(std::string_view in, std::string& out) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char buf[64];
        // iconv takes a pointer to non-const input but does not write through it.
        char* src = const_cast<char*>(in.data());
        std::size_t left = in.size();
        std::string converted;
        while (left > 0) {
            char* dst = buf;
            std::size_t room = sizeof buf;
            std::size_t r = iconv(cd_, &src, &left, &dst, &room);
            converted.append(buf, static_cast<std::size_t>(dst - buf));
            // E2BIG only means that buf is full, so the loop goes on with the input left. Any
            // other error returns before out is touched, as the result is still in a local string.
            if (r == static_cast<std::size_t>(-1) && errno != E2BIG) return false;
        }
        // Flush any shift state.
        char* dst = buf;
        std::size_t room = sizeof buf;
        // In a stateful encoding such as ISO-2022-JP this writes the return to the initial state.
        // Each character is then complete by itself, and encode_text can stop after any of them.
        iconv(cd_, nullptr, nullptr, &dst, &room);
        converted.append(buf, static_cast<std::size_t>(dst - buf));
        out += converted;
        return true;
    }

    // Converts as much as decodes, skipping one input byte at each place
    // that does not.
    std::string convert_lossy(std::string_view in) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string out;
        char buf[256];
        char* src = const_cast<char*>(in.data());
        std::size_t left = in.size();
        while (left > 0) {
            char* dst = buf;
            std::size_t room = sizeof buf;
            std::size_t r = iconv(cd_, &src, &left, &dst, &room);
            out.append(buf, static_cast<std::size_t>(dst - buf));
            if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
                // Steps over one byte that is invalid or begins an incomplete character, then
                // resets the state and tries again from the next. Each pass with an error shortens
                // the input, so the loop ends.
                ++src;
                --left;
                iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            }
        }
        return out;
    }

private:
    iconv_t cd_;
};

}  // namespace

bool is_utf8_name(std::string_view encoding) {
    if (encoding == "UTF-8") return true;  // the usual spelling, without building the canonical form
    std::string c = canonical_encoding(encoding);
    return c == "UTF8" || c == "U8" || c == "UTF";
}

// Applies the strict rules of utf8_char_len, so overlong forms, surrogates and cut-off characters
// fail. Empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = utf8_char_len(p + i, bytes.size() - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Converts character by character so that max_bytes falls between characters. Invalid input bytes
// and characters the target encoding lacks are left out; an unknown encoding throws
// std::invalid_argument.
std::string encode_text(std::string_view utf8, std::string_view encoding, std::size_t max_bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    std::string out;
    std::optional<Iconv> conv;
    if (!is_utf8_name(encoding)) conv.emplace(encoding, "UTF-8");
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::size_t len = utf8_char_len(p + i, utf8.size() - i);
        if (len == 0) {  // not a character at all: nothing to represent
            ++i;
            continue;
        }
        std::string_view ch = utf8.substr(i, len);
        i += len;
        std::string encoded;
        if (conv) {
            if (!conv->convert(ch, encoded)) continue;  // the encoding lacks it
        } else {
            encoded.assign(ch);
        }
        // Stops instead of trying later, shorter characters, so no character is dropped from the
        // middle for lack of room. "aéb" limited to 2 bytes of UTF-8 gives "a", as é needs two
        // more.
        if (out.size() + encoded.size() > max_bytes) break;  // whole characters only
        out += encoded;
    }
    return out;
}

Bytes encode_field(std::string_view utf8, std::size_t width, std::string_view encoding) {
    Bytes out = encode_text(utf8, encoding, width);
    // Pads with zeros to exactly width bytes. Text that fills the whole width has no zero after
    // it, which decode_field accepts.
    out.resize(width, '\0');
    return out;
}

std::string decode_field(ByteView field, std::string_view encoding) {
    // The text ends at the first zero; without one the whole field is used. Cutting before
    // decoding keeps leftover bytes after the zero out of the result.
    std::string_view raw = field.substr(0, field.find('\0'));
    if (is_utf8_name(encoding)) return clean_utf8(raw);
    Iconv conv("UTF-8", encoding);
    return conv.convert_lossy(raw);
}

std::string strip_blanks(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && is_blank(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && is_blank(static_cast<unsigned char>(text[e - 1]))) --e;
    return std::string(text.substr(b, e - b));
}

// ---- clock ----------------------------------------------------------------

namespace {

// By the Gregorian rule 2000 is a leap year and 1900 is not.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, since it indexes the table directly.
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Passes a valid time through and throws for any other, so both decoders can end with it.
DateTime checked(const DateTime& t) {
    if (!t.valid()) throw DecodeError("not a valid date and time: " + t.str());
    return t;
}

}  // namespace

std::string DateTime::str() const {
    char buf[64];
    // Does no validity check, because the error messages print rejected times with it.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute,
                  second);
    return buf;
}

bool DateTime::valid() const {
    if (year < 1 || year > 9999) return false;
    // Has to come before the day test, which uses the month as an index in days_in_month.
    if (month < 1 || month > 12) return false;
    if (day < 1 || day > days_in_month(year, month)) return false;
    return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60;
}

// Expects a valid time. No time zone is applied; the result is the wall-clock reading.
std::chrono::local_seconds DateTime::to_local() const {
    using namespace std::chrono;
    local_days d{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                 std::chrono::day{static_cast<unsigned>(day)}};
    return d + hours{hour} + minutes{minute} + seconds{second};
}

DateTime DateTime::from_local(std::chrono::local_seconds t) {
    using namespace std::chrono;
    // Rounds down, not towards zero, so the rest is not negative before 1970 either: one second
    // before the epoch becomes 1969-12-31 23:59:59.
    auto d = floor<days>(t);
    year_month_day ymd{d};
    hh_mm_ss hms{t - d};
    return DateTime{static_cast<int>(ymd.year()),
                    static_cast<int>(static_cast<unsigned>(ymd.month())),
                    static_cast<int>(static_cast<unsigned>(ymd.day())),
                    static_cast<int>(hms.hours().count()),
                    static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count())};
}

// Unpacks a count of seconds in which every month has 31 days, taking off the smallest unit first.
// For 777983400 the remainders are 0 seconds, 30 minutes, 10 hours, 14 for the day and 2 for the
// month, with 24 left for the year: 2024-03-15 10:30:00.
DateTime decode_time(ByteView four_bytes) {
    if (four_bytes.size() != 4) throw DecodeError("packed time needs 4 bytes");
    std::uint32_t v = read_u32(four_bytes, 0);
    DateTime t;
    t.second = static_cast<int>(v % 60);
    v /= 60;
    t.minute = static_cast<int>(v % 60);
    v /= 60;
    t.hour = static_cast<int>(v % 24);
    v /= 24;
    t.day = static_cast<int>(v % 31) + 1;
    v /= 31;
    t.month = static_cast<int>(v % 12) + 1;
    v /= 12;
    t.year = static_cast<int>(v) + 2000;
    // The 31-day months leave room for dates such as February 30, which are refused here.
    return checked(t);
}

DateTime decode_timehex(ByteView six_bytes) {
    if (six_bytes.size() != 6) throw DecodeError("six-byte time needs 6 bytes");
    auto f = [&](std::size_t i) { return static_cast<int>(byte_at(six_bytes, i)); };
    // One byte each for year since 2000, month, day, hour, minute and second, in that order.
    DateTime t{f(0) + 2000, f(1), f(2), f(3), f(4), f(5)};
    return checked(t);
}

// The inverse of decode_time for years 2000 to 2099. Only the last two digits of the year are
// kept, so 2124 packs like 2024; set_time_request therefore checks the range first.
std::uint32_t encode_time(const DateTime& t) {
    std::uint64_t y = static_cast<std::uint64_t>(((t.year % 100) + 100) % 100);
    std::uint64_t days = y * 12 * 31 + static_cast<std::uint64_t>(t.month - 1) * 31 +
                         static_cast<std::uint64_t>(t.day - 1);
    // Computed in 64 bits. The largest valid result, for the last second of year 99, is
    // 3,214,079,999 and fits the 32-bit return type.
    std::uint64_t v = days * 86400 + static_cast<std::uint64_t>((t.hour * 60 + t.minute) * 60 + t.second);
    return static_cast<std::uint32_t>(v);
}

Bytes set_time_request(const DateTime& t) {
    // A year the clock cannot hold raises out_of_range, and an impossible date within the range
    // raises invalid_argument, so callers can tell them apart.
    if (t.year < 2000 || t.year > 2099) {
        throw std::out_of_range("the terminal clock holds years 2000 to 2099, not " +
                                std::to_string(t.year));
    }
    if (!t.valid()) throw std::invalid_argument("not a valid date and time: " + t.str());
    Bytes out;
    put_u32(out, encode_time(t));
    return out;
}

// Reverses the order of the bytes while the two digits of each stay in place: "a1b2c3" becomes
// "c3b2a1". An odd last digit is dropped.
std::string reverse_hex(std::string_view hex) {
    std::string out;
    std::size_t n = hex.size() / 2;
    out.reserve(n * 2);
    for (std::size_t i = n; i-- > 0;) out.append(hex.substr(2 * i, 2));
    return out;
}

// ---- capacity counters ----------------------------------------------------

void apply_sizes(ByteView payload, Capacity& c) {
    // The last counter read below, slot 19, ends at byte 80.
    if (payload.size() < 80) throw ZKErrorResponse("can't read sizes");
    auto slot = [&](std::size_t i) { return read_i32(payload, i * 4); };
    c.users = slot(4);
    c.fingers = slot(6);
    c.records = slot(8);
    c.dummy = slot(10);
    c.cards = slot(12);
    c.fingers_cap = slot(14);
    c.users_cap = slot(15);
    c.rec_cap = slot(16);
    c.fingers_av = slot(17);
    c.users_av = slot(18);
    c.rec_av = slot(19);
    // The face counters are present only in a longer payload; with a shorter one c keeps the
    // values it had. The second one ends at byte 92.
    if (payload.size() >= 92) {
        c.faces = read_i32(payload, 80);
        c.faces_cap = read_i32(payload, 88);
    }
}

std::string describe_client(bool tcp, std::string_view ip, int port, double user_packet_size,
                            const Capacity& c) {
    char buf[512];
    // The address is printed with an explicit length because a string_view need not end in a zero.
    // The packet size loses its fraction, and output beyond the buffer is cut.
    std::snprintf(buf, sizeof buf,
                  "ZK %s://%.*s:%d users[%lld]:%d/%d fingers:%d/%d, records:%d/%d faces:%d/%d",
                  tcp ? "tcp" : "udp", static_cast<int>(ip.size()), ip.data(), port,
                  static_cast<long long>(user_packet_size), c.users, c.users_cap, c.fingers,
                  c.fingers_cap, c.records, c.rec_cap, c.faces, c.faces_cap);
    return buf;
}

// ---- options and information replies -------------------------------------

Bytes option_request(std::string_view name) {
    Bytes out(name);
    out.push_back('\0');
    return out;
}

// Returns what follows the first equals sign, up to the next zero; a payload without that sign is
// used from its start. "Name=a=b" gives "a=b", or "ab" with drop_equals.
std::string option_value(ByteView payload, bool drop_equals) {
    std::string_view s = payload;
    auto eq = s.find('=');
    if (eq != std::string_view::npos) s.remove_prefix(eq + 1);
    auto nul = s.find('\0');
    if (nul != std::string_view::npos) s = s.substr(0, nul);
    std::string out(s);
    if (drop_equals) std::erase(out, '=');
    return out;
}

std::string option_text(ByteView payload, bool drop_equals) {
    std::string v = option_value(payload, drop_equals);
    // Refuses bad text instead of dropping the invalid bytes as decode_field does.
    if (!is_valid_utf8(v)) throw DecodeError("option value is not UTF-8 text");
    return v;
}

std::int64_t option_int(ByteView payload, bool drop_equals) {
    // Empty, non-numeric and out-of-range values all become 0, so a caller cannot tell them from a
    // real 0.
    return parse_decimal(option_value(payload, drop_equals)).value_or(0);
}

std::string firmware_text(ByteView payload) {
    // The reply is the bare text up to the first zero; unlike an option value, it is not searched
    // for an equals sign.
    std::string v(payload.substr(0, payload.find('\0')));
    if (!is_valid_utf8(v)) throw DecodeError("firmware version is not UTF-8 text");
    return v;
}

Bytes pin_width_request() { return Bytes("\x20\x50", 2); }

int pin_width_value(ByteView payload) {
    // A zero first byte is treated like an empty reply, so a returned width is 1 to 255.
    if (payload.empty() || payload[0] == '\0') throw DecodeError("the terminal sent no pin width");
    return byte_at(payload, 0);
}

}  // namespace talvo::zk
