// Attendance card data: one card per primary employee over the period, every
// calendar day reduced to a day code.
#pragma once

#include "app/service/reports/common.hpp"

#include <string>

namespace talvo::app::storage {
class Connection;
}

namespace talvo::app::service::reports {

// One AttendanceCard per selected primary employee, by PIN text. Card keys:
// pin, name, department, shift, shift_range, days, total_hours, tally,
// present, late, early, overtime, missing, absent, leave, holiday, workdays,
// exempt, salary. CardDay keys: date, iso, weekday, shift, shift_range, in,
// out, hours, late_min, early_min, overtime_min, status, label.
ReportRows fetch_attendance_card(storage::Connection& db, const std::string& from_d, const std::string& to_d,
                                 const Pins& user_pins = {}, const std::string& device_serial = "");

// The day code of one timesheet row: "A" for null, then "M", "L", "E", "O", "P".
std::string _card_day_code(const Json& row);

// "Night", "Morning", "Evening" by the shift start, or "" when it does not read.
std::string _shift_label(const Json& user);

// Hours as HH:MM (7.5 gives "07:30"); "" for a value that is no number.
std::string _hhmm(const Json& hours);
std::string _hhmm(double hours);

}  // namespace talvo::app::service::reports
