/*
 * Resolves the grace minutes of a day and judges punch-ins by them. A stored rule covering the
 * date wins; without one, DayGraces reads the settings at the first need and keeps them for its
 * lifetime.
 */
#include "app/service/reports/late.hpp"

#include "app/service/reports/rule.hpp"
#include "app/service/reports/timesheet.hpp"

namespace talvo::app::service::reports {

Graces graces_of(const Json& rule) {
  return {detail::rule_whole(rule, "grace_late_min", 15), detail::rule_whole(rule, "grace_early_min", 15)};
}

Graces graces_on(storage::Connection& db, std::string_view date) { return DayGraces(db).on(date); }

Graces DayGraces::on(std::string_view date) {
  if (auto stored = stored_rule_on(db_, date)) return graces_of(*stored);
  if (!settings_) settings_ = graces_of(get_effective_rule(db_));
  return *settings_;
}

// For a start of 540 and a grace of 15, 555 is on time and 556 is late.
bool is_late(std::int64_t in_min, std::int64_t start_min, std::int64_t late_grace) {
  // Operator-typed minutes may be huge: compare without overflow.
  return static_cast<__int128>(in_min) > static_cast<__int128>(start_min) + late_grace;
}

}  // namespace talvo::app::service::reports
