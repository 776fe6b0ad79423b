/*
 * Turns the timesheet of a period into one pay row per employee, and sums such rows into ledger
 * totals. The pay terms, unpaid leave, employee records, working days and leave days are read
 * first. Timesheet rows are then counted into one entry per PIN, employees without rows are added,
 * entries with neither salary nor unpaid leave are dropped, and the rest are priced. The PIN as
 * text is the key that joins all these sources. Amounts are rounded one by one, and later sums use
 * the rounded amounts.
 */
#include "app/service/reports/salary.hpp"

#include "app/service/reports/access.hpp"
#include "app/service/reports/numbers.hpp"
#include "app/service/reports/period.hpp"
#include "app/service/reports/rule.hpp"
#include "app/service/reports/summary.hpp"
#include "app/service/reports/timesheet.hpp"
#include "app/storage/settings.hpp"
#include "app/storage/users.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace talvo::app::service::reports {

namespace chr = std::chrono;

std::int64_t _month_work_days(const std::string& from_d, const std::string& to_d,
                              const std::set<std::string>& holidays) {
  const auto f = read_iso_date(from_d), t = read_iso_date(to_d);
  if (!f || !t) return 26;
  const chr::year_month_day a{*f}, b{*t};
  Date lo = *f, hi = *t;
  // Bounds within one month widen to the full month, so the daily wage does not depend on how much
  // of the month is asked for. A 30-day month that starts on a Monday has 4 Sundays and gives 26,
  // or 25 with one holiday on a weekday.
  if (a.year() == b.year() && a.month() == b.month()) {
    lo = Date{a.year() / a.month() / 1};
    hi = Date{a.year() / a.month() / chr::last};
  }
  std::int64_t n = 0;
  for (Date d = lo; d <= hi; d += chr::days{1})
    if (weekday_index(d) != 6 && !holidays.count(iso_text(d))) ++n;
  // The result divides salaries, so it must not be 0. Bounds in reverse order across two months
  // skip the loop and also end here with 1.
  return std::max<std::int64_t>(1, n);
}

namespace {

// A null or empty salary counts as 0, which lets keep_payable drop the employee. A text that does
// not read as a number throws and fails the whole run instead of passing as 0.
double salary_of(const Json& user) {
  const Json& v = record_member(user, "monthly_salary");
  if (v.is_null()) return 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return 0.0;
    if (auto d = read_decimal(s)) return *d;
  }
  throw ReportDataError("monthly_salary of employee " + record_text(record_member(user, "pin")) +
                        " is not a number: " + v.dump());
}

double decimal_setting(const storage::Settings& s, const char* key, const char* fallback) {
  auto it = s.find(key);
  if (it == s.end()) return *read_decimal(fallback);
  auto v = read_decimal(it->second);
  if (!v) throw ReportDataError("setting " + std::string(key) + " is not a number: '" + it->second + "'");
  return *v;
}

// The running counts of one PIN. `late_days` and `missed_out_days` stay 0 for exempt employees,
// because count_timesheet_row skips them.
struct Entry {
  std::string pin;
  Json name;
  std::string department;
  double monthly_salary = 0.0;
  std::int64_t days = 0, late_days = 0, missed_out_days = 0, holiday_days = 0, holiday_work_days = 0,
               overtime_min = 0, unpaid_leave_days = 0;
};

// The divisor of the monthly salaries and the fractions and rate that the
// deductions, overtime and holiday work are paid at.
struct PayTerms {
  std::int64_t days_per_month = 0;
  bool working_days = false;
  // The missed and late fractions are shares of a daily wage taken off per day, and `ot_frac`
  // multiplies the hourly wage. `holiday_rate` includes the wage already in the salary, so 2.0
  // adds one more daily wage.
  double missed_frac = 0.0, late_frac = 0.0, ot_frac = 0.0, holiday_rate = 0.0;
};

