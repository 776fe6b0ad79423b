// The payroll ledger: salary rows with bank details and a grand-total row.
#pragma once

#include "app/service/reports/common.hpp"

#include <string>

namespace talvo::app::storage {
class Connection;
}

namespace talvo::app::service::reports {

// The member that marks the ledger's grand-total row. It follows the sixteen
// column keys and is no column: writers pick columns by key and never print it.
inline constexpr const char* LEDGER_TOTAL_MARK = "_ledger_total";

// Ledger rows sorted by pin, then the total row (none when there is no
// employee row). Sixteen keys: pin, name, department, bank_name, account_no,
// monthly_salary, days, overtime_pay, holiday_work_pay, gross,
// late_deduction, missed_out_deduction, unpaid_leave_deduction,
// absent_deduction, deductions, net_pay.
ReportRows fetch_salary_ledger(storage::Connection& db, const std::string& from_d, const std::string& to_d,
                               const Pins& user_pins = {}, const std::string& device_serial = "");

struct SalaryRows;

// The same rows from salary rows already computed (fetch_salary with the same
// arguments), for a caller that also needs the salary's divisor.
ReportRows ledger_from_salary(storage::Connection& db, const SalaryRows& salary);

// Whether the row is the ledger's grand-total row (not an employee whose
// name happens to be "TOTAL").
bool is_ledger_total(const Json& row);

}  // namespace talvo::app::service::reports
