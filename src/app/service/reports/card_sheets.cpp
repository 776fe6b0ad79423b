/*
 * Writes finished attendance cards as a flat CSV and as a laid-out spreadsheet. The CSV path turns
 * each card day into one row and passes the rows to the common CSV writer. The spreadsheet path
 * moves a row cursor down one sheet: a legend, then for each card a heading, blocks of ten days
 * side by side and a salary line if there is one. Both take card and day fields through a strict
 * lookup, so a malformed card raises an exception instead of leaving a gap.
 */
#include "app/service/reports/card_sheets.hpp"

#include "app/service/pdf/fonts.hpp"
#include "app/service/reports/cells.hpp"
#include "app/service/reports/columns.hpp"
#include "app/service/reports/csv.hpp"
#include "app/service/reports/numbers.hpp"
#include "app/service/reports/vocab.hpp"
#include "app/service/reports/xlsx_book.hpp"

#include <array>
#include <cmath>
#include <stdexcept>

namespace talvo::app::service::reports {
namespace {

// Throws std::invalid_argument when `obj` is no map or lacks the key; `what` only words the
// message. The result refers into `obj`, which must outlive it.
const Json& field(const Json& obj, const char* key, const char* what) {
  if (!obj.is_object()) throw std::invalid_argument(std::string("an attendance ") + what + " is not a map");
  const auto it = obj.find(key);
  if (it == obj.end())
    throw std::invalid_argument(std::string("an attendance ") + what + " lacks the field " + key);
  return *it;
}

std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  return _fmt_val(v, "");
}

// A value as the card sheet shows it: numbers stay numbers, everything else text.
void put(XlsxBook& book, std::uint32_t row, std::uint16_t col, const Json& v, lxw_format* fmt) {
  // A number cell cannot hold NaN or infinity, so those are written as text.
  if (v.is_number() && !v.is_boolean() && std::isfinite(v.get<double>()))
    book.number(row, col, v.get<double>(), fmt);
  else
    book.text(row, col, text_of(v), fmt);
}

// Each entry must be a code card_state knows, because the legend loop uses the result without a
// test. "N" and "-" can appear on a card but have no legend entry.
constexpr std::array<std::string_view, 9> kLegendCodes = {"P", "L", "E", "O", "M", "A", "LV", "UL", "H"};

}  // namespace

ReportRows _flatten_cards(const ReportRows& cards) {
  ReportRows out;
  for (const Json& card : cards) {
    const Json& days = field(card, "days", "card");
    // A card with no days adds no rows, so its employee does not appear in the CSV.
    for (const Json& d : days) {
      Json row = Json::object();
      row["pin"] = field(card, "pin", "card");
      row["name"] = field(card, "name", "card");
      row["department"] = field(card, "department", "card");
      row["date"] = field(d, "iso", "card day");
      row["weekday"] = field(d, "weekday", "card day");
      row["shift"] = field(d, "shift", "card day");
      row["in"] = field(d, "in", "card day");
      row["out"] = field(d, "out", "card day");
      row["hours"] = field(d, "hours", "card day");
      row["late_min"] = field(d, "late_min", "card day");
      row["early_min"] = field(d, "early_min", "card day");
      row["overtime_min"] = field(d, "overtime_min", "card day");
      // The status column carries the readable label, not the day code.
      row["status"] = field(d, "label", "card day");
      out.push_back(std::move(row));
    }
  }
  return out;
}

std::string to_card_csv(const ReportRows& cards) {
  return to_csv(_flatten_cards(cards), CARD_FLAT_COLS, "attendance_card");
}

// Null and empty text count as 0, while a boolean or text that is no number throws. 12500.6 is
// rounded to 12501 before its digits are grouped.
std::string whole_amount(const Json& v) {
  double x = 0;
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) {
    x = 0;
  } else if (v.is_number() && !v.is_boolean()) {
    x = v.get<double>();
  } else if (v.is_string()) {
    const auto d = read_decimal(v.get_ref<const std::string&>());
    if (!d) throw std::invalid_argument("a card salary amount is not a number: " + text_of(v));
    x = *d;
  } else {
    throw std::invalid_argument("a card salary amount is not a number: " + text_of(v));
  }
  return group_digits(std::to_string(round_whole(x, "card salary amount")));
}

