// Every table workbook read from outside: its number columns hold numbers
// that add up to what the CSV of the same rows says.
#include "app/service/reports/access.hpp"
#include "app/service/reports/columns.hpp"
#include "app/service/reports/csv.hpp"
#include "app/service/reports/ledger.hpp"
#include "app/service/reports/listings.hpp"
#include "app/service/reports/salary.hpp"
#include "app/service/reports/summary.hpp"
#include "app/service/reports/timesheet.hpp"
#include "app/service/reports/xlsx.hpp"

#include "report_fixture.hpp"
#include "support/sheet_tools.hpp"

#include <algorithm>
#include <map>

namespace talvo::app::service::reports::testing {
namespace {

class XlsxNumbers : public ReportDb {
 protected:
  // The check for openpyxl comes first, so a machine without it skips before any database is set
  // up. The data aims to put something other than zero into many columns: fractional pay, unpaid
  // leave, and, for Bo, an early departure and a double tap 30 seconds apart.
  void SetUp() override {
    std::string why;
    if (!talvo::test::python_with("openpyxl", &why)) GTEST_SKIP() << why;
    ReportDb::SetUp();
    user("1", "Ann", 26000.5);
    user("2", "Bo", 31000);
    user("3", "Cy", 0);
    leave("2", "2024-03-07", "unpaid");
    device("DEV1", "Gate");
    // whole days, a lunch pair, a late start, overtime, a forgotten punch-out and a double tap
    for (const char* p : {"2024-03-04 09:00:00", "2024-03-04 18:00:00", "2024-03-05 09:20:00", "2024-03-05 13:00:00",
                          "2024-03-05 13:40:00", "2024-03-05 19:10:00", "2024-03-06 09:05:00"})
      punch("1", p, "DEV1");
    for (const char* p : {"2024-03-04 08:55:00", "2024-03-04 17:10:00", "2024-03-05 09:00:00", "2024-03-05 09:00:30",
                          "2024-03-06 09:02:00", "2024-03-06 18:31:00"})
      punch("2", p, "DEV1");
  }

