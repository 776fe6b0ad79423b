// The punch log: reading and clearing it.

#include <iostream>

#include "zk/attendance.hpp"
#include "zk/base.hpp"
#include "zk/client_detail.hpp"

namespace talvo::zk {

using namespace detail;

std::vector<Attendance> ZK::get_attendance() {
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

}  // namespace talvo::zk
