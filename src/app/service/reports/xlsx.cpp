/*
 * Renders report rows as an Excel workbook in one of two layouts, chosen by whether the kind has
 * section bands. The banded layout has a row of coloured bands, a header row and typed cells: each
 * column is classed once as a kind of figure, and that class decides both how a value is converted
 * and which number format shows it. The plain layout has one bold header row and writes every
 * value as text. Computed row and column indexes are checked against the sheet's limits before
 * use.
 */
#include "app/service/reports/xlsx.hpp"

#include "app/service/reports/cells.hpp"
#include "app/service/reports/numbers.hpp"
#include "app/service/reports/xlsx_book.hpp"

#include <cmath>
#include <limits>
#include <variant>
#include <vector>

namespace talvo::app::service::reports {
namespace {

constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr std::uint32_t kHeaderFill = 0x475569;
constexpr std::uint32_t kBorder = 0xCBD5E1;

// Indexes count from zero, so 16383 is the last of the 16384 columns a sheet can have. The check
// comes before the cast, which would otherwise wrap a larger value silently.
std::uint16_t col_index(std::size_t i) {
  if (i > 16383) throw XlsxError("workbook: too many columns");
  return static_cast<std::uint16_t>(i);
}
// The last of 1048576 rows. The header rows count too, so the banded layout has room for 1048574
// data rows and the plain one for 1048575.
std::uint32_t row_index(std::size_t i) {
  if (i > 1048575) throw XlsxError("workbook: too many rows for one sheet");
  return static_cast<std::uint32_t>(i);
}

// Absent, null, empty text, zero and false.
bool is_blank(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_number()) return v.get<std::int64_t>() == 0;
  // A list or an object is blank when it has no members.
  return v.empty();
}

using SheetValue = std::variant<double, std::string>;

// The columns whose cells hold numbers, by what the number is.
enum class Figure { none, money, count, hours, percent };

// The first match decides, so a column that is both money and count is treated as money. The kind
// matters only for "late", which is a total in the summary and a yes or no elsewhere.
Figure figure_of(std::string_view kind, std::string_view col) {
  if (is_money_col(col)) return Figure::money;
  if (is_count_col(col) || is_sheet_count_col(col)) return Figure::count;
  if (col == "present" || col == "missing_out" || col == "leave_days") return Figure::count;
  if (col == "late" && kind == "attendance_summary") return Figure::count;  // a number of late shifts there
  if (col == "office_hours" || col == "break_hours" || col == "hours") return Figure::hours;
  if (col == "attendance_pct") return Figure::percent;
  return Figure::none;
}

// The number format that shows a figure as the CSV writes it.
std::string figure_format(Figure f) {
  switch (f) {
    case Figure::money: return "#,##0.00";
    case Figure::count: return "0";
    case Figure::hours: return "0.00";
    case Figure::percent: return "0.0";
    case Figure::none: break;
  }
  return "";
}

// Blank values become 0 and true becomes 1, so the column can be summed. Text that reads as a
// number, such as "12.5", is stored as 12.5; anything else, infinities included, is kept as text
// rather than lost.
SheetValue decimal_value(const Json& v) {
  if (is_blank(v)) return 0.0;
  if (v.is_boolean()) return 1.0;
  if (v.is_number() && std::isfinite(v.get<double>())) return v.get<double>();
  if (v.is_string())
    if (const auto d = read_decimal(v.get_ref<const std::string&>()); d && std::isfinite(*d)) return *d;
  return _fmt_val(v, "");
}

// Works like decimal_value but cuts fractions towards zero: 7.9 becomes 7 and -7.9 becomes -7.
// Sheet numbers are doubles, so counts beyond 2^53 may lose their last digits.
SheetValue count_value(const Json& v) {
  if (is_blank(v)) return 0.0;
  if (v.is_boolean()) return 1.0;
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_float() && std::isfinite(v.get<double>())) return std::trunc(v.get<double>());
  if (v.is_string())
    if (const auto w = read_whole(v.get_ref<const std::string&>())) return static_cast<double>(*w);
  return _fmt_val(v, "");
}

SheetValue sheet_value(const Json& v, Figure f) {
  switch (f) {
    case Figure::money:
    case Figure::hours:
    case Figure::percent: return decimal_value(v);
    case Figure::count: return count_value(v);
    case Figure::none: break;
  }
  // Tested before the blank check and apart from numbers, so a flag shows a tick or an empty cell,
  // not 1 or 0.
  if (v.is_boolean()) return std::string(v.get<bool>() ? "\u2713" : "");
  // A number elsewhere (a verification code, say) stays a number, zero included.
  if (v.is_number() && std::isfinite(v.get<double>())) return v.get<double>();
  // Has to come after the number test, because is_blank also counts zero as blank and would empty
  // the cell.
  if (is_blank(v)) return std::string();
  return _fmt_val(v, "");  // the plain text of the value
}