std::string to_card_xlsx(const ReportRows& cards) {
  XlsxBook book("Attendance Card");
  CellStyle label_style;
  label_style.bold = true;
  label_style.font_size = 9;
  CellStyle name_style;
  name_style.bold = true;
  name_style.font_size = 10;
  CellStyle centre_style;
  centre_style.align = LXW_ALIGN_CENTER;
  CellStyle salary_style = label_style;
  salary_style.align = LXW_ALIGN_CENTER;
  lxw_format* label = book.format(label_style);
  lxw_format* name_font = book.format(name_style);
  lxw_format* centre = book.format(centre_style);
  lxw_format* salary_font = book.format(salary_style);
  auto status_format = [&](std::string_view code) {
    const CardState* st = card_state(code);
    // A code without a state of its own takes the fill of "-", which must therefore exist.
    if (st == nullptr) st = card_state("-");
    CellStyle s = centre_style;
    s.fill = hex_colour(st->fill);
    return book.format(s);
  };

  book.text(0, 0, "Status legend:", label);
  for (std::size_t i = 0; i < kLegendCodes.size(); ++i) {
    const CardState* st = card_state(kLegendCodes[i]);
    book.text(0, static_cast<std::uint16_t>(i + 1),
              std::string(st->code) + " = " + std::string(st->label));
  }

  // Row 0 is the legend and row 1 stays blank. From here `row` is the next row to write.
  std::uint32_t row = 2;
  for (const Json& card : cards) {
    std::string line = text_of(field(card, "pin", "card")) + "  " + text_of(field(card, "name", "card"));
    const std::string dept = text_of(field(card, "department", "card"));
    if (!dept.empty()) line += "  (" + dept + ")";
    line += "  \u2014  " + text_of(field(card, "shift", "card")) + " Shift";
    book.text(row++, 0, line, name_font);

    const Json& days = field(card, "days", "card");
    const std::size_t n = days.size();
    // A 31-day card takes four blocks, starting at days 0, 10, 20 and 30. The last holds one day
    // and nine blank columns, which are still written so that they carry the cell format.
    for (std::size_t start = 0; start < n; start += 10) {
      static constexpr std::array<const char*, 7> kLabels = {"Date", "Day", "Shift", "Timing",
                                                            "In\u2013Out", "Hrs", "Status"};
      for (std::size_t k = 0; k < kLabels.size(); ++k) book.text(row + k, 0, kLabels[k], label);
      for (std::size_t p = 0; p < 10; ++p) {
        const auto col = static_cast<std::uint16_t>(p + 1);
        if (start + p >= n) {
          for (std::uint32_t k = 0; k < 7; ++k) book.text(row + k, col, "", centre);
          continue;
        }
        const Json& d = days[start + p];
        put(book, row, col, field(d, "date", "card day"), centre);
        // Cutting after three characters is done on decoded code points, so a multi-byte letter is
        // never split; "Monday" becomes "Mon".
        const std::u32string wd = pdf::decode_utf8(text_of(field(d, "weekday", "card day")));
        std::string day3;
        for (std::size_t c = 0; c < wd.size() && c < 3; ++c) pdf::append_utf8(day3, wd[c]);
        book.text(row + 1, col, day3, centre);
        put(book, row + 2, col, field(d, "shift", "card day"), centre);
        put(book, row + 3, col, field(d, "shift_range", "card day"), centre);
        const std::string in = text_of(field(d, "in", "card day"));
        const std::string out = text_of(field(d, "out", "card day"));
        // Without an arrival the cell is blank; with an arrival and no departure it ends in the
        // dash, as in "09:00–".
        book.text(row + 4, col, in.empty() ? std::string() : in + "\u2013" + out, centre);
        put(book, row + 5, col, field(d, "hours", "card day"), centre);
        const std::string code = text_of(field(d, "status", "card day"));
        book.text(row + 6, col, code, status_format(code));
      }
      row += 8;  // seven rows and a blank one
    }

    // Looked up with find because the salary is optional, unlike the fields above. An absent,
    // non-map or empty value skips the line.
    const auto salary = card.find("salary");
    if (salary != card.end() && salary->is_object() && !salary->empty()) {
      auto amount = [&](const char* key) {
        const auto it = salary->find(key);
        // A missing key is passed on as null and so prints as 0.
        return whole_amount(it == salary->end() ? Json() : *it);
      };
      book.text(row, 0, "Salary estimate", label);
      const std::array<std::string, 6> parts = {
          "Base Rs " + amount("monthly_salary"), "OT +" + amount("overtime_pay"),
          "Holiday +" + amount("holiday_work_pay"), "Gross " + amount("gross"),
          "Deductions -" + amount("deductions"), "NET " + amount("estimated_pay")};
      for (std::size_t i = 0; i < parts.size(); ++i)
        book.text(row, static_cast<std::uint16_t>(i + 1), parts[i], salary_font);
      ++row;
    }
    // A ten-day card headed at row 2 fills rows 3 to 9, leaves 10 blank, puts the salary at 11 and
    // leaves 12 blank, so the next heading is at 13. Without a salary it is at 12.
    ++row;  // the blank row that closes the card
  }

  book.col_width(0, 0, 12);
  // Columns 1 to 10 are the ten day columns; a different block size must change this range as well
  // as the loops above.
  book.col_width(1, 10, 13);
  return book.save();
}

}  // namespace talvo::app::service::reports
