// The report vocabulary: module tables the report data and the document
// writers read by name. Built at compile time, never changed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace talvo::app::service::reports {

// Terminal privilege number to its label in the employee listing.
inline constexpr std::array<std::pair<std::int64_t, std::string_view>, 4> PRIV = {{
    {0, "User"}, {1, "Admin"}, {2, "Admin"}, {14, "Super Admin"}}};

// The label of a privilege number, none when the number has no entry.
constexpr std::optional<std::string_view> priv_label(std::int64_t privilege) {
  for (const auto& [n, label] : PRIV)
    if (n == privilege) return label;
  return std::nullopt;
}

// Weekday names, Monday first.
inline constexpr std::array<std::string_view, 7> WEEKDAYS = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// One day code of the attendance card with its label, fill and text colour.
struct CardState {
  std::string_view code;
  std::string_view label;
  std::string_view fill;
  std::string_view text;
};

// The day codes in legend order.
inline constexpr std::array<CardState, 11> CARD_STATES = {{
    {"P", "Present", "#dcfce7", "#166534"},
    {"L", "Late arrival", "#fef3c7", "#92400e"},
    {"E", "Early leave", "#ffedd5", "#9a3412"},
    {"O", "Overtime", "#dbeafe", "#1e40af"},
    {"M", "Missing punch-out", "#fee2e2", "#991b1b"},
    {"A", "Absent", "#fecaca", "#7f1d1d"},
    {"LV", "Approved leave", "#ede9fe", "#5b21b6"},
    {"UL", "Unpaid leave", "#fae8ff", "#86198f"},
    {"H", "Holiday / week-off", "#e2e8f0", "#475569"},
    {"N", "Night shift cont.", "#e0f2fe", "#0369a1"},
    {"-", "No data / future", "#ffffff", "#94a3b8"},
}};

// The entry of a day code, null for a code that has none.
constexpr const CardState* card_state(std::string_view code) {
  for (const auto& s : CARD_STATES)
    if (s.code == code) return &s;
  return nullptr;
}

}  // namespace talvo::app::service::reports
