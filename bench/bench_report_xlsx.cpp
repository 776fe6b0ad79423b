// A month's salary workbook for 500 employees through render, beside
// libxlsxwriter alone writing the same cells with the same formats, in the
// same run: best times, their ratio (goal: at most 2x) and each side's peak
// memory, measured in a forked child (its maxrss).

#include <xlsxwriter.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/service/reports/columns.hpp"
#include "app/service/reports/render.hpp"
#include "timing.hpp"

namespace rep = talvo::app::service::reports;
namespace fs = std::filesystem;

namespace {

constexpr int kEmployees = 500;
constexpr int kRounds = 15;

// Sample rows with varied but repeatable amounts. Row 1 has base 20000 + 37.5 = 20037.50, overtime
// 125.25, gross 20162.75, late deduction 96.15 and estimated pay 19941.35. The modulo terms make
// some cells zero and others not, so both kinds get written.
rep::ReportRows salary_rows() {
  rep::ReportRows rows;
  for (int i = 0; i < kEmployees; ++i) {
    const double base = 20000 + 37.5 * i;
    rows.push_back(rep::Json{{"pin", std::to_string(1000 + i)},
                             {"name", "Employee " + std::to_string(i)},
                             {"department", i % 3 ? "Operations" : "Finance"},
                             {"monthly_salary", base},
                             {"days", 22 - i % 4},
                             {"overtime_pay", 125.25 * (i % 5)},
                             {"holiday_work_pay", i % 7 ? 0.0 : 1538.46},
                             {"gross", base + 125.25 * (i % 5)},
                             {"late_deduction", 96.15 * (i % 3)},
                             {"missed_out_deduction", 0.0},
                             {"unpaid_leave_deduction", i % 11 ? 0.0 : 769.23},
                             {"absent_deduction", 0.0},
                             {"deductions", 96.15 * (i % 3)},
                             {"estimated_pay", base - 96.15 * (i % 3)}});
  }
  return rows;
}

// The same cells straight through libxlsxwriter: bands, header, typed values.
void raw_workbook(const rep::ReportRows& rows) {
  char tmpl[] = "/tmp/talvo-bench-xlsx-XXXXXX";
  // mkdtemp replaces the X's in `tmpl` with a unique name, so the array must be writable and is
  // used as the directory path from here on. Creating and removing the directory is part of the
  // timed work.
  if (mkdtemp(tmpl) == nullptr) std::abort();
  const std::string path = std::string(tmpl) + "/raw.xlsx";
  lxw_workbook_options opt{};
  // The library's own temporary files go there too, so one remove_all clears everything. The
  // options hold just the pointer, and `tmpl` outlives the workbook.
  opt.tmpdir = tmpl;
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &opt);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "report");
  const rep::Cols cols = rep::order_of("salary");
  for (const rep::Band& b : rep::section_config("salary")) {
    lxw_format* f = workbook_add_format(wb);
    format_set_font_name(f, "Arial");
    format_set_font_size(f, 9);
    format_set_bold(f);
    format_set_font_color(f, 0xFFFFFF);
    format_set_pattern(f, LXW_PATTERN_SOLID);
    // Drops the first character of the colour and reads the rest as hexadecimal, so "#102030"
    // becomes 0x102030.
    format_set_bg_color(f, static_cast<lxw_color_t>(std::stoul(std::string(b.colour.substr(1)), nullptr, 16)));
    format_set_align(f, LXW_ALIGN_CENTER);
    format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
    const std::string text(b.text);
    // A merge needs at least two cells and libxlsxwriter rejects a single one, so a band over one
    // column is written as a plain string.
    if (b.first != b.last)
      worksheet_merge_range(ws, 0, b.first, 0, b.last, text.c_str(), f);
    else
      worksheet_write_string(ws, 0, b.first, text.c_str(), f);
  }
  lxw_format* head = workbook_add_format(wb);
  format_set_font_name(head, "Arial");
  format_set_font_size(head, 8);
  format_set_bold(head);
  format_set_text_wrap(head);
  for (std::size_t c = 0; c < cols.size(); ++c)
    worksheet_write_string(ws, 1, static_cast<lxw_col_t>(c), std::string(cols[c]).c_str(), head);
  // One format per distinct look, as the report writer makes them.
  std::vector<lxw_format*> fmts;
  // Formats already made, keyed by look. There are four looks, so however many columns there are,
  // at most four cell formats are created.
  std::map<int, lxw_format*> looks;
  for (std::string_view c : cols) {
    // The first matching test wins: a money column gets look 0 even if it is also right-aligned.
    // Look 3 is the left-aligned rest.
    const int look = rep::is_money_col(c) ? 0 : rep::is_sheet_count_col(c) ? 1 : rep::is_right_aligned(c) ? 2 : 3;
    // A reference into the map: a new key starts as nullptr, and assigning f below stores the
    // format for later columns with the same look.
    lxw_format*& f = looks[look];
    if (f == nullptr) {
      f = workbook_add_format(wb);
      format_set_font_name(f, "Arial");
      format_set_font_size(f, 8.5);
      format_set_border(f, LXW_BORDER_THIN);
      format_set_border_color(f, 0xCBD5E1);
      format_set_align(f, look == 3 ? LXW_ALIGN_LEFT : LXW_ALIGN_RIGHT);
      format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
      if (look == 0) format_set_num_format(f, "#,##0.00");
      if (look == 1) format_set_num_format(f, "#,##0");
    }
    // fmts runs parallel to cols, so the cell loop can pick a format by column index.
    fmts.push_back(f);
  }
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < cols.size(); ++c) {
      // Anything that is not a number is read as a string, so salary_rows has to supply a number
      // or a string for each column in cols.
      const auto& v = rows[r][std::string(cols[c])];
      // Row 0 holds the bands and row 1 the header, so data starts at row 2.
      const auto row = static_cast<lxw_row_t>(r + 2);
      const auto col = static_cast<lxw_col_t>(c);
      if (v.is_number())
        worksheet_write_number(ws, row, col, v.get<double>(), fmts[c]);
      else
        worksheet_write_string(ws, row, col, v.get<std::string>().c_str(), fmts[c]);
    }
  // Closing writes the file and frees the workbook with its formats, so the directory can be
  // removed only afterwards.
  workbook_close(wb);
  fs::remove_all(tmpl);
}

}  // namespace

int main() {
  const rep::ReportRows rows = salary_rows();
  std::size_t bytes = 0;
  // render returns the workbook as bytes, while the raw side leaves a file on disk and does not
  // read it back.
  auto ours = [&] { bytes = rep::render("salary", rows, "xlsx", "North \u2014 Depot \u2014 Salary", "", {}).size(); };
  auto raw = [&] { raw_workbook(rows); };
  // These runs happen in this process and set `bytes`. The forked runs below change only the
  // child's copy, so the size printed later comes from here.
  const auto t = talvo::bench::best_alternating(kRounds, ours, raw);
  const long m_ours = talvo::bench::child_peak_kib(ours);
  const long m_raw = talvo::bench::child_peak_kib(raw);
  std::printf("report xlsx: salary workbook, %d employees, %zu bytes\n", kEmployees, bytes);
  std::printf("  render           %8.2f ms   peak %ld KiB\n", t.ours_ms, m_ours);
  std::printf("  libxlsxwriter    %8.2f ms   peak %ld KiB\n", t.baseline_ms, m_raw);
  std::printf("  ratio render/libxlsxwriter: %.2fx (goal <= 2x)\n", t.ratio());
  return 0;
}
