// The client's table operations (capacity counters, user table, punch log),
// the terminal clock and the one-shot device commands.

#include <algorithm>
#include <cmath>
#include <iostream>

#include "zk/attendance.hpp"
#include "zk/base.hpp"
#include "zk/codec.hpp"
#include "zk/user.hpp"

namespace talvo::zk {

namespace {

// Copies the client's counters into a plain struct for apply_sizes and describe_client. A counter
// added to the client has to be added here and in the copy back in read_sizes.
Capacity counters_of(const ZK& c) {
    Capacity cap;
    cap.users = c.users;
    cap.fingers = c.fingers;
    cap.records = c.records;
    cap.dummy = c.dummy;
    cap.cards = c.cards;
    cap.fingers_cap = c.fingers_cap;
    cap.users_cap = c.users_cap;
    cap.rec_cap = c.rec_cap;
    cap.fingers_av = c.fingers_av;
    cap.users_av = c.users_av;
    cap.rec_av = c.rec_av;
    cap.faces = c.faces;
    cap.faces_cap = c.faces_cap;
    return cap;
}

std::string result_text(const CommandResult& r) {
    return std::string("{status: ") + (r.status ? "true" : "false") + ", code: " + std::to_string(r.code) + "}";
}

// Both named types derive from std::logic_error, so they are tested first and the base name is
// left as the fallback.
const char* error_kind(const std::exception& e) {
    if (dynamic_cast<const std::out_of_range*>(&e)) return "out_of_range";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "invalid_argument";
    return "logic_error";
}

}  // namespace

// ---------------------------------------------------------------------------
// Capacity counters

bool ZK::read_sizes() {
    const CommandResult result = send_command(CMD_GET_FREE_SIZES, {}, 1024);
    if (!result.status) throw ZKErrorResponse("can't read sizes");
    const Bytes payload = data_.value_or(Bytes{});
    log(to_hex(payload));
    // A reply short of the main block leaves every counter as it was.
    Capacity cap = counters_of(*this);
    // Works on a copy that starts with the present values, so a field it doesn't fill is written
    // back unchanged.
    apply_sizes(payload, cap);
    users = cap.users;
    fingers = cap.fingers;
    records = cap.records;
    dummy = cap.dummy;
    cards = cap.cards;
    fingers_cap = cap.fingers_cap;
    users_cap = cap.users_cap;
    rec_cap = cap.rec_cap;
    fingers_av = cap.fingers_av;
    users_av = cap.users_av;
    rec_av = cap.rec_av;
    faces = cap.faces;
    faces_cap = cap.faces_cap;
    return true;
}

// Asks the terminal nothing: the text shows the counters as they were last read.
std::string ZK::str() const {
    return describe_client(tcp, address_.first, address_.second, user_packet_size, counters_of(*this));
}

// ---------------------------------------------------------------------------
// User table

std::vector<User> ZK::get_users() {
    // The fresh users counter decides the empty case and is also handed to the decoder as the
    // expected count.
    read_sizes();
    if (users == 0) {
        // With an empty table numbering starts at 1. The table still counts as read, so set_user
        // may choose a slot by itself.
        next_uid = 1;
        next_user_id = "1";
        users_read_ = true;
        return {};
    }
    auto [data, size] = read_with_buffer(CMD_USERTEMP_RRQ, FCT_USER, 0);
    log("user size " + std::to_string(size) + " (= " + std::to_string(data.size()) + ")");
    // The counter says there are users: a table without records is a fault
    // of the terminal, not an empty terminal.
    if (data.size() <= 4 || read_u32(data, 0) == 0) {
        // Reached with four bytes or fewer, or with a leading total of zero. The size is tested
        // first, so read_u32 has its four bytes.
        std::cout << "WRN: missing user data" << std::endl;
        throw ZKErrorResponse("missing user data");
    }
    UserTable table = decode_user_table(data, users, encoding, verbose ? &std::cout : nullptr);
    if (verbose && users > 0) {
        // The leading total divided by the user count estimates the record size: 720 bytes for 10
        // users give 72, while 700 give 70 and a warning. This is for the log only; the size put
        // to use comes from the decoder.
        const double quotient = static_cast<double>(read_u32(data, 0)) / users;
        if (quotient != 28 && quotient != 72)
            log("WRN packet size would be  " + std::to_string(static_cast<long long>(quotient)));
    }
    // Later writes depend on this value: set_user chooses its record form by it, and
    // HR_save_usertemplates passes it to the packer.
    user_packet_size = table.record_size;
    const NextIds ids = next_ids(table.users);
    next_uid = ids.next_uid;
    next_user_id = ids.next_user_id;
    users_read_ = true;
    return std::move(table.users);
}

void ZK::set_user(std::optional<int> uid, const std::string& name, int privilege, const std::string& password,
                  const std::string& group_id, const std::string& user_id_in, std::int64_t card) {
    std::string user_id = user_id_in;
    if (!uid) {
        // next_uid only names a free slot once the table was read: before
        // that it would overwrite slot 1.
        if (!users_read_) throw ZKErrorResponse("Can't set user");
        uid = next_uid;
        if (user_id.empty()) user_id = next_user_id;
    }
    // Applies when the caller named a slot but no id: slot 12 then gets the id "12".
    if (user_id.empty()) user_id = std::to_string(*uid);
    const User user(*uid, name, writable_privilege(privilege), password, group_id, user_id, card);
    Bytes record;
    // A size other than 28 means the 72-byte form. Only errors in packing the 28-byte form become
    // a ZKErrorResponse; those of the other form reach the caller as they were thrown.
    if (user_packet_size == 28) {
        try {
            record = pack_user_record(user, 28, encoding);
        } catch (const std::logic_error& e) {
            log(std::string("s_h Error pack: ") + e.what());
            log(std::string("Error pack: ") + error_kind(e));
            throw ZKErrorResponse("Can't pack user");
        }
    } else {
        record = pack_user_record(user, 72, encoding);
    }
    const CommandResult result = send_command(CMD_USER_WRQ, record, 1024);
    log("Response: " + result_text(result));
    if (!result.status) throw ZKErrorResponse("Can't set user");
    refresh_data();
    // The suggested ids move on only when they were used. With 8 and "8" suggested, storing slot 8
    // under id "8" makes them 9 and "9", while storing slot 3 under id "3" changes neither. The
    // second line reads next_uid after its increment, so the order matters.
    if (next_uid == *uid) ++next_uid;
    if (next_user_id == user_id) next_user_id = std::to_string(next_uid);
}

bool ZK::delete_user(int uid, const std::string& user_id) {
    // uid 0 asks for a look-up by user_id. An unknown id returns false, whereas a refusal by the
    // terminal throws.
    if (uid == 0) {
        const std::vector<User> list = get_users();
        auto it = std::find_if(list.begin(), list.end(), [&](const User& u) { return u.user_id == user_id; });
        if (it == list.end()) return false;
        uid = it->uid;
    }
    const Bytes payload = delete_user_request(uid);
    if (!send_command(CMD_DELETE_USER, payload).status) throw ZKErrorResponse("Can't delete user");
    refresh_data();
    // Gives the slot back when it was the last one before the next free one: with next_uid at 9,
    // deleting slot 8 makes it 8 again, and deleting slot 5 leaves it at 9.
    if (uid == next_uid - 1) next_uid = uid;
    return true;
}

// ---------------------------------------------------------------------------
// Punch log

std::vector<Attendance> ZK::get_attendance() {
    // Reset first, so an early return or an exception doesn't leave the count of an earlier call.
    skipped_records = 0;
    read_sizes();
    if (records == 0) return {};
    const std::vector<User> list = get_users();
    if (verbose)
        for (const User& u : list) log(u.str());
    auto [data, size] = read_with_buffer(CMD_ATTLOG_RRQ, 0, 0);
    if (data.size() < 4) log("WRN: no attendance data");
    // The counter as read last (inside get_users) only settles which record
    // form fits when several do.
    PunchLog punches = decode_punch_log(data, records, list, verbose ? &std::cout : nullptr);
    skipped_records = punches.skipped;
    if (punches.skipped > 0)
        log("skipped " + std::to_string(punches.skipped) + " punch records with an impossible date");
    return std::move(punches.records);
}

bool ZK::clear_attendance() {
    if (!send_command(CMD_CLEAR_ATTLOG).status) throw ZKErrorResponse("Can't clear response");
    return true;
}

// ---------------------------------------------------------------------------
// Clock

DateTime ZK::get_time() {
    if (!send_command(CMD_GET_TIME, {}, 1032).status) throw ZKErrorResponse("can't get time");
    const Bytes& payload = *data_;
    return decode_time(ByteView(payload).substr(0, 4));
}

bool ZK::set_time(const DateTime& timestamp) {
    const Bytes payload = set_time_request(timestamp);
    if (!send_command(CMD_SET_TIME, payload).status) throw ZKErrorResponse("can't set time");
    return true;
}

// ---------------------------------------------------------------------------
// Device control

bool ZK::unlock(double time) {
    // Fractions are cut off and the field holds ten times the seconds: 3.7 becomes 3 and goes out
    // as 30. The limit 429496729 is the largest value whose tenfold, 4294967290, fits 32 bits. NaN
    // and infinity are refused because casting them to an integer is undefined.
    const double seconds = std::trunc(time);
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
    // An accepted restart ends the session, so the client is marked as disconnected without a
    // further command.
    is_connect = false;
    next_uid = 1;
    return true;
}

bool ZK::write_lcd(int line_number, std::string_view text) {
    // The line number travels as a signed 16-bit value, so the check keeps the casts below from
    // changing it; -1 goes out as 0xFFFF.
    if (line_number < -32768 || line_number > 32767)
        throw std::out_of_range("lcd line " + std::to_string(line_number) + " does not fit 16 bits");
    Bytes payload;
    put_u16(payload, static_cast<std::uint16_t>(static_cast<std::int16_t>(line_number)));
    // A zero byte and a space stand between the line number and the encoded text.
    payload.push_back('\0');
    payload.push_back(' ');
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

// Follows writes of users and templates in this client. It throws on a refusal, so those calls can
// fail after the write itself was accepted.
bool ZK::refresh_data() {
    if (!send_command(CMD_REFRESHDATA).status) throw ZKErrorResponse("can't refresh data");
    return true;
}

bool ZK::test_voice(std::int64_t index) {
    // The parameter is wider than the field so that a value out of range can be refused;
    // 4294967296 would otherwise wrap to 0.
    if (index < 0 || index > 4294967295LL)
        throw std::out_of_range("voice index " + std::to_string(index) + " does not fit 32 bits");
    Bytes payload;
    put_u32(payload, static_cast<std::uint32_t>(index));
    return send_command(CMD_TESTVOICE, payload).status;
}

bool ZK::clear_data() {
    if (!send_command(CMD_CLEAR_DATA).status) throw ZKErrorResponse("can't clear data");
    // The slots count as free again, so numbering restarts at 1.
    next_uid = 1;
    return true;
}

}  // namespace talvo::zk
