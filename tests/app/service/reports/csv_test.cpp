// The CSV document of table reports, read back with Python's csv module.
#include "app/service/reports/csv.hpp"

#include "support/sheet_tools.hpp"

#include <gtest/gtest.h>

namespace talvo::app::service::reports {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Documents start with a UTF-8 byte order mark and end each record with CRLF, and the header is
// written even without rows. Fields holding a comma, quote or line break are quoted, with inner
// quotes doubled and the line break kept as it is.
TEST(ReportCsv, BytesOfAnEmptyAndASmallDocument) {
  const std::string_view cols[] = {"pin", "name", "gross", "late"};
  EXPECT_EQ(to_csv({}, cols, "salary"), "\xEF\xBB\xBFPIN,Employee Name,Gross Salary (Rs),Late\r\n");
  const ReportRows rows = {Json{{"pin", "7"}, {"name", "Lee, Ann"}, {"gross", 2500}, {"late", true}},
                           Json{{"pin", "8"}, {"name", "Say \"hi\""}, {"late", false}},
                           Json{{"pin", "9"}, {"name", "Two\nlines"}, {"gross", "abc"}, {"late", 0}}};
  EXPECT_EQ(to_csv(rows, cols, "salary"),
            "\xEF\xBB\xBFPIN,Employee Name,Gross Salary (Rs),Late\r\n"
            "7,\"Lee, Ann\",\"2,500.00\",\u2713\r\n"
            "8,\"Say \"\"hi\"\"\",0.00,\r\n"
            "9,\"Two\nlines\",abc,0\r\n");
  const std::string_view one[] = {"hours"};
  // A lone blank field is written as "" so that its record isn't an empty line. The expected
  // literal is split after the mark because the A of "Actual" would otherwise be read as part of
  // the hex escape.
  EXPECT_EQ(to_csv({Json{{"hours", 0.0}}, Json::object()}, one), "\xEF\xBB\xBF" "Actual Hours\r\n0.0\r\n\"\"\r\n");
  EXPECT_EQ(to_csv({Json::object()}, {}), "\xEF\xBB\xBF\r\n\r\n");
}

// Text that starts like a formula gets a leading apostrophe, so a spreadsheet shows it instead of
// evaluating it. Negative numbers are left alone: -1234.567 is quoted for its comma only, and "-5"
// in a count column stays plain, while "-x" is guarded.
TEST(ReportCsv, FormulaGuard) {
  struct Case {
    const char* col;
    Json v;
    const char* field;
  } cases[] = {
      {"name", "=1+1", "'=1+1"},
      {"name", "+44 20", "'+44 20"},
      {"department", "-Ops", "'-Ops"},
      {"name", "@x", "'@x"},
      {"name", "\tx", "'\tx"},
      {"name", "\rx", "\"'\rx\""},
      {"gross", "=2", "'=2"},
      {"late_min", "-x", "'-x"},
      {"name", "=HYPERLINK(\"http://e.example\",\"a\")", "\"'=HYPERLINK(\"\"http://e.example\"\",\"\"a\"\")\""},
      {"gross", -1234.567, "\"-1,234.57\""},
      {"gross", "-12", "-12.00"},
      {"late_min", -5, "-5"},
      {"late_min", "-5", "-5"},
      {"hours", -0.5, "-0.5"},
      {"name", "O'Hara", "O'Hara"},
  };
  for (const auto& c : cases) {
    const std::string_view cols[] = {c.col};
    const std::string doc = to_csv({Json{{c.col, c.v}}}, cols);
    // Cuts off the header, which ends at the first CRLF since no label here holds a line break.
    const std::string body = doc.substr(doc.find("\r\n") + 2);
    EXPECT_EQ(body, std::string(c.field) + "\r\n") << c.v.dump();
  }
}

TEST(ReportCsv, ReadsBackWithPythonCsv) {
  std::string why;
  if (!talvo::test::python_with("csv", &why)) GTEST_SKIP() << why;
  const std::string_view cols[] = {"pin", "name", "department", "gross", "present"};
  const ReportRows rows = {
      Json{{"pin", "7"}, {"name", "Lee, \"Ann\"\r\nJr"}, {"department", "=cmd"}, {"gross", 1234567.891}},
      Json{{"pin", "8"}, {"name", "Zo\u00eb"}, {"department", nullptr}, {"gross", nullptr}, {"present", 3}}};
  // The apostrophe is part of the data and comes back with it, while the quoting disappears and
  // the line break inside the name survives.
  const auto recs = talvo::test::read_csv(to_csv(rows, cols, "attendance_summary"));
  EXPECT_EQ(recs, (Records{{"PIN", "Employee Name", "Department", "Gross Salary (Rs)", "Present"},
                           {"7", "Lee, \"Ann\"\r\nJr", "'=cmd", "1,234,567.89", ""},
                           {"8", "Zo\u00eb", "", "0.00", "3"}}));
}

}  // namespace
}  // namespace talvo::app::service::reports
