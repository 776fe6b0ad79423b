/*
 * Finds the attendance and pay rule that governs a date and returns it as a JSON object carrying a
 * fingerprint of its terms. A stored row covering the date is tried first; without one, the object
 * is built from the settings under id 0. Both paths hash a colon-joined text, so the order and the
 * spelling of its parts decide the fingerprint. The policy of a period bundles that rule with the
 * settings and the holidays.
 */
#include "app/service/reports/rule.hpp"

#include "base/crypto.hpp"
#include "app/service/reports/access.hpp"
#include "app/service/reports/numbers.hpp"
#include "app/storage/db.hpp"
#include "app/storage/settings.hpp"

#include <optional>

namespace talvo::app::service::reports {

namespace {

// Tries the keys in order and passes over an absent or empty one. The first non-empty value
// decides: if it is not a whole number the call throws, even when a later key holds a good one.
// The fallback is dereferenced unchecked, so it must read as a whole number.
std::int64_t whole_setting(const storage::Settings& s, std::initializer_list<const char*> keys,
                           const char* fallback) {
  for (const char* k : keys) {
    auto it = s.find(k);
    if (it != s.end() && !it->second.empty()) {
      auto v = read_whole(it->second);
      if (!v) throw ReportDataError("setting " + std::string(k) + " is not a whole number: '" + it->second + "'");
      return *v;
    }
  }
  return *read_whole(fallback);
}

// Unlike whole_setting, this hands a present but empty value to read_decimal; the fallback stands
// in for an absent key only.
double decimal_setting(const storage::Settings& s, const char* key, const char* fallback) {
  auto it = s.find(key);
  if (it == s.end()) return *read_decimal(fallback);
  auto v = read_decimal(it->second);
  if (!v) throw ReportDataError("setting " + std::string(key) + " is not a number: '" + it->second + "'");
  return *v;
}

std::string raw_or(const storage::Settings& s, const char* key, const char* fallback) {
  auto it = s.find(key);
  return it == s.end() ? std::string(fallback) : it->second;
}

Json settings_rule(storage::Connection& db) {
  const auto s = storage::get_settings(db);
  Json r = Json::object();
  r["id"] = 0;
  r["name"] = "Global Settings";
  r["grace_late_min"] = whole_setting(s, {"salary_grace_min", "attendance_grace_minutes"}, "15");
  r["grace_early_min"] = whole_setting(s, {"salary_early_grace_min", "attendance_early_grace_minutes"}, "15");
  r["late_fraction"] = decimal_setting(s, "salary_late_fraction", "0.25");
  r["missed_out_fraction"] = decimal_setting(s, "salary_missed_punchout_fraction", "0.5");
  r["overtime_fraction"] = decimal_setting(s, "salary_overtime_fraction", "1.5");
  r["holiday_rate"] = decimal_setting(s, "holiday_work_rate", "2.0");
  {
    auto dpm = read_whole(raw_or(s, "salary_days_per_month", "30"));
    r["days_per_month"] = dpm ? Json(*dpm) : Json(nullptr);
  }
  r["overtime_min_threshold"] =
      whole_setting(s, {"salary_overtime_after_min", "overtime_minimum_minutes"}, "0");
  // The settings enter as their stored texts, not as parsed numbers, so "1.5" and "1.50" give
  // different fingerprints. With none of the three keys set the text is "settings:15:0.25:1.5".
  const std::string text = "settings:" + raw_or(s, "attendance_grace_minutes", "15") + ":" +
                           raw_or(s, "salary_late_fraction", "0.25") + ":" +
                           raw_or(s, "salary_overtime_fraction", "1.5");
  r["rule_hash"] = rule_fingerprint(text);
  return r;
}

// Recognised by the message text. The table name is part of the match, so an error about some
// other table is not taken for this one.
bool is_missing_table(const storage::DbError& e) {
  return std::string_view(e.what()).find("no such table: attendance_rule") != std::string_view::npos;
}

}  // namespace

std::string rule_fingerprint(std::string_view hash_text) { return base::sha256_hex(hash_text).substr(0, 16); }

// Fingerprints depend on this spelling: an integer 2 gives "2" but a real 2.0 gives "2.0", so a
// change here changes the rule_hash of the same stored rule.
std::string hash_text_of(const Json& v) {
  if (v.is_null()) return "None";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return repr_double(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

std::optional<Json> stored_rule_on(storage::Connection& db, std::string_view date_str) {
  if (date_str.empty()) return std::nullopt;
  std::optional<storage::Row> row;
  try {
    row = db.query_one(
        "SELECT * FROM attendance_rule WHERE effective_from <= ? AND effective_until >= ? "
        "ORDER BY effective_from DESC, id DESC LIMIT 1",
        {std::string(date_str), std::string(date_str)});
  } catch (const storage::DbError& e) {
    // A missing table leaves `row` empty and so reads as no stored rule; other database errors go
    // on to the caller.
    if (!is_missing_table(e)) throw;
  }
  if (!row) return std::nullopt;
  return row->to_json();
}

Json get_effective_rule(storage::Connection& db, std::string_view date_str) {
  if (auto stored = stored_rule_on(db, date_str)) {
    Json r = std::move(*stored);
    std::string text;
    bool first = true;
    // The order of this list is part of the fingerprint, and a column the row lacks adds "None".
    // With id 3 and grace_late_min 10 the text begins "3:10:". Members outside the list do not
    // affect the hash.
    for (const char* k : {"id", "grace_late_min", "late_fraction", "missed_out_fraction",
                          "overtime_fraction", "holiday_rate", "effective_from"}) {
      if (!first) text += ':';
      first = false;
      text += hash_text_of(r.contains(k) ? r[k] : Json(nullptr));
    }
    r["rule_hash"] = rule_fingerprint(text);
    return r;
  }
  return settings_rule(db);
}

// One rule serves the whole period: when rules change midway, the one covering `to_d` also applies
// to the days before the change.
PeriodPolicy period_policy(storage::Connection& db, const std::string& to_d) {
  PeriodPolicy p;
  p.settings = storage::get_settings(db);
  p.holidays = _holidays(db);
  p.rule = get_effective_rule(db, to_d);
  return p;
}

}  // namespace talvo::app::service::reports
