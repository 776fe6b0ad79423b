// The document vocabulary: report kinds and formats, the refusal texts of empty
// reports, the column order of every kind, header labels, header bands, column
// groups, alignment, PDF column weights and PDF templates. Built at compile
// time and never changed, so every thread reads them without a lock.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace talvo::app::service::reports {

using Cols = std::span<const std::string_view>;

// ---- kinds and formats ------------------------------------------------------

inline constexpr std::array<std::string_view, 8> TYPES = {
    "attendance", "timesheet", "attendance_summary", "salary",
    "salary_ledger", "users", "devices", "attendance_card"};
inline constexpr std::array<std::string_view, 3> FORMATS = {"csv", "xlsx", "pdf"};

bool is_report_kind(std::string_view kind);
bool is_report_format(std::string_view fmt);

// The refusal text of a report without rows; none for the two listings.
std::optional<std::string_view> empty_range_msg(std::string_view kind);
// The text for a kind without an entry of its own.
inline constexpr std::string_view NO_DATA_MSG = "no data for the selected range";

// ---- columns ----------------------------------------------------------------

// The flat attendance-card export: one row per employee and day.
inline constexpr std::array<std::string_view, 13> CARD_FLAT_COLS = {
    "pin", "name", "department", "date", "weekday", "shift", "in",
    "out", "hours", "late_min", "early_min", "overtime_min", "status"};

// The columns of a kind's documents in order; throws std::out_of_range for a
// kind without an entry.
Cols order_of(std::string_view kind);
bool has_order(std::string_view kind);

// The header label of a column key; none when the key has no entry.
std::optional<std::string_view> col_label(std::string_view key);

// One coloured header band over the columns first..last (positions in the
// kind's column order, both inclusive).
struct Band {
  int first;
  int last;
  std::string_view text;
  std::string_view colour;  // "#" and six hex digits
};
// The bands of a kind, in drawing order; empty for a kind without bands.
std::span<const Band> section_config(std::string_view kind);

bool is_money_col(std::string_view key);        // eleven amount columns
bool is_count_col(std::string_view key);        // ten whole-number columns
bool is_sheet_count_col(std::string_view key);  // the seven of the workbook
bool is_flag_col(std::string_view key);         // late, early, half_day, holiday, missing_punchout
bool is_right_aligned(std::string_view key);

// Relative width (nominal millimetres) of a column in a kind's table PDF;
// none when the kind or the key has no entry.
std::optional<double> col_weight(std::string_view kind, std::string_view key);

// The PDF template of a kind: 'A' (modern) or 'C' (minimal, the default).
char template_kind(std::string_view kind);

}  // namespace talvo::app::service::reports