// The terms from a rule in force (one with an id), else from the settings; a
// days-per-month setting left to "auto" counts the period's working days.
PayTerms pay_terms(const PeriodPolicy& policy, const std::string& from_d, const std::string& to_d) {
  const auto& settings = policy.settings;
  const Json& rule = policy.rule;
  PayTerms terms;
  // Id 0 marks the rule that get_effective_rule builds from the settings. In that case the code
  // below reads the settings itself, because the divisor may have to be counted from the period.
  if (detail::rule_whole(rule, "id", 0) != 0) {
    terms.days_per_month = std::max<std::int64_t>(1, detail::rule_whole(rule, "days_per_month", 30));
    terms.missed_frac = detail::rule_decimal(rule, "missed_out_fraction", 0.5);
    terms.late_frac = detail::rule_decimal(rule, "late_fraction", 0.25);
    terms.ot_frac = detail::rule_decimal(rule, "overtime_fraction", 1.5);
    terms.holiday_rate = detail::rule_decimal(rule, "holiday_rate", 2.0);
    return terms;
  }
  auto it = settings.find("salary_days_per_month");
  const std::string text = it == settings.end() ? std::string() : it->second;
  std::optional<std::int64_t> fixed;
  // "0" and "26" select the counted working days just as "auto" does, and so does a text that
  // read_whole cannot read. A setting of "28" gives a fixed divisor of 28, and a fixed number
  // below 1 is raised to 1 so that the daily wage can be computed.
  if (!(text.empty() || text == "auto" || text == "current_month" || text == "0" || text == "26"))
    fixed = read_whole(text);
  if (fixed) {
    terms.days_per_month = std::max<std::int64_t>(1, *fixed);
  } else {
    terms.days_per_month = _month_work_days(from_d, to_d, policy.holidays);
    terms.working_days = true;
  }
  terms.missed_frac = decimal_setting(settings, "salary_missed_punchout_fraction", "0.5");
  terms.late_frac = decimal_setting(settings, "salary_late_fraction", "0.25");
  terms.ot_frac = decimal_setting(settings, "salary_overtime_fraction", "1.5");
  terms.holiday_rate = decimal_setting(settings, "holiday_work_rate", "2.0");
  return terms;
}

// The primary employee records in list order, found by PIN.
struct Roster {
  // `record_of` holds positions in `records`, not pointers, so it stays valid while the vector
  // grows.
  std::vector<Json> records;
  std::unordered_map<std::string, std::size_t> record_of;

  // The record of a PIN; an empty object for a PIN with no primary record.
  const Json& record(const std::string& pin) const {
    // Static, because the function returns a reference that must outlive the call.
    static const Json empty_user = Json::object();
    auto it = record_of.find(pin);
    return it == record_of.end() ? empty_user : records[it->second];
  }
};

Roster read_roster(storage::Connection& db) {
  Roster roster;
  for (const auto& row : storage::get_users_all(db)) {
    Json u = row.to_json();
    if (!is_primary(u)) continue;
    // The current size is the position the record takes on the next line, so the emplace must come
    // before the push_back, which also moves `u` away. If two primary records share a PIN, the
    // first one stays the one found.
    roster.record_of.emplace(record_text(u["pin"]), roster.records.size());
    roster.records.push_back(std::move(u));
  }
  return roster;
}

// The working days of the period (neither Sunday nor holiday) up to today.
std::vector<std::string> work_days_to_date(const std::string& from_d, const std::string& to_d,
                                           const std::set<std::string>& holidays) {
  const Date today_d = today();
  auto f = read_iso_date(from_d), t = read_iso_date(to_d);
  // When either bound is unreadable the period shrinks to today alone.
  if (!f || !t) f = t = today_d;
  std::vector<std::string> work_days;
  for (Date d = *f; d <= *t; d += chr::days{1}) {
    // Days still to come cannot be absences yet. Today itself is included.
    if (d > today_d) break;
    std::string ds = iso_text(d);
    if (weekday_index(d) != 6 && !holidays.count(ds)) work_days.push_back(std::move(ds));
  }
  return work_days;
}

// "pin\x1fdate" of every leave day in the period under the canonical PIN, whatever the type.
std::unordered_set<std::string> leave_pairs(storage::Connection& db, const std::string& from_d,
                                            const std::string& to_d) {
  std::unordered_set<std::string> pairs;
  // A leave booked under a linked record's PIN is moved to the PIN of the record it links to. The
  // left joins keep the leave's own PIN when there is no link or no user.
  auto st = db.prepare(
      "SELECT COALESCE(p.pin, l.pin) AS pin, l.date AS date FROM leave l "
      "LEFT JOIN user u ON u.pin = l.pin LEFT JOIN user p ON p.id = u.linked_to "
      "WHERE l.date BETWEEN ? AND ?");
  st.bind_all({from_d, to_d});
  while (st.step()) {
    auto row = st.row();
    // The separator keeps PIN and date apart in the joined key. absent_days builds the same key,
    // so the two must change together.
    pairs.insert(row[0].as_text() + '\x1f' + (row[1].is_null() ? "" : row[1].as_text()));
  }
  return pairs;
}

