// Attendance summary rows: one row per employee counted from the timesheet.
#pragma once

#include "app/service/reports/common.hpp"

#include <map>
#include <string>

namespace talvo::app::storage {
class Connection;
}

namespace talvo::app::service::reports {

// One SummaryRow per employee with timesheet rows, in the order of each
// employee's first row: pin, name, department, present, missing_out, late,
// leave_days, hours, overtime_min, attendance_pct.
ReportRows fetch_attendance_summary(storage::Connection& db, const std::string& from_d,
                                    const std::string& to_d, const Pins& user_pins = {},
                                    const std::string& device_serial = "");

// Canonical PIN to its number of leave rows in the period whose type contains
// "unpaid" in any letter case. A database error fails the call.
std::map<std::string, std::int64_t> unpaid_leave_counts(storage::Connection& db, const std::string& from_d,
                                                         const std::string& to_d);

}  // namespace talvo::app::service::reports