CellStyle value_style(std::string_view col, Figure f) {
  CellStyle s;
  s.font_name = "Arial";
  s.font_size = 8.5;
  s.border = kBorder;
  s.valign = LXW_ALIGN_VERTICAL_CENTER;
  // Right alignment takes precedence when a column is also a flag column.
  if (is_right_aligned(col))
    s.align = LXW_ALIGN_RIGHT;
  else if (is_flag_col(col))
    s.align = LXW_ALIGN_CENTER;
  else
    s.align = LXW_ALIGN_LEFT;
  s.num_format = figure_format(f);
  return s;
}

std::string banded(const ReportRows& rows, Cols cols, std::string_view kind, std::span<const Band> bands) {
  XlsxBook book("report");
  for (const Band& b : bands) {
    CellStyle s;
    s.font_name = "Arial";
    s.font_size = 9;
    s.bold = true;
    s.font_color = kWhite;
    s.fill = hex_colour(b.colour);
    s.align = LXW_ALIGN_CENTER;
    s.valign = LXW_ALIGN_VERTICAL_CENTER;
    lxw_format* f = book.format(s);
    // The library refuses to merge a single cell, so a band over one column is written as an
    // ordinary cell. Both first and last belong to the band.
    if (b.first != b.last)
      book.merge(0, col_index(b.first), col_index(b.last), b.text, f);
    else
      book.text(0, col_index(b.first), b.text, f);
  }
  book.row_height(0, 24);

  CellStyle hs;
  hs.font_name = "Arial";
  hs.font_size = 8;
  hs.bold = true;
  hs.font_color = kWhite;
  hs.fill = kHeaderFill;
  hs.align = LXW_ALIGN_CENTER;
  hs.valign = LXW_ALIGN_VERTICAL_CENTER;
  hs.wrap = true;
  lxw_format* header = book.format(hs);
  for (std::size_t i = 0; i < cols.size(); ++i) book.text(1, col_index(i), _header_label(cols[i], kind), header);
  book.row_height(1, 22);

  std::vector<Figure> figures;
  std::vector<lxw_format*> styles;
  std::vector<lxw_format*> whole_styles;  // a whole number in a column of no figure
  figures.reserve(cols.size());
  styles.reserve(cols.size());
  whole_styles.reserve(cols.size());
  // Formats are made once per column and reused for all rows. In a column of no figure the second
  // format shows whole numbers as "0"; in the others both formats look the same.
  for (std::string_view c : cols) {
    figures.push_back(figure_of(kind, c));
    CellStyle st = value_style(c, figures.back());
    styles.push_back(book.format(st));
    if (figures.back() == Figure::none) st.num_format = figure_format(Figure::count);
    whole_styles.push_back(book.format(st));
  }

  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Rows 0 and 1 hold the bands and the headers.
    const std::uint32_t row = row_index(r + 2);
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const Json& raw = cell_of(rows[r], cols[i]);
      const SheetValue v = sheet_value(raw, figures[i]);
      // The style depends on the raw JSON value, since after conversion 15 and 15.0 are the same
      // double. A whole number read from text therefore gets the ordinary column style.
      if (const double* d = std::get_if<double>(&v))
        book.number(row, col_index(i), *d, raw.is_number_integer() || raw.is_number_unsigned() ? whole_styles[i] : styles[i]);
      else
        book.text(row, col_index(i), std::get<std::string>(v), styles[i]);
    }
  }
  return book.save();
}

// Numbers go in as formatted text too, so Excel does not treat these cells as figures to sum.
std::string plain(const ReportRows& rows, Cols cols, std::string_view kind) {
  XlsxBook book("report");
  CellStyle bold;
  bold.bold = true;
  lxw_format* header = book.format(bold);
  for (std::size_t i = 0; i < cols.size(); ++i) book.text(0, col_index(i), _header_label(cols[i], kind), header);
  const auto matrix = _cells(rows, cols);
  for (std::size_t r = 0; r < matrix.size(); ++r)
    for (std::size_t i = 0; i < cols.size(); ++i)
      book.text(row_index(r + 1), col_index(i), _fmt_val(matrix[r][i], cols[i]));
  return book.save();
}

}  // namespace

// An empty band list is what marks a kind as plain, so giving a kind its first band also switches
// its cells from text to typed values.
std::string to_xlsx(const ReportRows& rows, Cols cols, std::string_view kind) {
  const auto bands = section_config(kind);
  return bands.empty() ? plain(rows, cols, kind) : banded(rows, cols, kind, bands);
}

}  // namespace talvo::app::service::reports