using UnpaidDays = std::map<std::string, std::int64_t>;

std::int64_t unpaid_days_of(const UnpaidDays& unpaid, const std::string& pin) {
  auto up = unpaid.find(pin);
  return up == unpaid.end() ? 0 : up->second;
}

// The entries in the order their PINs first come in the timesheet, found by PIN.
struct Entries {
  std::vector<Entry> list;
  std::unordered_map<std::string, std::size_t> entry_of;
};

// Adds one timesheet row to its employee's entry, opening the entry on the first row.
void count_timesheet_row(Entries& entries, const detail::TimesheetRow& r, const Roster& roster,
                         const UnpaidDays& unpaid) {
  const Json& u = roster.record(r.pin);
  // For a new PIN the stored position is that of the entry pushed below; for a known PIN emplace
  // changes nothing and `it` points to the existing position.
  auto [it, fresh] = entries.entry_of.emplace(r.pin, entries.list.size());
  if (fresh) {
    Entry e;
    e.pin = r.pin;
    e.name = r.name;
    std::string dept = record_text(record_member(u, "dept_name"));
    // The department on the employee record wins; the one from the first timesheet row serves when
    // the record has none.
    e.department = dept.empty() ? r.department : dept;
    e.monthly_salary = salary_of(u);
    e.unpaid_leave_days = unpaid_days_of(unpaid, r.pin);
    entries.list.push_back(std::move(e));
  }
  // Taken after the push_back above, which may reallocate the list and would leave an earlier
  // reference dangling.
  Entry& e = entries.list[it->second];
  ++e.days;
  if (!_is_exempt(u)) {
    e.late_days += r.late ? 1 : 0;
    e.missed_out_days += r.missing_punchout ? 1 : 0;
  }
  e.holiday_days += r.holiday ? 1 : 0;
  // A holiday is paid as worked only if the punch-out is there. A holiday row without one raises
  // `holiday_days` but not this count.
  e.holiday_work_days += (r.holiday && !r.missing_punchout) ? 1 : 0;
  if (__builtin_add_overflow(e.overtime_min, r.overtime_min, &e.overtime_min))
    throw ReportDataError("overtime minutes of employee " + e.pin + " are out of range");
}

// Entries for the selected employees with no timesheet row, when they have a
// salary or unpaid leave.
void add_employees_without_rows(Entries& entries, const Roster& roster, const Pins& user_pins,
                                const UnpaidDays& unpaid) {
  // An empty selection means every employee, hence the emptiness test in the loop.
  const std::unordered_set<std::string> selected(user_pins.begin(), user_pins.end());
  for (const auto& u : roster.records) {
    const std::string pin = record_text(record_member(u, "pin"));
    if (!selected.empty() && !selected.count(pin)) continue;
    if (entries.entry_of.count(pin)) continue;
    const std::int64_t unpaid_days = unpaid_days_of(unpaid, pin);
    const double ms = salary_of(u);
    // Written as a negated comparison so that a salary that is not a number (NaN) is treated like
    // one of 0.
    if (!(ms > 0.0) && unpaid_days == 0) continue;
    Entry e;
    e.pin = pin;
    e.name = record_member(u, "name");
    e.department = record_text(record_member(u, "dept_name"));
    e.monthly_salary = ms;
    e.unpaid_leave_days = unpaid_days;
    entries.entry_of.emplace(pin, entries.list.size());
    entries.list.push_back(std::move(e));
  }
}

// The entries with a salary on record or unpaid leave, sorted by PIN.
std::vector<Entry> keep_payable(std::vector<Entry>& entries, const Roster& roster) {
  // Moves the kept entries out of the caller's list, so neither that list nor its `entry_of`
  // positions may be used afterwards. A PIN without an employee record has no salary here and
  // stays only through unpaid leave.
  std::vector<Entry> kept;
  for (auto& e : entries) {
    auto it = roster.record_of.find(e.pin);
    const bool paid = it != roster.record_of.end() && salary_of(roster.records[it->second]) > 0.0;
    if (paid || e.unpaid_leave_days > 0) kept.push_back(std::move(e));
  }
  // PINs compare as texts, so "10" comes before "9".
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.pin < b.pin; });
  return kept;
}

