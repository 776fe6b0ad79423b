// What "late" means, for the reports, the punch log and today's figures alike.
#pragma once

#include "app/service/reports/common.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace talvo::app::storage {
class Connection;
}

namespace talvo::app::service::reports {

// The grace minutes of an attendance rule: how long after the shift start a
// punch-in is still on time, and how long before the shift end a punch-out
// is an early one rather than one during the shift.
struct Graces {
  std::int64_t late = 15;
  std::int64_t early = 15;
};

// The graces of an EffectiveRule (`grace_late_min`, `grace_early_min`; 15 for
// a missing key; a value that is no whole number throws ReportDataError).
Graces graces_of(const Json& rule);

// The graces of the rule in force on `date` (YYYY-MM-DD): a stored rule
// covering the day, else the settings.
Graces graces_on(storage::Connection& db, std::string_view date);

// graces_on() for many days in a row: the settings, which answer every day no stored rule
// covers, are read once.
class DayGraces {
 public:
  explicit DayGraces(storage::Connection& db) : db_(db) {}
  Graces on(std::string_view date);

 private:
  storage::Connection& db_;
  std::optional<Graces> settings_;
};

// Whether a punch-in at `in_min` minutes past midnight is late for a shift
// starting at `start_min`: more than `late_grace` minutes after the start.
bool is_late(std::int64_t in_min, std::int64_t start_min, std::int64_t late_grace);

}  // namespace talvo::app::service::reports
