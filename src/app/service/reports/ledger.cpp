/*
 * Turns computed salary rows into payroll ledger rows. Each salary row is joined by pin text to
 * its user row for the bank details, its amounts are copied or rounded, and the rows are sorted by
 * pin. The totals are then taken over the sorted rows and appended as one marked row, so that row
 * does not count itself.
 */
#include "app/service/reports/ledger.hpp"

#include "app/service/reports/numbers.hpp"
#include "app/service/reports/period.hpp"
#include "app/service/reports/salary.hpp"
#include "app/storage/users.hpp"

#include <algorithm>
#include <unordered_map>

namespace talvo::app::service::reports {

namespace {

// Null counts as 0; other values that are not numbers, numeric text included, throw with the key
// and the value in the message.
double amount(const Json& row, const char* key) {
  const Json& v = record_member(row, key);
  if (v.is_null()) return 0.0;
  if (!v.is_number()) throw ReportDataError(std::string("salary value ") + key + " is not a number: " + v.dump());
  return v.get<double>();
}

}  // namespace

// A missing mark, or one that is not a boolean true, means an ordinary row.
bool is_ledger_total(const Json& row) {
  auto it = row.find(LEDGER_TOTAL_MARK);
  return it != row.end() && it->is_boolean() && it->get<bool>();
}

ReportRows fetch_salary_ledger(storage::Connection& db, const std::string& from_d, const std::string& to_d,
                               const Pins& user_pins, const std::string& device_serial) {
  return ledger_from_salary(db, fetch_salary(db, from_d, to_d, user_pins, device_serial));
}

ReportRows ledger_from_salary(storage::Connection& db, const SalaryRows& salary) {
  std::unordered_map<std::string, Json> users;
  for (const auto& row : storage::get_users_all(db)) {
    Json u = row.to_json();
    // emplace keeps the first user when two share a pin text.
    users.emplace(record_text(u["pin"]), std::move(u));
  }
  ReportRows rows;
  static const Json empty_user = Json::object();
  for (const auto& s : salary.rows) {
    const std::string pin = record_text(record_member(s, "pin"));
    // An employee without a user row stays in the ledger; the bank fields are then read from an
    // empty object.
    auto uit = users.find(pin);
    const Json& u = uit == users.end() ? empty_user : uit->second;
    Json r = Json::object();
    r["pin"] = record_member(s, "pin");
    r["name"] = record_member(s, "name");
    r["department"] = s.contains("department") ? s["department"] : Json("");
    r["bank_name"] = record_text(record_member(u, "bank_name"));
    r["account_no"] = record_text(record_member(u, "account_no"));
    const double ms = amount(s, "monthly_salary");
    const double otp = amount(s, "overtime_pay");
    const double hwp = amount(s, "holiday_work_pay");
    r["monthly_salary"] = ms;
    r["days"] = record_member(s, "days");
    r["overtime_pay"] = otp;
    r["holiday_work_pay"] = hwp;
    // Rounded once, on the full sum: 30000 + 1000 + 250.5 gives 31250.5.
    r["gross"] = round2((ms + hwp) + otp);
    for (const char* k : {"late_deduction", "missed_out_deduction", "unpaid_leave_deduction", "absent_deduction"})
      r[k] = amount(s, k);
    r["deductions"] = amount(s, "deductions");
    r["net_pay"] = round2(amount(s, "estimated_pay"));
    rows.push_back(std::move(r));
  }
  if (rows.empty()) return rows;
  // Pins compare as text, so 10 comes before 9; equal pins keep the salary order.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return record_text(a["pin"]) < record_text(b["pin"]);
  });
  const Json totals = ledger_totals(rows);
  Json total = Json::object();
  total["pin"] = "";
  total["name"] = "TOTAL";
  total["department"] = "";
  total["bank_name"] = "";
  total["account_no"] = "";
  for (const auto& [k, v] : totals.items()) total[k] = v;
  // Put the amounts back into the column order (the totals list days second).
  Json ordered = Json::object();
  // A column added to the ledger must be listed here too, or the total row loses it.
  for (const char* k : {"pin", "name", "department", "bank_name", "account_no", "monthly_salary", "days",
                        "overtime_pay", "holiday_work_pay", "gross", "late_deduction", "missed_out_deduction",
                        "unpaid_leave_deduction", "absent_deduction", "deductions", "net_pay"})
    ordered[k] = total[k];
  ordered[LEDGER_TOTAL_MARK] = true;
  rows.push_back(std::move(ordered));
  return rows;
}

}  // namespace talvo::app::service::reports
