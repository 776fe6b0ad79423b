// Today's figures for the dashboard, and the tag of a punch against its employee's shift.
#pragma once

#include "app/service/attendance/common.hpp"
#include "app/service/reports/late.hpp"
#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace talvo::app::service::attendance {

// The tag of one punch against the employee's own shift times, or none:
// "early-in", "late-in", "late-out", "during-shift-out", "early-out".
// `punch_type` "1" is a punch-out, anything else (none included) a punch-in.
std::optional<std::string> _punch_tag(const std::optional<std::string>& ts, const std::optional<std::string>& punch_type,
                                      const std::optional<std::string>& shift_start,
                                      const std::optional<std::string>& shift_end, long long grace_min,
                                      long long early_grace_min);

// The minutes a punch-in may come after the shift start before it is late, and a punch-out
// before the shift end before it is "during-shift-out": those of the rule in force on `date`
// (YYYY-MM-DD), as the reports read them. When that rule does not read (a settings value that
// is no number), the two grace settings themselves, 15 each when absent or no whole number.
using Graces = reports::Graces;
// `days`, when given, answers the days one after another, reading the settings once.
Graces read_graces(storage::Connection& conn, const std::string& date, reports::DayGraces* days = nullptr);

// Today's figures, over the employees of `scope` (every employee when none).
struct TodayStats {
  long long punched = 0;  // employees with a punch today
  long long punches = 0;
  long long users = 0;
  long long late = 0;  // today's late punch-ins
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();  // every terminal, masked
  long long offline = 0;                                             // terminals not online
};

// Today's figures for the PINs of `scope`: all zero, with no terminal, for an empty scope.
// Reads stop with the DbError of a stopped statement once `gone` answers true.
TodayStats today_stats(const std::optional<std::vector<std::string>>& scope, Gone gone);

}  // namespace talvo::app::service::attendance
