// The attendance card as CSV (one record per employee and day) and as a
// visual card workbook.
#pragma once

#include "app/service/reports/common.hpp"

#include <string>

namespace talvo::app::service::reports {

// For each card and each of its days, one row of the CARD_FLAT_COLS keys.
ReportRows _flatten_cards(const ReportRows& cards);

std::string to_card_csv(const ReportRows& cards);

// Sheet "Attendance Card": the legend row, then per card a name line, the
// days in blocks of ten (seven labelled rows each), the salary line when the
// card has one, and blank rows between.
std::string to_card_xlsx(const ReportRows& cards);

// A whole amount with group commas: the value rounded to a whole number,
// exact halves to the even neighbour (2500.5 → "2,500", 2501.5 → "2,502").
std::string whole_amount(const Json& v);

}  // namespace talvo::app::service::reports
