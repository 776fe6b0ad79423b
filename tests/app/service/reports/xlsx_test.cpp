// The table workbook, read back by openpyxl (and LibreOffice where installed).
#include "app/service/reports/xlsx.hpp"

#include "support/sheet_tools.hpp"

#include <gtest/gtest.h>

namespace talvo::app::service::reports {
namespace {

using nlohmann::json;

// Each test renders rows with to_xlsx and checks the JSON that openpyxl yields: cells by
// reference, row heights and merged ranges. A skip in SetUp also keeps the test body from running,
// so no test reads a workbook without openpyxl.
class ReportXlsx : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!talvo::test::python_with("openpyxl", &why)) GTEST_SKIP() << why;
  }
  static json read(const ReportRows& rows, Cols cols, std::string_view kind) {
    return talvo::test::read_xlsx(to_xlsx(rows, cols, kind));
  }
  // A reference the workbook does not hold yields an object whose v is null, so an absent cell and
  // an empty one compare alike. That fallback has no other key, so h, font or fmt may be read only
  // from cells that exist. It is static because the function returns a reference to it.
  static const json& cell(const json& x, const char* ref) {
    static const json none = json{{"v", nullptr}};
    const auto it = x["cells"].find(ref);
    return it == x["cells"].end() ? none : *it;
  }
};

// Name and base salary are JSON values so that a test can put formula-like text, a number or plain
// text in those columns. The other values stay fixed.
Json salary_row(const char* pin, const Json& name, const Json& base) {
  return Json{{"pin", pin},      {"name", name},           {"department", "Ops"}, {"days", 22},
              {"monthly_salary", base}, {"overtime_pay", 250.5}, {"holiday_work_pay", 0.0},
              {"gross", 2750.5}, {"late_deduction", 0.0},  {"missed_out_deduction", 0.0},
              {"unpaid_leave_deduction", 0.0}, {"absent_deduction", 0.0}, {"deductions", 0.0},
              {"estimated_pay", 2750.5}};
}

TEST_F(ReportXlsx, SalaryBandsHeaderAndTypedCells) {
  // The first name looks like a formula, and the second base salary is text in an amount column.
  const ReportRows rows = {salary_row("7", "=HYPERLINK(\"http://e.example\")", 2500),
                           salary_row("8", "Bo", "abc")};
  const json x = read(rows, order_of("salary"), "salary");
  EXPECT_EQ(x["active"], "report");
  // The 14 columns split into bands of 3, 1, 4, 5 and 1. D and N are bands of a single cell, so
  // they need no merged range.
  EXPECT_EQ(x["merged"], json::array({"A1:C1", "E1:H1", "I1:M1"}));
  const struct {
    const char* ref;
    const char* text;
    const char* fill;
  } bands[] = {{"A1", "EMPLOYEE PROFILE", "FF312E81"},
               {"D1", "ATTENDANCE", "FF1E293B"},
               {"E1", "EARNINGS & ADDITIONS (+)", "FF065F46"},
               {"I1", "DEDUCTIONS & PENALTIES (\u2212)", "FF991B1B"},
               {"N1", "NET DISBURSEMENT", "FF1E1B4B"}};
  for (const auto& b : bands) {
    const json& c = cell(x, b.ref);
    EXPECT_EQ(c["v"], b.text) << b.ref;
    EXPECT_EQ(c["fill"]["fg"], b.fill) << b.ref;
    // The parentheses around the json value keep the commas inside its braces from being taken as
    // macro argument separators.
    EXPECT_EQ(c["font"], (json{{"name", "Arial"}, {"size", 9.0}, {"bold", true}, {"color", "FFFFFFFF"}}));
    EXPECT_EQ(c["h"], "center");
  }
  // Row 1 holds the bands and row 2 the column headings, so the first data row is 3.
  EXPECT_EQ(x["rows"]["1"], 24.0);
  EXPECT_EQ(x["rows"]["2"], 22.0);
  const json& h = cell(x, "M2");
  EXPECT_EQ(h["v"], "Total Deductions (\u2212) (Rs)");
  EXPECT_EQ(h["fill"]["fg"], "FF475569");
  EXPECT_EQ(h["font"], (json{{"name", "Arial"}, {"size", 8.0}, {"bold", true}, {"color", "FFFFFFFF"}}));
  EXPECT_TRUE(h["wrap"]);
  EXPECT_EQ(cell(x, "N2")["v"], "Net Payable (Rs)");

  const json& name = cell(x, "B3");
  EXPECT_EQ(name["t"], "s");  // a string cell: the text never runs as a formula
  EXPECT_EQ(name["v"], "=HYPERLINK(\"http://e.example\")");
  EXPECT_EQ(name["h"], "left");
  EXPECT_EQ(name["font"]["size"], 8.5);
  EXPECT_EQ(name["border"]["top"], json::array({"thin", "FFCBD5E1"}));
  // The base salary is a JSON integer, yet it gets the two-decimal grouped format of an amount.
  const json& base = cell(x, "E3");
  EXPECT_EQ(base["v"], 2500);
  EXPECT_EQ(base["fmt"], "#,##0.00");
  EXPECT_EQ(base["h"], "right");
  const json& days = cell(x, "D3");
  EXPECT_EQ(days["v"], 22);
  EXPECT_EQ(days["fmt"], "0");  // whole numbers show as the CSV writes them, ungrouped
  EXPECT_EQ(cell(x, "I3")["v"], 0);  // a zero amount stays a number
  // Text in an amount column is kept as text but still aligned like the amounts around it.
  const json& abc = cell(x, "E4");
  EXPECT_EQ(abc["v"], "abc");
  EXPECT_EQ(abc["t"], "s");
  EXPECT_EQ(abc["h"], "right");
}

