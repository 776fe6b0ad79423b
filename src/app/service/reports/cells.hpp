// The one text form of a table cell and of a column header, shared by the CSV,
// workbook and PDF writers.
#pragma once

#include "app/service/reports/columns.hpp"
#include "app/service/reports/common.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::service::reports {

// A cell's text and whether it is a text value printed as it stands (rather
// than a text made from a number, a flag or an empty value). Only such texts
// can carry something a spreadsheet would run as a formula.
struct CellText {
  std::string text;
  bool verbatim = false;
};

// The display text of value `v` in column `col`:
//   true "✓", false ""; null or "" → "0.00" in money columns, else "";
//   money columns: two decimals with group commas ("-1,234.57");
//   whole-number columns: cut toward zero, plain digits;
//   otherwise texts unchanged, whole numbers in decimal, decimals in their
//   shortest round-trip form with a point or exponent (8.0, 1e+16).
// A money or whole-number value that does not read as a number prints as it
// stands. Texts that are not valid UTF-8 come back repaired (U+FFFD).
CellText format_cell(const Json& v, std::string_view col);
inline std::string _fmt_val(const Json& v, std::string_view col) { return format_cell(v, col).text; }

// Two decimals with a comma between groups of three integer digits.
std::string money_text(double x);
// Plain digits with a comma between groups of three ("-2500" → "-2,500").
std::string group_digits(std::string_view digits);

// The header of a column: the three overrides of the terminal listing, the
// column's label, or the key with "_" made blanks and title-cased.
std::string _header_label(std::string_view col, std::string_view kind = "");

// For each row its raw values in column order; "" where a row lacks a key,
// an explicit null kept. Throws std::invalid_argument for a row that is not
// an object.
std::vector<std::vector<Json>> _cells(const ReportRows& rows, Cols cols);

// The value of a row for a column, null when the row lacks it.
const Json& cell_of(const Json& row, std::string_view col);

}  // namespace talvo::app::service::reports
