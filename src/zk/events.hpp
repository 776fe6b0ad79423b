#pragma once
// Events the terminal pushes: the progress packets of a fingerprint
// enrolment and the attendance events of live capture.

#include <cstdint>
#include <string_view>
#include <vector>

#include "zk/attendance.hpp"
#include "zk/codec.hpp"
#include "zk/user.hpp"

namespace talvo::zk {

// ---- enrolment ------------------------------------------------------------

// Payload of CMD_STARTENROLL. TCP: the PIN in UTF-8 in 24 bytes (cut between
// characters), the finger index, 1. UDP: the PIN as unsigned 32-bit, the
// finger index. std::invalid_argument when a value does not fit.
Bytes start_enroll_request(std::string_view user_id, int temp_id, bool tcp);

// Whether an event packet is long enough to hold a result code (it follows
// the 16-byte headers on TCP, the 8-byte header on UDP).
bool enroll_has_result(ByteView packet, bool tcp);
// The result code of an event packet, read as if the packet were padded with
// zero bytes: a packet too short to hold one reads 0.
std::uint16_t enroll_result_code(ByteView packet, bool tcp);

// A cap on enrolment cycles: a terminal that keeps sending events that
// neither accept nor end the scan cannot hold the enrolment forever.
inline constexpr int ENROLL_MAX_CYCLES = 30;

// Follows one enrolment from the event packets the terminal sends after the
// start was accepted. Three accepted scans lead to the final event, whose
// result code 0 means enrolled; codes 4 and 6 end the enrolment early.
class EnrollTracker {
public:
    enum class Stage { First, Second, Final, Done };

    explicit EnrollTracker(bool tcp, int max_cycles = ENROLL_MAX_CYCLES);

    // Takes the next event packet. Returns true when the enrolment is over.
    // Calling it after the end changes nothing.
    bool feed(ByteView packet);

    bool done() const { return stage_ == Stage::Done; }
    bool enrolled() const { return enrolled_; }
    Stage stage() const { return stage_; }
    int attempts() const { return attempts_; }
    int cycles() const { return cycles_; }
    std::uint16_t last_code() const { return last_code_; }

private:
    bool tcp_;
    int max_cycles_;
    Stage stage_ = Stage::First;
    int attempts_ = 3;
    int cycles_ = 1;
    bool enrolled_ = false;
    std::uint16_t last_code_ = 0;

    void next_cycle();
};

// ---- live capture ---------------------------------------------------------

struct LivePacket {
    std::uint16_t command = 0;
    ByteView payload;
};

// Splits one received packet into its command code and payload. DecodeError
// when it is shorter than its headers (16 bytes on TCP, 8 on UDP).
LivePacket split_live_packet(ByteView packet, bool tcp);

// Cuts an event payload into its records. A record's form is chosen by the
// bytes left: exactly 10, 12, 14, 32, 36 or 37, or 52 and more (a 52-byte
// record, possibly followed by others). Bytes left that fit no form (fewer
// than 10, or a count between that none has) are dropped.
std::vector<ByteView> split_live_records(ByteView payload);

// Decodes one record of split_live_records. The slot is the first user in
// `users` whose PIN equals the record's; otherwise the PIN read as a number.
// DecodeError for a time that is no real date, or a PIN that matches no user
// and is not a number.
Attendance decode_live_record(ByteView record, const std::vector<User>& users);

}  // namespace talvo::zk