TEST_F(ReportXlsx, TimesheetValueRules) {
  // The second row leaves out most keys, to show what an absent value becomes in each kind of
  // column.
  const ReportRows rows = {
      Json{{"date", "2025-03-03"}, {"pin", "7"}, {"name", "Ann"}, {"hours", 0}, {"late_min", 12.7},
           {"late", true}, {"early", false}, {"office_hours", 8.5}},
      Json{{"date", "2025-03-04"}, {"pin", "7"}, {"late_min", "12.5"}}};
  const json x = read(rows, order_of("timesheet"), "timesheet");
  EXPECT_EQ(x["merged"], json::array({"A1:D1", "E1:I1", "J1:Q1"}));
  EXPECT_EQ(cell(x, "I3")["v"], 0);  // hours 0: the number 0
  EXPECT_EQ(cell(x, "I3")["t"], "n");
  EXPECT_EQ(cell(x, "I3")["fmt"], "0.00");
  EXPECT_EQ(cell(x, "I3")["border"]["left"], json::array({"thin", "FFCBD5E1"}));
  EXPECT_EQ(cell(x, "G3")["v"], 8.5);
  EXPECT_EQ(cell(x, "G3")["fmt"], "0.00");
  EXPECT_EQ(cell(x, "G3")["h"], "right");
  EXPECT_EQ(cell(x, "G4")["v"], 0);  // a missing value counts as 0
  // 12.7 minutes is cut to 12, not rounded to 13, while the text "12.5" in the next row passes
  // through unchanged.
  EXPECT_EQ(cell(x, "K3")["v"], 12);
  EXPECT_EQ(cell(x, "K4")["v"], "12.5");
  EXPECT_EQ(cell(x, "J3")["v"], "\u2713");
  EXPECT_EQ(cell(x, "J3")["h"], "center");
  // A false flag has no value but still has a styled cell. Reading h proves that the cell exists,
  // since the fallback of cell() lacks that key.
  EXPECT_EQ(cell(x, "L3")["v"], nullptr);
  EXPECT_EQ(cell(x, "L3")["h"], "center");
  EXPECT_EQ(cell(x, "O4")["v"], 0);  // a missing whole number counts as 0
}

