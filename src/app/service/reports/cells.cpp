/*
 * Turns a JSON cell value into the one text the table writers print, and picks the header text of
 * a column. format_cell looks at booleans and empty values first, then at the column's money or
 * count group, and falls back to plain_text when no number can be read. Its result carries a flag
 * that is set only for string values passed through, so a writer can tell them from formatted
 * numbers. cell_of and _cells fetch raw values from a row, the first by reference and the second
 * as copies.
 */
#include "app/service/reports/cells.hpp"

#include "app/service/pdf/fonts.hpp"
#include "app/service/reports/numbers.hpp"
#include "app/service/reports/selection.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace talvo::app::service::reports {
namespace {

// One shared null, so that cell_of can return a reference for a missing key without leaving it
// dangling.
const Json& null_json() {
  static const Json n;  // never changed
  return n;
}

std::string plain_text(const Json& v) {
  if (v.is_string()) return pdf::repair_utf8(v.get_ref<const std::string&>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return repr_double(v.get<double>());
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump(-1, ' ', true, Json::error_handler_t::replace);
}

CellText verbatim(const Json& v) { return {plain_text(v), v.is_string()}; }

std::optional<double> as_double(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return read_decimal(v.get_ref<const std::string&>());
  return std::nullopt;
}

// The whole part of a number in plain digits (exact for every double).
std::string whole_text(double x) {
  const double t = std::trunc(x);
  // Also catches -0.4, which truncates to negative zero and would otherwise print as "-0".
  if (t == 0) return "0";
  // The largest double has 309 integer digits, so the sign and the terminator fit as well.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", t);
  return buf;
}

}  // namespace

std::string group_digits(std::string_view digits) {
  std::string sign;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    sign = digits[0] == '-' ? "-" : "";
    digits.remove_prefix(1);
  }
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A comma goes in where the digits still to come form whole groups: with seven digits that is
    // before positions 1 and 4, so "1234567" becomes "1,234,567".
    if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return sign + out;
}

std::string money_text(double x) {
  if (!std::isfinite(x)) return repr_double(x);
  const std::string fixed = fixed_text(x, 2);  // correctly rounded, ties to even
  const auto point = fixed.find('.');
  // The sign travels with the integer part: -1234.567 is fixed as "-1234.57", grouped to "-1,234"
  // and joined with ".57" again.
  return group_digits(std::string_view(fixed).substr(0, point)) + fixed.substr(point);
}

CellText format_cell(const Json& v, std::string_view col) {
  if (v.is_boolean()) return {v.get<bool>() ? "\u2713" : "", false};
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()))
    return {is_money_col(col) ? "0.00" : "", false};
  if (is_money_col(col)) {
    // A string that reads as a number is reformatted and loses the verbatim flag; one that does
    // not read falls through with the flag set.
    if (const auto d = as_double(v)) return {money_text(*d), false};
    return verbatim(v);
  }
  if (is_count_col(col)) {
    if (v.is_number_integer()) return {std::to_string(v.get<std::int64_t>()), false};
    if (v.is_number_unsigned()) return {std::to_string(v.get<std::uint64_t>()), false};
    if (v.is_number_float() && std::isfinite(v.get<double>())) return {whole_text(v.get<double>()), false};
    if (v.is_string())
      if (const auto w = read_whole(v.get_ref<const std::string&>())) return {std::to_string(*w), false};
    return verbatim(v);
  }
  return verbatim(v);
}

std::string _header_label(std::string_view col, std::string_view kind) {
  if (kind == "devices") {
    if (col == "name") return "Device Name";
    if (col == "serial") return "Device Serial";
    if (col == "status") return "Device Status";
  }
  if (const auto label = col_label(col)) return std::string(*label);
  std::string spaced(col);
  for (char& c : spaced)
    if (c == '_') c = ' ';
  return title_case(spaced);
}

const Json& cell_of(const Json& row, std::string_view col) {
  if (!row.is_object()) throw std::invalid_argument("a report row is not a map of column values");
  const auto it = row.find(col);
  return it == row.end() ? null_json() : *it;
}

std::vector<std::vector<Json>> _cells(const ReportRows& rows, Cols cols) {
  std::vector<std::vector<Json>> out;
  out.reserve(rows.size());
  for (const Json& row : rows) {
    if (!row.is_object()) throw std::invalid_argument("a report row is not a map of column values");
    auto& cells = out.emplace_back();
    cells.reserve(cols.size());
    for (std::string_view c : cols) {
      const auto it = row.find(c);
      cells.push_back(it == row.end() ? Json("") : *it);
    }
  }
  return out;
}

}  // namespace talvo::app::service::reports
