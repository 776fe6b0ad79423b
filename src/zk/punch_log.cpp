// The punch log: reading and clearing it.

#include <iostream>

#include "zk/attendance.hpp"
#include "zk/base.hpp"
#include "zk/client_detail.hpp"

namespace talvo::zk {

using namespace detail;

ZK::RawPunchLog ZK::read_attendance_log() {
    skipped_records = 0;
    punch_log_note.clear();
    read_sizes();
    if (records == 0) return {};
    RawPunchLog raw;
    raw.read = true;
    raw.users = get_users();
    if (verbose)
        for (const User& u : raw.users) log(u.str());
    raw.data = read_with_buffer(CMD_ATTLOG_RRQ, 0, 0).first;
    if (raw.data.size() < 4) log("WRN: no attendance data");
    // The counter as read last (inside get_users) only settles which record form fits
    // when several do.
    raw.records = records;
    // Only the 8- and 16-byte forms name their users by slot or number: for the others the
    // users' memory goes at once.
    if (!punch_log_needs_users(raw.data, raw.records)) std::vector<User>().swap(raw.users);
    return raw;
}

std::vector<Attendance> ZK::get_attendance() {
    const RawPunchLog raw = read_attendance_log();
    if (!raw.read) return {};
    PunchLog punches = decode_punch_log(raw.data, raw.records, raw.users, verbose ? &std::cout : nullptr);
    note_skipped(punches.skipped);
    punch_log_note = std::move(punches.note);
    return std::move(punches.records);
}

std::size_t ZK::decode_attendance_log(RawPunchLog&& raw, const std::function<void(Attendance&&)>& each) {
    skipped_records = 0;
    punch_log_note.clear();
    RawPunchLog given = std::move(raw);
    if (!given.read) return 0;
    std::size_t handed = 0;
    const PunchLog punches = decode_punch_log_using_up(
        given.data, given.records, given.users,
        [&](Attendance&& a) {
            each(std::move(a));
            ++handed;
        },
        verbose ? &std::cout : nullptr);
    note_skipped(punches.skipped);
    punch_log_note = punches.note;
    return handed;
}

void ZK::note_skipped(std::size_t skipped) {
    skipped_records = skipped;
    if (skipped_records > 0)
        log("skipped " + std::to_string(skipped_records) + " punch records with an impossible date");
}

bool ZK::clear_attendance() {
    if (!send_command(CMD_CLEAR_ATTLOG).status) throw ZKErrorResponse("Can't clear response");
    return true;
}

}  // namespace talvo::zk
