// Texts derived from a report request: the selection label and download-name
// stem, the stored filter text and the title-casing of kind and column names.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo::app::service::reports {

// "attendance_summary" → "Attendance_Summary": in every run of ASCII letters the
// first letter upper case and the others lower case; every other byte kept.
std::string title_case(std::string_view s);

// The file-name stem of a display text: characters other than letters and
// digits of any script, "_", " ", ".", "-", "'", "(" and ")" dropped; blanks
// trimmed; each ".." (from the left) made "_"; blanks made "_"; at most 40
// characters. Invalid UTF-8 bytes are repaired first (and then dropped).
std::string file_stem(std::string_view display);

// Whether a character may stand in a stem: a letter or digit of any script,
// "_", ".", "-", "'", "(" or ")" (blanks become "_").
bool is_stem_char(char32_t cp);

// Number of code points of a UTF-8 text (an invalid byte counts as one).
std::size_t code_points(std::string_view s);

// (selection label, download-name stem). `users_list` holds the employee
// records of the chosen employees in the order of `user_ids` (members `pin`
// and `name`); the three flags say whether employees, a department and a
// terminal were chosen.
std::pair<std::string, std::string> _user_selection_label(
    const std::vector<nlohmann::ordered_json>& users_list,
    const std::optional<std::vector<std::int64_t>>& user_ids, bool dept_given, bool device_given);

// The stored filter text: every member but `file_path`, in order, on one line
// with ", " and ": " separators, everything outside ASCII as \u escapes.
std::string filters_json(const nlohmann::ordered_json& filters);

}  // namespace talvo::app::service::reports
