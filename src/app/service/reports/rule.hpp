// The attendance and pay rule in force on a date.
#pragma once

#include "app/service/reports/common.hpp"
#include "app/storage/settings.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace talvo::app::service::reports {

// The EffectiveRule in force on `date_str` (YYYY-MM-DD).
//
// A stored `attendance_rule` row covering the date (effective_from <= date <=
// effective_until, as texts; the latest effective_from wins, then the higher
// id) comes back with every column as stored plus `rule_hash`. With an empty
// date, no covering row or no `attendance_rule` table the settings answer:
// id 0, name "Global Settings" and the rule keys, eleven members in all. Any
// other database error fails the call; so does a settings value that does not
// read as its number (ReportDataError naming the key). The settings rule's
// `days_per_month` is `salary_days_per_month` read as a whole number, or null
// when it is not one ("auto", "current_month", ...).
Json get_effective_rule(storage::Connection& db, std::string_view date_str = "");
// The stored rule covering the day (YYYY-MM-DD) as its row, without the fingerprint; none when
// no stored rule covers it (or `date_str` is empty), where get_effective_rule() takes the settings.
std::optional<Json> stored_rule_on(storage::Connection& db, std::string_view date_str);

// What the computation of a period reads first: every setting, the holiday set and the
// rule in force on the period's last day.
struct PeriodPolicy {
  storage::Settings settings;
  std::set<std::string> holidays;
  Json rule;
};
PeriodPolicy period_policy(storage::Connection& db, const std::string& to_d);

// The fingerprint of a hash text: the first 16 lower-case hex digits of its SHA-256.
std::string rule_fingerprint(std::string_view hash_text);

// The text form of a stored value in a hash text: integers in digits, reals
// in their shortest round-trip form (2.0, 0.25), texts as they stand, null as None.
std::string hash_text_of(const Json& v);

}  // namespace talvo::app::service::reports
