// Cell texts and column headers shared by every document writer.
#include "app/service/reports/cells.hpp"

#include <gtest/gtest.h>

namespace talvo::app::service::reports {
namespace {

// The column picks the format. Money gets two decimals and thousands separators, with null and
// empty text shown as 0.00. Counts are cut towards zero, so 7.9 gives 7 and -0.5 gives 0, but the
// text "12.5" is no whole number and stays as it is. Hours keep the ".0" of a float and switch to
// an exponent at 1e16. A boolean becomes a check mark or a blank in whichever column it stands.
TEST(ReportCells, FmtValWorkedValues) {
  struct Case {
    Json v;
    const char* col;
    const char* text;
  } cases[] = {
      {true, "gross", "\u2713"},
      {false, "days", ""},
      {0, "late", "0"},
      {1, "late", "1"},
      {nullptr, "net_pay", "0.00"},
      {nullptr, "hours", ""},
      {"", "gross", "0.00"},
      {"", "name", ""},
      {0, "gross", "0.00"},
      {"2500", "monthly_salary", "2,500.00"},
      {1234567.891, "gross", "1,234,567.89"},
      {-1234.567, "deductions", "-1,234.57"},
      {2.675, "gross", "2.67"},  // the double just below 2.675
      {0.125, "gross", "0.12"},  // an exact tie goes to the even digit
      {999.995, "gross", "1,000.00"},  // held just above
      {1.005, "gross", "1.00"},       // held just below
      {1000, "gross", "1,000.00"},
      {"abc", "gross", "abc"},
      {12.0, "days", "12"},
      {7.9, "late_min", "7"},
      {-0.5, "late_min", "0"},
      {" 12 ", "days", "12"},
      {"12.5", "late_min", "12.5"},
      {"n/a", "overtime_min", "n/a"},
      {8.0, "hours", "8.0"},
      {8, "hours", "8"},
      {7.25, "hours", "7.25"},
      {1e16, "hours", "1e+16"},
      {5e-05, "hours", "5e-05"},
      {1e15, "hours", "1000000000000000.0"},
      {-0.5, "hours", "-0.5"},
      {"Ana\xff", "name", "Ana\uFFFD"},
  };
  for (const auto& c : cases) {
    // One case holds a byte that isn't valid UTF-8. A plain dump would throw on it, so the trace
    // replaces it.
    SCOPED_TRACE(c.v.dump(-1, ' ', false, Json::error_handler_t::replace) + " in " + c.col);
    EXPECT_EQ(_fmt_val(c.v, c.col), c.text);
  }
}

// A cell is verbatim when its text is the stored text itself, not one formatted from a number or
// boolean. That is why "-x" in a count column is verbatim and "-5" is not; the CSV tests expect
// the same split for the leading apostrophe.
TEST(ReportCells, OnlyTextsAsTheyStandAreVerbatim) {
  EXPECT_TRUE(format_cell("=1+1", "name").verbatim);
  EXPECT_TRUE(format_cell("=2", "gross").verbatim);      // unreadable as an amount
  EXPECT_TRUE(format_cell("-x", "late_min").verbatim);   // unreadable as a count
  EXPECT_FALSE(format_cell("-5", "late_min").verbatim);  // made from a number
  EXPECT_FALSE(format_cell(-1234.5, "gross").verbatim);
  EXPECT_FALSE(format_cell(-0.5, "hours").verbatim);
  EXPECT_FALSE(format_cell(true, "name").verbatim);
}

// The kind can change a label, as with name for devices and for users. A column without a label is
// titled from its key: underscores become blanks and a letter after a non-letter is capitalised,
// so ot_rate2x gives "Ot Rate2X".
TEST(ReportCells, HeaderLabels) {
  struct Case {
    const char* col;
    const char* kind;
    const char* label;
  } cases[] = {
      {"name", "devices", "Device Name"},   {"serial", "devices", "Device Serial"},
      {"status", "devices", "Device Status"}, {"name", "users", "Employee Name"},
      {"status", "attendance_card", "Status"}, {"present", "attendance_summary", "Present"},
      {"missing_out", "attendance_summary", "Missing Out"}, {"custom_col", "", "Custom Col"},
      {"ot_rate2x", "", "Ot Rate2X"},        {"DEPT", "", "Dept"},
      {"deductions", "salary", "Total Deductions (\u2212) (Rs)"},
  };
  for (const auto& c : cases) EXPECT_EQ(_header_label(c.col, c.kind), c.label) << c.col;
}

// A key absent from a row gives empty text, while a stored null stays null. A row that isn't an
// object is refused with an exception.
TEST(ReportCells, RawMatrix) {
  const ReportRows rows = {Json{{"a", 1}, {"b", nullptr}}, Json{{"b", "x"}}};
  const std::string_view cols[] = {"a", "b"};
  const auto m = _cells(rows, cols);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0][0], 1);
  EXPECT_TRUE(m[0][1].is_null());
  EXPECT_EQ(m[1][0], "");
  EXPECT_EQ(m[1][1], "x");
  EXPECT_THROW(_cells({Json::array()}, cols), std::invalid_argument);
}

}  // namespace
}  // namespace talvo::app::service::reports
