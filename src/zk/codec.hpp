#pragma once
// Pure codecs of the terminal protocol: byte order, fixed-width text fields,
// the two clock forms, the capacity reply and option replies. Nothing here
// talks to a terminal; the client feeds these functions the bytes it received
// and sends the bytes they build.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::zk {

// Byte strings are std::string, as throughout the protocol client.
using Bytes = std::string;
using ByteView = std::string_view;

inline std::uint8_t byte_at(ByteView b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

// Malformed bytes from a terminal (an impossible date, a table entry that runs
// past its data, a value that is not text). Deliberately outside the ZKError
// family: it says the data was bad, not that the exchange failed.
class DecodeError : public std::runtime_error {
public:
    explicit DecodeError(const std::string& message) : std::runtime_error(message) {}
};

std::string to_hex(ByteView bytes);  // lowercase, two digits per byte

// ---- little-endian fields -------------------------------------------------

std::uint16_t read_u16(ByteView b, std::size_t offset);
std::int16_t read_i16(ByteView b, std::size_t offset);
std::uint32_t read_u32(ByteView b, std::size_t offset);
std::int32_t read_i32(ByteView b, std::size_t offset);
void put_u16(Bytes& out, std::uint16_t v);
void put_u32(Bytes& out, std::uint32_t v);

// A whole decimal integer as the terminal's texts carry it: blanks around it
// allowed, an optional sign, digits only. No value when it is not one (or does
// not fit 64 bits).
std::optional<std::int64_t> parse_decimal(std::string_view text);
// The same text taken apart: its sign and its digits (at least one). No
// value when it is no whole decimal number. Every parser of the client
// starts here.
struct DecimalText {
    bool negative = false;
    std::string_view digits;
};
std::optional<DecimalText> split_decimal(std::string_view text);

// A record form that fits a table: its record size and how many records the
// table then holds.
struct FormFit {
    int size = 0;
    std::int64_t count = 0;
};

// Among forms that fit a table, the one whose record count is nearest the
// terminal's counter (records may be added between the counter read and the
// table read, so on a tie a count at or above the counter wins, then the
// smaller record). No value when none fits.
std::optional<FormFit> pick_form(const std::vector<FormFit>& fits, std::int64_t counter);

// ---- text fields ----------------------------------------------------------

// True for "UTF-8" and its usual spellings.
bool is_utf8_name(std::string_view encoding);

// Encodes UTF-8 text into `encoding`, dropping characters the encoding cannot
// represent, and keeps whole characters only while they fit in `max_bytes`:
// a field is never cut inside a character. Fails (std::invalid_argument) for
// an encoding the system does not know.
std::string encode_text(std::string_view utf8, std::string_view encoding,
                        std::size_t max_bytes = static_cast<std::size_t>(-1));

// encode_text, then padded with zero bytes up to exactly `width` bytes.
Bytes encode_field(std::string_view utf8, std::size_t width, std::string_view encoding = "UTF-8");

// The bytes before the first zero byte (all of them when there is none),
// decoded from `encoding` to UTF-8; bytes that do not decode are dropped.
std::string decode_field(ByteView field, std::string_view encoding = "UTF-8");

// True when the bytes are valid UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);

// Leading and trailing white space removed.
std::string strip_blanks(std::string_view text);

// ---- clock ----------------------------------------------------------------

// A terminal's local wall-clock time, to the second, without zone.
struct DateTime {
    int year = 2000;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;

    friend auto operator<=>(const DateTime&, const DateTime&) = default;

    // "YYYY-MM-DD HH:MM:SS"
    std::string str() const;
    // A real calendar date and time of day.
    bool valid() const;
    std::chrono::local_seconds to_local() const;
    static DateTime from_local(std::chrono::local_seconds t);
};

// Packed 4-byte form: every month 31 days, every year 12 months, from
// 2000-01-01 00:00:00. Fails with DecodeError for a day the month lacks.
DateTime decode_time(ByteView four_bytes);
// Six-byte form (year-2000, month, day, hour, minute, second). Fails with
// DecodeError when the fields form no real date and time.
DateTime decode_timehex(ByteView six_bytes);
// The packed value; only the last two digits of the year enter it.
std::uint32_t encode_time(const DateTime& t);
// The payload that sets a terminal's clock: the packed value as 4 bytes.
// Refuses (std::out_of_range) a year outside 2000-2099, which the packed form
// would silently fold into another century, and a date-time that does not
// exist (std::invalid_argument).
Bytes set_time_request(const DateTime& t);
// The text with its two-character groups in reverse order.
std::string reverse_hex(std::string_view hex);

// ---- capacity counters ----------------------------------------------------

struct Capacity {
    std::int32_t users = 0;
    std::int32_t fingers = 0;
    std::int32_t records = 0;
    std::int32_t dummy = 0;
    std::int32_t cards = 0;
    std::int32_t fingers_cap = 0;
    std::int32_t users_cap = 0;
    std::int32_t rec_cap = 0;
    std::int32_t fingers_av = 0;
    std::int32_t users_av = 0;
    std::int32_t rec_av = 0;
    std::int32_t faces = 0;
    std::int32_t faces_cap = 0;

    friend bool operator==(const Capacity&, const Capacity&) = default;
};

// Takes the reply payload of CMD_GET_FREE_SIZES. A payload shorter than the
// 80-byte main block fails with ZKErrorResponse "can't read sizes" and changes
// nothing; otherwise the eleven main counters are set, and the face counters
// too when bytes 80 to 91 are present. Bytes after them are ignored.
void apply_sizes(ByteView payload, Capacity& counters);

// The client's one-line description:
// "ZK tcp://ip:port users[28]:3/1000 fingers:..., records:.../... faces:.../..."
std::string describe_client(bool tcp, std::string_view ip, int port, double user_packet_size,
                            const Capacity& c);

// ---- options and information replies -------------------------------------

// The payload of CMD_OPTIONS_RRQ: the option name and one zero byte.
Bytes option_request(std::string_view name);
// The raw value of an option reply: what follows the first '=' (the whole
// payload when it has none), cut at the first zero byte; with
// `drop_equals` every '=' left in it is removed.
std::string option_value(ByteView payload, bool drop_equals = false);
// The value as text. Fails with DecodeError when it is not UTF-8.
std::string option_text(ByteView payload, bool drop_equals = false);
// The value as a decimal integer; 0 when it is empty or not a number.
std::int64_t option_int(ByteView payload, bool drop_equals = false);
// The reply of CMD_GET_VERSION: the payload up to its first zero byte, as
// UTF-8 text (DecodeError when it is not).
std::string firmware_text(ByteView payload);
// The payload of CMD_GET_PINWIDTH.
Bytes pin_width_request();
// The width byte of its reply. DecodeError when there is none (an empty
// payload, or a first byte of zero).
int pin_width_value(ByteView payload);

}  // namespace talvo::zk