// What tells a working day that counts as absent: a punch, a spill-over of an
// overnight shift or a leave on it excuses the day.
struct DaysAccounted {
  // These are references, so the four containers must outlive this object; in fetch_salary they
  // are locals of the same call.
  const std::vector<std::string>& work_days;
  const std::unordered_map<std::string, std::unordered_set<std::string>>& punched;
  const std::map<std::string, std::set<std::string>>& bleed;
  const std::unordered_set<std::string>& leave_pairs;
};

std::int64_t absent_days(const std::string& pin, const DaysAccounted& acc) {
  static const std::set<std::string> no_dates;
  auto pit = acc.punched.find(pin);
  auto bit = acc.bleed.find(pin);
  const std::set<std::string>& spill = bit == acc.bleed.end() ? no_dates : bit->second;
  std::int64_t absent = 0;
  for (const auto& d : acc.work_days) {
    if (pit != acc.punched.end() && pit->second.count(d)) continue;
    if (spill.count(d)) continue;
    // Unpaid leave excuses the day as well. Its cost is already charged through
    // `unpaid_leave_days`, and counting it as absence would deduct the same day twice.
    if (acc.leave_pairs.count(pin + '\x1f' + d)) continue;
    ++absent;
  }
  return absent;
}

// One employee's money: the additions, the deductions and what is paid out.
struct Pay {
  double overtime_pay, holiday_work_pay, gross;
  double late_ded, missed_ded, unpaid_ded, absent_ded, deductions;
  double pay;
};

// With a salary of 3000, a divisor of 30 and an 8-hour shift, a day is worth 100 and an hour 12.5.
// Then 120 overtime minutes at 1.5 add 37.5, one worked holiday at rate 2.0 adds 100 and two late
// days at 0.25 take off 50. Gross is 3137.5 and the pay 3087.5.
Pay pay_of(const Entry& e, const Json& u, bool exempt, std::int64_t absent, const PayTerms& terms) {
  const double dpm = static_cast<double>(terms.days_per_month);
  const double ms = e.monthly_salary;
  // pay_terms keeps the divisor at 1 or more on each of its paths, so this does not divide by
  // zero.
  const double daily = ms / dpm;
  const double hourly = daily / _shift_hours(u);
  Pay p;
  p.overtime_pay = round2(((static_cast<double>(e.overtime_min) / 60.0) * hourly) * terms.ot_frac);
  p.holiday_work_pay = round2((static_cast<double>(e.holiday_work_days) * daily) * (terms.holiday_rate - 1.0));
  p.gross = round2((ms + p.overtime_pay) + p.holiday_work_pay);
  p.late_ded = exempt ? 0.0 : round2((static_cast<double>(e.late_days) * terms.late_frac) * daily);
  p.missed_ded = exempt ? 0.0 : round2((static_cast<double>(e.missed_out_days) * terms.missed_frac) * daily);
  // Exemption covers lateness and missed punch-outs; unpaid leave and absence are deducted from
  // exempt employees too.
  p.unpaid_ded = round2(static_cast<double>(e.unpaid_leave_days) * daily);
  p.absent_ded = round2(static_cast<double>(absent) * daily);
  // Sums the rounded parts, so the total agrees with the deduction columns shown in the row.
  p.deductions = round2(((p.late_ded + p.missed_ded) + p.unpaid_ded) + p.absent_ded);
  // Floating-point sums depend on their order, so regrouping these terms could shift a cent after
  // rounding.
  const double net = ((ms - p.deductions) + p.overtime_pay) + p.holiday_work_pay;
  // Pay stops at 0 when the deductions exceed everything earned. `gross` and `deductions` keep
  // their full values, so their difference can then be below the pay.
  p.pay = round2(std::max(net, 0.0));
  return p;
}

