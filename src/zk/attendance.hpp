#pragma once
// One punch of the terminal's punch log, and the decoding of the whole log in
// its 8-, 16- and 40-byte record forms.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "zk/codec.hpp"
#include "zk/user.hpp"

namespace talvo::zk {

class Attendance {
public:
    std::string user_id;  // the PIN of the user who punched
    DateTime timestamp;   // the terminal's local time of the punch
    int status;           // status byte as stored (the verification kind)
    int punch;            // punch-state byte as stored (in/out)
    std::int64_t uid;     // the user's slot

    Attendance(std::string user_id, DateTime timestamp, int status, int punch = 0,
               std::int64_t uid = 0);

    // "<Attendance>: 1001 : 2024-01-02 03:04:05 (1, 0)"
    std::string str() const;
};

std::ostream& operator<<(std::ostream& os, const Attendance& a);

// The 9 bytes that may lead a 40-byte punch record.
inline constexpr std::string_view PUNCH_MARKER{"\xFF" "255\0\0\0\0\0", 9};

struct PunchLog {
    std::vector<Attendance> records;
    // Records left out because their time is no real date.
    std::size_t skipped = 0;
    // The form the log was read in: 8, 16 or 40 (40 also when records are
    // led by the 9-byte marker).
    int record_size = 0;
    // Set when no record form fills the log exactly and it was read by the bytes per punch
    // instead: what was found and how it was read.
    std::string note;
};

// Decodes the punch log of a bulk read (a 4-byte byte total, then the
// records). The form is the one whose record size divides the byte total
// (the 40-byte form counting a leading marker before any record); when
// several do, the one whose record count is nearest `records_counter`.
// Only whole records present are decoded, each one stepped by its own size.
// A record with an impossible date is skipped and counted. PINs of the 8- and
// 16-byte forms are resolved through `users`.
// When no form fits exactly, the bytes per punch (the total divided by
// `records_counter`, rounded down) choose it: 8 and 16 their forms, anything
// else the 40-byte form stepped by that many bytes; the tail short of a
// record is ignored and `note` says so. A log without records is an empty
// list whatever the counter says. Fails with ZKErrorResponse when fewer bytes
// arrived than its total announces (a short read is never taken for the
// whole log).
PunchLog decode_punch_log(ByteView data, std::int64_t records_counter,
                          const std::vector<User>& users, std::ostream* verbose = nullptr);

// The same for a log the caller gives up, each punch going to `each` as it is decoded, in
// log order, instead of into `records` (which stays empty): a log of many punches is never
// held decoded all at once, and as the decoding passes them, the log's bytes are handed back
// to the system page by page. `data` is left empty, also when the decoding fails.
PunchLog decode_punch_log_using_up(Bytes& data, std::int64_t records_counter, const std::vector<User>& users,
                                   const std::function<void(Attendance&&)>& each, std::ostream* verbose = nullptr);

// Whether decoding the log takes the users: false only for a log of the 40-byte form, whose
// records carry their PINs.
bool punch_log_needs_users(ByteView data, std::int64_t records_counter);

}  // namespace talvo::zk