TEST_F(ReportXlsx, EveryNumberIsANumberCell) {
  // Column letters follow this list, not a report's usual order: D is holiday_work_days, E is
  // verify_method and F is punch_type.
  const std::string_view cols[] = {"pin", "name", "department", "holiday_work_days", "verify_method", "punch_type"};
  const json x = read({Json{{"pin", "7"}, {"holiday_work_days", 3}, {"verify_method", 0}, {"punch_type", "1"}},
                       Json{{"pin", "8"}, {"verify_method", nullptr}}},
                      cols, "attendance");
  EXPECT_EQ(cell(x, "A3")["t"], "s");  // a PIN stays text
  EXPECT_EQ(cell(x, "D3")["v"], 3);
  EXPECT_EQ(cell(x, "D3")["h"], "right");
  EXPECT_EQ(cell(x, "D3")["fmt"], "0");
  EXPECT_EQ(cell(x, "E3")["v"], 0);  // a zero code is the number 0
  EXPECT_EQ(cell(x, "E3")["t"], "n");
  EXPECT_EQ(cell(x, "E3")["fmt"], "0");
  // A null code stays empty, unlike the missing hours and minutes of a timesheet, which become 0.
  EXPECT_EQ(cell(x, "E4")["v"], nullptr);  // no code reported
  EXPECT_EQ(cell(x, "F3")["v"], "1");
  EXPECT_EQ(cell(x, "F3")["t"], "s");

  const ReportRows summary = {Json{{"pin", "7"}, {"present", 10}, {"late", 2}, {"hours", 72.5}, {"attendance_pct", 76.9}}};
  const json s = read(summary, order_of("attendance_summary"), "attendance_summary");
  EXPECT_EQ(cell(s, "D3")["v"], 10);
  // The key late is a true or false flag in the timesheet test, but here it carries a count.
  EXPECT_EQ(cell(s, "F3")["v"], 2);  // late shifts counted, not a flag
  EXPECT_EQ(cell(s, "F3")["fmt"], "0");
  EXPECT_EQ(cell(s, "H3")["v"], 72.5);
  EXPECT_EQ(cell(s, "H3")["fmt"], "0.00");
  EXPECT_EQ(cell(s, "J3")["v"], 76.9);
  EXPECT_EQ(cell(s, "J3")["fmt"], "0.0");
  EXPECT_EQ(cell(s, "G3")["v"], 0);  // no unpaid leave: 0, not an empty cell
}

TEST_F(ReportXlsx, NoRowsAndPlainLayout) {
  const json empty = read({}, order_of("devices"), "devices");
  EXPECT_EQ(cell(empty, "A2")["v"], "Device Name");
  EXPECT_EQ(empty["rows"]["2"], 22.0);
  // The last character of a reference is the last digit of its row. A data cell such as A3 would
  // fail this check, so only the band and heading rows may hold cells.
  for (const auto& [ref, c] : empty["cells"].items()) EXPECT_TRUE(ref.back() == '1' || ref.back() == '2') << ref;

  const std::string_view cols[] = {"pin", "gross", "late"};
  // With an empty kind there is no band row: headings sit in row 1 and data starts in row 2.
  // Amounts arrive as formatted text, so 1234.5 reads back as "1,234.50", and cells have no
  // border.
  const json plain = read({Json{{"pin", "=1"}, {"gross", 1234.5}, {"late", true}}}, cols, "");
  EXPECT_TRUE(plain["merged"].empty());
  EXPECT_EQ(cell(plain, "A1")["v"], "PIN");
  EXPECT_TRUE(cell(plain, "A1")["font"]["bold"]);
  EXPECT_EQ(cell(plain, "A2")["v"], "=1");
  EXPECT_EQ(cell(plain, "A2")["t"], "s");
  EXPECT_EQ(cell(plain, "B2")["v"], "1,234.50");
  EXPECT_EQ(cell(plain, "C2")["v"], "\u2713");
  EXPECT_EQ(cell(plain, "B2")["border"]["left"], nullptr);
}

TEST_F(ReportXlsx, TextACellCannotHoldFailsTheDocument) {
  const std::string_view cols[] = {"name"};
  // An xlsx cell holds at most 32,767 characters. The 40,000 here must raise an error rather than
  // be cut short.
  EXPECT_THROW(to_xlsx({Json{{"name", std::string(40000, 'x')}}}, cols, "attendance"), std::runtime_error);
}

TEST(ReportXlsxOffice, LibreOfficeShowsGroupedAmounts) {
  std::string why;
  if (!talvo::test::have_soffice(&why)) GTEST_SKIP() << why;
  const std::string_view cols[] = {"pin", "name", "department", "days", "monthly_salary"};
  const std::string csv =
      talvo::test::soffice_csv(to_xlsx({Json{{"pin", "7"}, {"name", "=1+1"}, {"days", 3}, {"monthly_salary", 2500}}},
                                       cols, "salary"));
  // The grouping comma makes the CSV export quote the amount, so the quotes are part of the
  // expected text.
  EXPECT_NE(csv.find("\"2,500.00\""), std::string::npos) << csv;
  EXPECT_NE(csv.find(",=1+1,"), std::string::npos) << csv;  // shown as typed, never calculated
}

}  // namespace
}  // namespace talvo::app::service::reports