Json salary_row(const Entry& e, bool exempt, std::int64_t absent, const Pay& p) {
  Json j = Json::object();
  j["pin"] = e.pin;
  j["name"] = e.name;
  j["department"] = e.department;
  j["monthly_salary"] = e.monthly_salary;
  j["days"] = e.days;
  j["late_days"] = exempt ? 0 : e.late_days;
  j["missed_out_days"] = exempt ? 0 : e.missed_out_days;
  j["holiday_days"] = e.holiday_days;
  j["holiday_work_days"] = e.holiday_work_days;
  j["overtime_min"] = e.overtime_min;
  j["unpaid_leave_days"] = e.unpaid_leave_days;
  j["estimated_pay"] = p.pay;
  j["overtime_pay"] = p.overtime_pay;
  j["holiday_work_pay"] = p.holiday_work_pay;
  j["gross"] = p.gross;
  j["absent_days"] = absent;
  j["late_deduction"] = p.late_ded;
  j["missed_out_deduction"] = p.missed_ded;
  j["unpaid_leave_deduction"] = p.unpaid_ded;
  j["absent_deduction"] = p.absent_ded;
  j["deductions"] = p.deductions;
  j["net_pay"] = p.pay;
  return j;
}

}  // namespace

SalaryRows fetch_salary(storage::Connection& db, const std::string& from_d, const std::string& to_d,
                        const Pins& user_pins, const std::string& device_serial) {
  const PeriodPolicy policy = period_policy(db, to_d);
  const PayTerms terms = pay_terms(policy, from_d, to_d);
  // A failed read of the unpaid leave fails the rows.
  const UnpaidDays unpaid = unpaid_leave_counts(db, from_d, to_d);
  const auto ts = detail::timesheet(db, from_d, to_d, user_pins, device_serial);
  const Roster roster = read_roster(db);
  const std::vector<std::string> work_days = work_days_to_date(from_d, to_d, policy.holidays);
  const std::unordered_set<std::string> leaves = leave_pairs(db, from_d, to_d);

  std::unordered_map<std::string, std::unordered_set<std::string>> punched;
  // A timesheet row marks its date as attended even when the punch-out is missing; that case costs
  // the missed-punch fraction, not a full day of absence.
  for (const auto& r : ts) punched[r.pin].insert(r.date);
  const auto bleed = detail::overnight_bleed(ts);

  Entries entries;
  // Timesheet rows must be counted first: the next step adds an employee only if no entry exists
  // yet for the PIN.
  for (const auto& r : ts) count_timesheet_row(entries, r, roster, unpaid);
  add_employees_without_rows(entries, roster, user_pins, unpaid);
  const std::vector<Entry> kept = keep_payable(entries.list, roster);

  SalaryRows result;
  result.days_per_month = terms.days_per_month;
  result.working_days = terms.working_days;
  const DaysAccounted accounted{work_days, punched, bleed, leaves};
  for (const auto& e : kept) {
    const Json& u = roster.record(e.pin);
    const bool exempt = _is_exempt(u);
    const std::int64_t absent = absent_days(e.pin, accounted);
    result.rows.push_back(salary_row(e, exempt, absent, pay_of(e, u, exempt, absent, terms)));
  }
  return result;
}

// Each column is summed as integers until its first real value, so a column of integers gives an
// exact integer total. Without rows, every total is the integer 0.
Json ledger_totals(const ReportRows& rows) {
  static const char* const keys[] = {"monthly_salary",       "days",
                                     "overtime_pay",         "holiday_work_pay",
                                     "gross",                "late_deduction",
                                     "missed_out_deduction", "unpaid_leave_deduction",
                                     "absent_deduction",     "deductions",
                                     "net_pay"};
  Json out = Json::object();
  for (const char* k : keys) {
    std::int64_t isum = 0;
    double dsum = 0.0;
    bool real = false;
    for (const auto& r : rows) {
      auto it = r.find(k);
      if (it == r.end()) throw ReportDataError(std::string("ledger row without ") + k);
      const Json& v = *it;
      if (!v.is_number()) throw ReportDataError(std::string("ledger value ") + k + " is not a number: " + v.dump());
      if (!real && v.is_number_integer()) {
        if (__builtin_add_overflow(isum, v.get<std::int64_t>(), &isum))
          throw ReportDataError(std::string("ledger total ") + k + " is out of range");
      } else {
        // The first real value carries the integer sum over, and later integers are then added as
        // reals: 1000, 1000.5 and 200 give 1000, 2000.5 and 2200.5.
        if (!real) {
          dsum = static_cast<double>(isum);
          real = true;
        }
        dsum += v.get<double>();
      }
    }
    if (!real)
      out[k] = isum;
    else
      out[k] = std::string_view(k) == "days" ? dsum : round2(dsum);
  }
  return out;
}

}  // namespace talvo::app::service::reports
