// The employee and terminal listings (no period).
#pragma once

#include "app/service/reports/common.hpp"

#include <string>

namespace talvo::app::storage {
class Connection;
}

namespace talvo::app::service::reports {

// One row per employee in the employee list's order, narrowed to `user_pins`
// by exact text when it is not empty: pin, name, department, card_no,
// privilege (label), enroll_status, monthly_salary, shift_start.
ReportRows fetch_users(storage::Connection& db, const Pins& user_pins = {});

// One row per terminal ordered by name, narrowed to `device_serial` when it is
// not empty: serial, name, ip, model, firmware, status, last_seen. The comm
// key never reaches a row.
ReportRows fetch_devices(storage::Connection& db, const std::string& device_serial = "");

}  // namespace talvo::app::service::reports