  // Fetches the rows of one report kind for a period that covers all punches and the leave. Users
  // and devices take no period, and any name not listed here falls through to devices.
  ReportRows rows_of(const std::string& kind) {
    const std::string from = "2024-03-01", to = "2024-03-10";
    if (kind == "attendance") return fetch_attendance(db, from, to);
    if (kind == "timesheet") return fetch_timesheet(db, from, to);
    if (kind == "attendance_summary") return fetch_attendance_summary(db, from, to);
    if (kind == "salary") return fetch_salary(db, from, to).rows;
    if (kind == "salary_ledger") return fetch_salary_ledger(db, from, to);
    if (kind == "users") return fetch_users(db);
    return fetch_devices(db);
  }
};

// The CSV's text of a number: amounts carry group commas.
double csv_number(std::string text) {
  // "26,000.50" becomes 26000.5. Empty or non-numeric text makes stod throw, so a blank in a
  // number column fails the test.
  text.erase(std::remove(text.begin(), text.end(), ','), text.end());
  return std::stod(text);
}

// Turns a zero-based index into the sheet's column name. There is no zero digit, hence the n - 1
// in each step: 25 gives Z, and 26 starts with n = 27, yields A, goes on with n = 1 and yields AA.
std::string column_letter(std::size_t i) {
  std::string s;
  for (std::size_t n = i + 1; n > 0; n = (n - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
  return s;
}

TEST_F(XlsxNumbers, NumberColumnsAreNumbersThatAddUpLikeTheCsv) {
  // Lists, per kind, the columns that must hold numbers; all others must be text or blank. A new
  // number column has to be added here, or its cells fail the text check.
  const std::map<std::string, std::vector<std::string>> numbers = {
      {"attendance", {"verify_method"}},
      {"timesheet", {"office_hours", "break_hours", "hours", "late_min", "early_min", "overtime_min"}},
      {"attendance_summary",
       {"present", "missing_out", "late", "leave_days", "hours", "overtime_min", "attendance_pct"}},
      {"salary",
       {"days", "monthly_salary", "overtime_pay", "holiday_work_pay", "gross", "late_deduction",
        "missed_out_deduction", "unpaid_leave_deduction", "absent_deduction", "deductions", "estimated_pay"}},
      {"salary_ledger",
       {"days", "monthly_salary", "overtime_pay", "holiday_work_pay", "gross", "late_deduction",
        "missed_out_deduction", "unpaid_leave_deduction", "absent_deduction", "deductions", "net_pay"}},
      {"users", {"monthly_salary"}},
      {"devices", {}},
  };
  // Columns missing from this table are amounts and must carry the format "#,##0.00".
  const std::map<std::string, std::string> formats = {
      {"verify_method", "0"}, {"office_hours", "0.00"}, {"break_hours", "0.00"}, {"hours", "0.00"},
      {"attendance_pct", "0.0"}, {"late_min", "0"}, {"early_min", "0"}, {"overtime_min", "0"}, {"present", "0"},
      {"missing_out", "0"}, {"late", "0"}, {"leave_days", "0"}, {"days", "0"}};
  for (const auto& [kind, number_cols] : numbers) {
    SCOPED_TRACE(kind);
    const ReportRows rows = rows_of(kind);
    // Without rows every loop below would pass without checking anything.
    ASSERT_FALSE(rows.empty());
    const Cols cols = order_of(kind);
    const auto csv = talvo::test::read_csv(to_csv(rows, cols, kind));
    const auto x = talvo::test::read_xlsx(to_xlsx(rows, cols, kind));
    ASSERT_EQ(csv.size(), rows.size() + 1);
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const std::string col(cols[i]);
      const bool number = std::find(number_cols.begin(), number_cols.end(), col) != number_cols.end();
      double csv_sum = 0, sheet_sum = 0;
      for (std::size_t r = 0; r < rows.size(); ++r) {
        // Stands in for a cell the sheet does not contain. A text column accepts it as blank,
        // while in a number column reading its null as a double throws.
        static const nlohmann::json none = {{"v", nullptr}, {"t", "n"}};
        // Sheet rows count from 1 and start with a band and a header, so data row 0 is in sheet
        // row 3. The CSV has only the header, hence r + 1 there.
        const std::string ref = column_letter(i) + std::to_string(r + 3);
        const auto& c = x["cells"].contains(ref) ? x["cells"][ref] : none;
        if (!number) {
          if (!c["v"].is_null()) {
            EXPECT_EQ(c["t"], "s") << col << " row " << r;  // text columns stay text
          }
          continue;
        }
        ASSERT_EQ(c["t"], "n") << col << " row " << r << ": " << c.dump();
        sheet_sum += c["v"].get<double>();
        csv_sum += csv_number(csv[r + 1][i]);
        const auto f = formats.find(col);
        EXPECT_EQ(c["fmt"], f == formats.end() ? "#,##0.00" : f->second) << col;
      }
      if (number) {
        // The tolerance absorbs rounding from adding binary fractions and is far below a cent.
        EXPECT_NEAR(sheet_sum, csv_sum, 1e-9) << col;
      }
    }
  }
}

// Compares what a user sees on opening the workbook with the CSV text, so a wrong number format
// fails here even when the stored value is right. It needs LibreOffice in addition to the openpyxl
// check in SetUp.
TEST_F(XlsxNumbers, LibreOfficeShowsWhatTheCsvSays) {
  std::string why;
  if (!talvo::test::have_soffice(&why)) GTEST_SKIP() << why;
  for (const char* kind :
       {"attendance", "timesheet", "attendance_summary", "salary", "salary_ledger", "users", "devices"}) {
    SCOPED_TRACE(kind);
    const ReportRows rows = rows_of(kind);
    const Cols cols = order_of(kind);
    const auto csv = talvo::test::read_csv(to_csv(rows, cols, kind));
    const auto shown = talvo::test::read_csv(talvo::test::soffice_csv(to_xlsx(rows, cols, kind)));
    ASSERT_EQ(shown.size(), csv.size() + 1);  // the band row above the header
    // Starts at 1 to leave out the header row; shown is one row further on because of the band.
    for (std::size_t r = 1; r < csv.size(); ++r) {
      for (std::size_t i = 0; i < cols.size(); ++i) {
        const std::string& want = csv[r][i];
        // A row may come back shorter than the header, so missing cells at its end count as empty.
        const std::string& got = i < shown[r + 1].size() ? shown[r + 1][i] : std::string();
        // Hours are compared by value, since 8.5 and 8.50 are the same amount. The other columns
        // must match as text, group commas included.
        if (cols[i] == "office_hours" || cols[i] == "break_hours" || cols[i] == "hours")
          EXPECT_EQ(csv_number(got), csv_number(want)) << cols[i] << " row " << r;  // shown with two decimals
        else
          EXPECT_EQ(got, want) << cols[i] << " row " << r;
      }
    }
  }
}

}  // namespace
}  // namespace talvo::app::service::reports::testing
