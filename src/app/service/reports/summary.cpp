/*
 * Condenses the timesheet into one row of totals per employee. Unpaid leave is counted first by
 * its own query, then the timesheet rows are added up by PIN in a single pass and turned into
 * JSON. Because the employees come from the timesheet, someone with leave but no shift in the
 * period gets no row.
 */
#include "app/service/reports/summary.hpp"

#include "app/service/reports/numbers.hpp"
#include "app/service/reports/timesheet.hpp"
#include "app/storage/db.hpp"

#include <unordered_map>

namespace talvo::app::service::reports {

std::map<std::string, std::int64_t> unpaid_leave_counts(storage::Connection& db, const std::string& from_d,
                                                         const std::string& to_d) {
  std::map<std::string, std::int64_t> out;
  // Leave booked on a linked user record counts for the record that linked_to points at; without a
  // link the leave row's own PIN stands. Both ends of the period are included.
  auto st = db.prepare(
      "SELECT COALESCE(p.pin, l.pin) AS pin, COUNT(*) AS n FROM leave l "
      "LEFT JOIN user u ON u.pin = l.pin LEFT JOIN user p ON p.id = u.linked_to "
      "WHERE l.date BETWEEN ? AND ? AND lower(l.type) LIKE '%unpaid%' "
      "GROUP BY COALESCE(p.pin, l.pin)");
  st.bind_all({from_d, to_d});
  while (st.step()) {
    auto row = st.row();
    out[row[0].as_text()] = row[1].as_int();
  }
  return out;
}

ReportRows fetch_attendance_summary(storage::Connection& db, const std::string& from_d,
                                    const std::string& to_d, const Pins& user_pins,
                                    const std::string& device_serial) {
  const auto unpaid = unpaid_leave_counts(db, from_d, to_d);
  const auto ts = detail::timesheet(db, from_d, to_d, user_pins, device_serial);

  struct Acc {
    std::string pin, name, department;
    std::int64_t present = 0, missing_out = 0, late = 0, leave_days = 0, overtime_min = 0;
    double hours = 0.0;
  };
  std::vector<Acc> accs;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& r : ts) {
    // The map holds positions, not references, because accs may move its elements as it grows. A
    // new PIN gets the position its entry is about to take.
    auto [it, fresh] = index.emplace(r.pin, accs.size());
    if (fresh) {
      Acc a;
      a.pin = r.pin;
      a.name = r.name;
      a.department = r.department;
      auto u = unpaid.find(r.pin);
      a.leave_days = u == unpaid.end() ? 0 : u->second;
      accs.push_back(std::move(a));
    }
    Acc& a = accs[it->second];
    // Counts shifts, not days: two shifts on one date add two. A shift without a punch-out counts
    // here and in missing_out.
    ++a.present;
    if (r.missing_punchout) ++a.missing_out;
    if (r.late) ++a.late;
    a.hours += r.hours;
    // The sum is checked because signed overflow is undefined in C++; the builtin reports it
    // instead.
    if (__builtin_add_overflow(a.overtime_min, r.overtime_min, &a.overtime_min))
      throw ReportDataError("overtime minutes of employee " + a.pin + " are out of range");
  }

  ReportRows out;
  for (const auto& a : accs) {
    Json j = Json::object();
    j["pin"] = a.pin;
    j["name"] = a.name;
    j["department"] = a.department;
    j["present"] = a.present;
    j["missing_out"] = a.missing_out;
    j["late"] = a.late;
    j["leave_days"] = a.leave_days;
    j["hours"] = round2(a.hours);  // a sum of rounded hours, rounded again so 0.1 + 0.2 stays 0.3
    j["overtime_min"] = a.overtime_min;
    // With 18 shifts, 2 of them without a punch-out, and 1 leave day the divisor is 21, and 1800 /
    // 21 gives 85.71 before rounding.
    const double divisor = static_cast<double>(a.present + a.missing_out + a.leave_days);
    j["attendance_pct"] = divisor == 0.0 ? 0.0 : round1(static_cast<double>(a.present) * 100.0 / divisor);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace talvo::app::service::reports
