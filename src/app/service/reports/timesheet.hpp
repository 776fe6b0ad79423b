// Timesheet rows: one employee's punches cut into shifts and judged against
// the employee's shift times and the rule in force on the period's last day.
#pragma once

#include "app/service/reports/common.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace talvo::app::storage {
class Connection;
}

namespace talvo::app::service::reports {

// One TimesheetRow per shift dated inside the period, sorted by (date, pin):
// pin, name, department, date, in, out, office_hours, break_hours, hours, n,
// holiday, late, late_min, early, early_min, half_day, overtime_min,
// missing_punchout.
ReportRows fetch_timesheet(storage::Connection& db, const std::string& from_d, const std::string& to_d,
                           const Pins& user_pins = {}, const std::string& device_serial = "");

// PIN to the dates into which one of its shifts ran past midnight: rows with
// `in` and `out` whose `out` falls on exactly the day after `date`.
std::map<std::string, std::set<std::string>> _overnight_bleed(const ReportRows& ts);

namespace detail {

struct TimesheetRow {
  std::string pin;
  std::string name;
  std::string department;
  std::string date;
  std::string in;
  std::string out;
  double office_hours = 0.0;
  double break_hours = 0.0;
  double hours = 0.0;
  std::int64_t n = 0;
  bool holiday = false;
  bool late = false;
  std::int64_t late_min = 0;
  bool early = false;
  std::int64_t early_min = 0;
  bool half_day = false;
  std::int64_t overtime_min = 0;
  bool missing_punchout = false;
};

std::vector<TimesheetRow> timesheet(storage::Connection& db, const std::string& from_d,
                                    const std::string& to_d, const Pins& user_pins,
                                    const std::string& device_serial);
Json to_json(const TimesheetRow& r);
std::map<std::string, std::set<std::string>> overnight_bleed(const std::vector<TimesheetRow>& ts);

// A rule member as a whole number (a real cut to its whole part, a text read
// as a whole number); `fallback` when the key is missing; null or anything
// else throws ReportDataError naming the key.
std::int64_t rule_whole(const Json& rule, const char* key, std::int64_t fallback);
// A rule member as a double, the same way.
double rule_decimal(const Json& rule, const char* key, double fallback);

}  // namespace detail

}  // namespace talvo::app::service::reports
