// Working days, salary rows and the ledger column totals.
#pragma once

#include "app/service/reports/common.hpp"

#include <cstdint>
#include <set>
#include <string>

namespace talvo::app::storage {
class Connection;
}

namespace talvo::app::service::reports {

// The days that are neither a Sunday nor a holiday: over the whole calendar
// month when both bounds lie in one month, over the period otherwise; at
// least 1; 26 when a bound is not a YYYY-MM-DD date.
std::int64_t _month_work_days(const std::string& from_d, const std::string& to_d,
                              const std::set<std::string>& holidays = {});

// The salary rows with the divisor they were computed with.
struct SalaryRows {
  // SalaryRow objects sorted by pin: pin, name, department, monthly_salary,
  // days, late_days, missed_out_days, holiday_days, holiday_work_days,
  // overtime_min, unpaid_leave_days, estimated_pay, overtime_pay,
  // holiday_work_pay, gross, absent_days, late_deduction,
  // missed_out_deduction, unpaid_leave_deduction, absent_deduction,
  // deductions, net_pay.
  ReportRows rows;
  // The days per month that divided every monthly salary.
  std::int64_t days_per_month = 0;
  // True when that divisor is the period's working-day count (_month_work_days)
  // rather than a fixed number from the rule or the setting.
  bool working_days = false;
};

SalaryRows fetch_salary(storage::Connection& db, const std::string& from_d, const std::string& to_d,
                        const Pins& user_pins = {}, const std::string& device_serial = "");

// The eleven column totals of the payroll ledger's TOTAL row, in its order:
// monthly_salary, days (not rounded), overtime_pay, holiday_work_pay, gross,
// late_deduction, missed_out_deduction, unpaid_leave_deduction,
// absent_deduction, deductions, net_pay. Each sum starts from the integer 0;
// sums that met a real are rounded to 2 decimals. A row without one of the
// keys throws ReportDataError naming it.
Json ledger_totals(const ReportRows& rows);

}  // namespace talvo::app::service::reports
