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
  if (a.year() == b.year() && a.month() == b.month()) {
    lo = Date{a.year() / a.month() / 1};
    hi = Date{a.year() / a.month() / chr::last};
  }
  std::int64_t n = 0;
  for (Date d = lo; d <= hi; d += chr::days{1})
    if (weekday_index(d) != 6 && !holidays.count(iso_text(d))) ++n;
  return std::max<std::int64_t>(1, n);
}

namespace {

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

struct Entry {
  std::string pin;
  Json name;
  std::string department;
  double monthly_salary = 0.0;
  std::int64_t days = 0, late_days = 0, missed_out_days = 0, holiday_days = 0, holiday_work_days = 0,
               overtime_min = 0, unpaid_leave_days = 0;
};

}  // namespace

SalaryRows fetch_salary(storage::Connection& db, const std::string& from_d, const std::string& to_d,
                        const Pins& user_pins, const std::string& device_serial) {
  // 1. Settings, holidays, the rule in force on the last day.
  const PeriodPolicy policy = period_policy(db, to_d);
  const auto& settings = policy.settings;
  const auto& holidays = policy.holidays;
  const Json& rule = policy.rule;

  // 2. Pay parameters.
  SalaryRows result;
  double missed_frac, late_frac, ot_frac, holiday_rate;
  if (detail::rule_whole(rule, "id", 0) != 0) {
    result.days_per_month = std::max<std::int64_t>(1, detail::rule_whole(rule, "days_per_month", 30));
    missed_frac = detail::rule_decimal(rule, "missed_out_fraction", 0.5);
    late_frac = detail::rule_decimal(rule, "late_fraction", 0.25);
    ot_frac = detail::rule_decimal(rule, "overtime_fraction", 1.5);
    holiday_rate = detail::rule_decimal(rule, "holiday_rate", 2.0);
  } else {
    auto it = settings.find("salary_days_per_month");
    const std::string text = it == settings.end() ? std::string() : it->second;
    std::optional<std::int64_t> fixed;
    if (!(text.empty() || text == "auto" || text == "current_month" || text == "0" || text == "26"))
      fixed = read_whole(text);
    if (fixed) {
      result.days_per_month = std::max<std::int64_t>(1, *fixed);
    } else {
      result.days_per_month = _month_work_days(from_d, to_d, holidays);
      result.working_days = true;
    }
    missed_frac = decimal_setting(settings, "salary_missed_punchout_fraction", "0.5");
    late_frac = decimal_setting(settings, "salary_late_fraction", "0.25");
    ot_frac = decimal_setting(settings, "salary_overtime_fraction", "1.5");
    holiday_rate = decimal_setting(settings, "holiday_work_rate", "2.0");
  }
  const double dpm = static_cast<double>(result.days_per_month);

  // 3. Unpaid leave per canonical PIN; a failed read fails the rows.
  const auto unpaid = unpaid_leave_counts(db, from_d, to_d);

  // 4. Timesheet.
  const auto ts = detail::timesheet(db, from_d, to_d, user_pins, device_serial);

  // 5. Primary employee records by PIN, in list order.
  std::vector<Json> records;
  std::unordered_map<std::string, std::size_t> record_of;
  for (const auto& row : storage::get_users_all(db)) {
    Json u = row.to_json();
    if (!is_primary(u)) continue;
    record_of.emplace(record_text(u["pin"]), records.size());
    records.push_back(std::move(u));
  }
  static const Json empty_user = Json::object();
  auto record = [&](const std::string& pin) -> const Json& {
    auto it = record_of.find(pin);
    return it == record_of.end() ? empty_user : records[it->second];
  };

  // 6-7. Working days of the period up to today.
  const Date today_d = today();
  auto f = read_iso_date(from_d), t = read_iso_date(to_d);
  if (!f || !t) f = t = today_d;
  std::vector<std::string> work_days;
  for (Date d = *f; d <= *t; d += chr::days{1}) {
    if (d > today_d) break;
    std::string ds = iso_text(d);
    if (weekday_index(d) != 6 && !holidays.count(ds)) work_days.push_back(std::move(ds));
  }

  // 8. Leave pairs under the canonical PIN, whatever the type.
  std::unordered_set<std::string> leave_pairs;
  {
    auto st = db.prepare(
        "SELECT COALESCE(p.pin, l.pin) AS pin, l.date AS date FROM leave l "
        "LEFT JOIN user u ON u.pin = l.pin LEFT JOIN user p ON p.id = u.linked_to "
        "WHERE l.date BETWEEN ? AND ?");
    st.bind_all({from_d, to_d});
    while (st.step()) {
      auto row = st.row();
      leave_pairs.insert(row[0].as_text() + '\x1f' + (row[1].is_null() ? "" : row[1].as_text()));
    }
  }

  // 9. Punched and spill-over dates.
  std::unordered_map<std::string, std::unordered_set<std::string>> punched;
  for (const auto& r : ts) punched[r.pin].insert(r.date);
  const auto bleed = detail::overnight_bleed(ts);

  // 10. Entries from the timesheet.
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::size_t> entry_of;
  for (const auto& r : ts) {
    const Json& u = record(r.pin);
    auto [it, fresh] = entry_of.emplace(r.pin, entries.size());
    if (fresh) {
      Entry e;
      e.pin = r.pin;
      e.name = r.name;
      std::string dept = record_text(record_member(u, "dept_name"));
      e.department = dept.empty() ? r.department : dept;
      e.monthly_salary = salary_of(u);
      auto up = unpaid.find(r.pin);
      e.unpaid_leave_days = up == unpaid.end() ? 0 : up->second;
      entries.push_back(std::move(e));
    }
    Entry& e = entries[it->second];
    ++e.days;
    if (!_is_exempt(u)) {
      e.late_days += r.late ? 1 : 0;
      e.missed_out_days += r.missing_punchout ? 1 : 0;
    }
    e.holiday_days += r.holiday ? 1 : 0;
    e.holiday_work_days += (r.holiday && !r.missing_punchout) ? 1 : 0;
    if (__builtin_add_overflow(e.overtime_min, r.overtime_min, &e.overtime_min))
      throw ReportDataError("overtime minutes of employee " + e.pin + " are out of range");
  }

  // 11. Employees without timesheet rows.
  const std::unordered_set<std::string> selected(user_pins.begin(), user_pins.end());
  for (const auto& u : records) {
    const std::string pin = record_text(record_member(u, "pin"));
    if (!selected.empty() && !selected.count(pin)) continue;
    if (entry_of.count(pin)) continue;
    auto up = unpaid.find(pin);
    const std::int64_t unpaid_days = up == unpaid.end() ? 0 : up->second;
    const double ms = salary_of(u);
    if (!(ms > 0.0) && unpaid_days == 0) continue;
    Entry e;
    e.pin = pin;
    e.name = record_member(u, "name");
    e.department = record_text(record_member(u, "dept_name"));
    e.monthly_salary = ms;
    e.unpaid_leave_days = unpaid_days;
    entry_of.emplace(pin, entries.size());
    entries.push_back(std::move(e));
  }

  // 12. Keep those with a salary on record or unpaid leave.
  std::vector<Entry> kept;
  for (auto& e : entries) {
    auto it = record_of.find(e.pin);
    const bool paid = it != record_of.end() && salary_of(records[it->second]) > 0.0;
    if (paid || e.unpaid_leave_days > 0) kept.push_back(std::move(e));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.pin < b.pin; });

  // 13. Money.
  static const std::set<std::string> no_dates;
  for (const auto& e : kept) {
    const Json& u = record(e.pin);
    const bool exempt = _is_exempt(u);
    const double ms = e.monthly_salary;
    const double daily = ms / dpm;
    const double hourly = daily / _shift_hours(u);
    const double overtime_pay = round2(((static_cast<double>(e.overtime_min) / 60.0) * hourly) * ot_frac);
    const double holiday_work_pay = round2((static_cast<double>(e.holiday_work_days) * daily) * (holiday_rate - 1.0));
    const double gross = round2((ms + overtime_pay) + holiday_work_pay);

    auto pit = punched.find(e.pin);
    auto bit = bleed.find(e.pin);
    const std::set<std::string>& spill = bit == bleed.end() ? no_dates : bit->second;
    std::int64_t absent = 0;
    for (const auto& d : work_days) {
      if (pit != punched.end() && pit->second.count(d)) continue;
      if (spill.count(d)) continue;
      if (leave_pairs.count(e.pin + '\x1f' + d)) continue;
      ++absent;
    }
    const double late_ded = exempt ? 0.0 : round2((static_cast<double>(e.late_days) * late_frac) * daily);
    const double missed_ded = exempt ? 0.0 : round2((static_cast<double>(e.missed_out_days) * missed_frac) * daily);
    const double unpaid_ded = round2(static_cast<double>(e.unpaid_leave_days) * daily);
    const double absent_ded = round2(static_cast<double>(absent) * daily);
    const double deductions = round2(((late_ded + missed_ded) + unpaid_ded) + absent_ded);
    const double net = ((ms - deductions) + overtime_pay) + holiday_work_pay;
    const double pay = round2(std::max(net, 0.0));

    Json j = Json::object();
    j["pin"] = e.pin;
    j["name"] = e.name;
    j["department"] = e.department;
    j["monthly_salary"] = ms;
    j["days"] = e.days;
    j["late_days"] = exempt ? 0 : e.late_days;
    j["missed_out_days"] = exempt ? 0 : e.missed_out_days;
    j["holiday_days"] = e.holiday_days;
    j["holiday_work_days"] = e.holiday_work_days;
    j["overtime_min"] = e.overtime_min;
    j["unpaid_leave_days"] = e.unpaid_leave_days;
    j["estimated_pay"] = pay;
    j["overtime_pay"] = overtime_pay;
    j["holiday_work_pay"] = holiday_work_pay;
    j["gross"] = gross;
    j["absent_days"] = absent;
    j["late_deduction"] = late_ded;
    j["missed_out_deduction"] = missed_ded;
    j["unpaid_leave_deduction"] = unpaid_ded;
    j["absent_deduction"] = absent_ded;
    j["deductions"] = deductions;
    j["net_pay"] = pay;
    result.rows.push_back(std::move(j));
  }
  return result;
}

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
