// Attendance rules (dated versions of the attendance and pay policy) and the shift catalogue.
#pragma once

#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::app::service::policy {

// One rule as a save writes it; the member defaults are those of a save.
struct RuleFields {
  std::string name = "Standard Policy";
  std::string effective_from = "1970-01-01";
  std::string effective_until = "9999-12-31";
  std::int64_t grace_late_min = 15;
  std::int64_t grace_early_min = 0;
  double late_fraction = 0.25;
  double missed_out_fraction = 0.5;
  double overtime_fraction = 1.5;
  double holiday_rate = 2.0;
  std::int64_t days_per_month = 30;
  std::int64_t overtime_min_threshold = 30;
};

// The fields of a save body, each from the body or its default when the key is absent.
// Texts are trimmed; whole numbers lose their fraction. A value that does not convert
// throws base::ConversionError.
RuleFields rule_fields(const nlohmann::json& body);

// Every rule row, newest validity start first (then higher id first).
nlohmann::ordered_json list_rules(storage::Connection& conn);

// Inserts the rule, or with `id` replaces every field of that row. False (and nothing
// written) when `id` names no row. Commits.
bool save_rule(storage::Connection& conn, const RuleFields& rule, std::optional<std::int64_t> id);

// Deletes the row if there is one. Commits.
void delete_rule(storage::Connection& conn, std::int64_t id);

// ---- shifts ---------------------------------------------------------------------------

// The fields an update may change, in the order they are written.
inline constexpr std::array<std::string_view, 6> SHIFT_EDITABLE = {"name", "start", "end", "break_min", "color",
                                                                   "is_default"};

struct ShiftFields {
  std::string name;
  std::string start = "09:00";
  std::string end = "18:00";
  std::int64_t break_min = 60;
  std::string color = "indigo";
  std::int64_t is_default = 0;
};

// The fields of a create body (defaults for absent keys, texts trimmed). A number field that
// does not convert throws base::ConversionError.
ShiftFields shift_fields(const nlohmann::json& body);

// Every shift row, the default first, then by name (byte order).
nlohmann::ordered_json list_shifts(storage::Connection& conn);

// Inserts the shift; a non-zero `is_default` first takes the flag off every other row, in the
// same transaction. Commits.
void create_shift(storage::Connection& conn, const ShiftFields& shift);

// A member of an update body that a shift cannot take; what() names the member.
class ShiftValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Checks the members of `body` that an update takes (SHIFT_EDITABLE): `name` a text that is not
// blank, `start` and `end` texts, `color` a text or null, `break_min` and `is_default` numbers or
// texts holding a whole number. Returns the change set in SHIFT_EDITABLE order, the numbers
// converted and every text as sent. Throws ShiftValueError.
nlohmann::ordered_json shift_changes(const nlohmann::json& body);

// Applies a change set to the shift; a non-zero `is_default` first takes the flag off every
// row in the same transaction. False (nothing written) when there is no such shift. Commits.
bool update_shift(storage::Connection& conn, std::int64_t id, const nlohmann::ordered_json& changes);

// Deletes the row if there is one. Commits.
void delete_shift(storage::Connection& conn, std::int64_t id);

}  // namespace talvo::app::service::policy
