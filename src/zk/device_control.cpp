// The terminal clock and the one-shot device commands.

#include <cmath>

#include "zk/base.hpp"
#include "zk/client_detail.hpp"

namespace talvo::zk {

using namespace detail;

DateTime ZK::get_time() {
    if (!send_command(CMD_GET_TIME, {}, 1032).status) throw ZKErrorResponse("can't get time");
    const Bytes& payload = *data_;
    // Bytes after the fourth are ignored. The packed form gives every month 31 days, so it can
    // name a 31 February; decode_time throws DecodeError for such a value.
    return decode_time(ByteView(payload).substr(0, 4));
}

bool ZK::set_time(const DateTime& timestamp) {
    // Built before anything is sent, so a date that is refused here throws and leaves the
    // terminal's clock untouched.
    const Bytes payload = set_time_request(timestamp);
    if (!send_command(CMD_SET_TIME, payload).status) throw ZKErrorResponse("can't set time");
    return true;
}

bool ZK::unlock(double time) {
    // The fraction is dropped before the range check: 2.9 becomes 2 and is sent as 20, and -0.5
    // passes as 0.
    const double seconds = std::trunc(time);
    // 429496729 is the largest whole number whose tenfold fits 32 bits (4294967290); one more
    // would wrap in the multiplication below. NaN needs the isfinite test because both comparisons
    // are false for it.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 429496729)
        throw std::out_of_range("unlock time " + std::to_string(time) + " s does not fit the relay field");
    Bytes payload;
    put_u32(payload, static_cast<std::uint32_t>(seconds) * 10);
    if (!send_command(CMD_UNLOCK, payload).status) throw ZKErrorResponse("Can't open door");
    return true;
}

bool ZK::get_lock_state() { return send_command(CMD_DOORSTATE_RRQ).status; }

bool ZK::restart() {
    if (!send_command(CMD_RESTART).status) throw ZKErrorResponse("can't restart device");
    // Reached only when the terminal accepted the command; after a refusal the session flag and
    // next_uid stay as they were.
    is_connect = false;
    next_uid = 1;
    return true;
}

bool ZK::write_lcd(int line_number, std::string_view text) {
    if (line_number < -32768 || line_number > 32767)
        throw std::out_of_range("lcd line " + std::to_string(line_number) + " does not fit 16 bits");
    Bytes payload;
    // The range check above keeps the narrowing exact. A negative line travels in two's
    // complement, so -1 is sent as FF FF.
    put_u16(payload, static_cast<std::uint16_t>(static_cast<std::int16_t>(line_number)));
    payload.push_back('\0');
    payload.push_back(' ');
    // Characters that `encoding` cannot represent are dropped, and no length limit is passed.
    payload += encode_text(text, encoding);
    if (!send_command(CMD_WRITE_LCD, payload).status) throw ZKErrorResponse("can't write lcd");
    return true;
}

bool ZK::clear_lcd() {
    if (!send_command(CMD_CLEAR_LCD).status) throw ZKErrorResponse("can't clear lcd");
    return true;
}

bool ZK::poweroff() {
    if (!send_command(CMD_POWEROFF, {}, 1032).status) throw ZKErrorResponse("can't poweroff");
    is_connect = false;
    next_uid = 1;
    return true;
}

bool ZK::refresh_data() {
    if (!send_command(CMD_REFRESHDATA).status) throw ZKErrorResponse("can't refresh data");
    return true;
}

bool ZK::test_voice(std::int64_t index) {
    if (index < 0 || index > 4294967295LL)
        throw std::out_of_range("voice index " + std::to_string(index) + " does not fit 32 bits");
    Bytes payload;
    put_u32(payload, static_cast<std::uint32_t>(index));
    // A refusal comes back as false here, not as an exception; only an index outside 32 bits
    // throws.
    return send_command(CMD_TESTVOICE, payload).status;
}

bool ZK::clear_data() {
    if (!send_command(CMD_CLEAR_DATA).status) throw ZKErrorResponse("can't clear data");
    next_uid = 1;
    return true;
}

}  // namespace talvo::zk
