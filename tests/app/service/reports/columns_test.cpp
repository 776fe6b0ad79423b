// The document vocabulary tables.
#include "app/service/reports/columns.hpp"

#include <gtest/gtest.h>

#include <set>

namespace talvo::app::service::reports {
namespace {

TEST(ReportVocabulary, EveryKindHasItsColumnsAndBandsOverThem) {
  for (std::string_view kind : TYPES) {
    SCOPED_TRACE(std::string(kind));
    // Asked first because order_of throws for a kind it doesn't know, as the end of this test
    // shows.
    ASSERT_TRUE(has_order(kind));
    const Cols cols = order_of(kind);
    // The card has a column order but neither bands nor column weights, so the checks below don't
    // apply to it.
    if (kind == "attendance_card") {
      EXPECT_TRUE(section_config(kind).empty());
      EXPECT_FALSE(col_weight(kind, "pin"));
      continue;
    }
    // The column index at which the next band has to start. Starting from 0 also makes the first
    // band begin at the first column; the last band need not reach the last column.
    int next = 0;
    for (const Band& b : section_config(kind)) {
      EXPECT_EQ(b.first, next);  // bands follow each other without gaps
      EXPECT_LE(b.first, b.last);
      EXPECT_LT(b.last, static_cast<int>(cols.size()));
      next = b.last + 1;
    }
    for (std::string_view c : cols) EXPECT_TRUE(col_weight(kind, c)) << c;
  }
  EXPECT_FALSE(has_order("payroll"));
  EXPECT_THROW(order_of("payroll"), std::out_of_range);
}

TEST(ReportVocabulary, LabelsGroupsAndTemplates) {
  EXPECT_EQ(col_label("late_deduction"), "Late Deduction (\u2212) (Rs)");
  EXPECT_EQ(col_label("estimated_pay"), col_label("net_pay"));
  EXPECT_FALSE(col_label("present"));
  EXPECT_FALSE(col_label("missing_out"));
  int labelled = 0;
  // A set, because kinds share columns and each key should count once. The two keys left without a
  // label are the ones checked above, present and missing_out.
  std::set<std::string_view> keys;
  for (std::string_view kind : TYPES)
    for (std::string_view c : order_of(kind)) keys.insert(c);
  for (std::string_view k : keys) labelled += col_label(k).has_value();
  EXPECT_EQ(labelled, static_cast<int>(keys.size()) - 2);

  const auto salary = section_config("salary");
  // The size is asserted before the bands are read by index.
  ASSERT_EQ(salary.size(), 5u);
  EXPECT_EQ(salary[3].text, "DEDUCTIONS & PENALTIES (\u2212)");
  EXPECT_EQ(salary[4].first, 13);
  // The last band covers a single column, the estimated pay.
  EXPECT_EQ(salary[4].last, 13);
  EXPECT_EQ(order_of("salary")[13], "estimated_pay");
  EXPECT_EQ(order_of("salary_ledger")[15], "net_pay");

  for (std::string_view m : {"monthly_salary", "net_pay", "deductions"}) {
    EXPECT_TRUE(is_money_col(m));
    EXPECT_TRUE(is_right_aligned(m));
  }
  for (std::string_view c : {"days", "late_min", "overtime_min"}) {
    EXPECT_TRUE(is_count_col(c));
    EXPECT_TRUE(is_sheet_count_col(c));
  }
  EXPECT_TRUE(is_count_col("holiday_work_days"));
  // The two count tests differ here: this column is a count in general but not in a sheet.
  EXPECT_FALSE(is_sheet_count_col("holiday_work_days"));
  EXPECT_TRUE(is_flag_col("missing_punchout"));

  EXPECT_EQ(template_kind("attendance_summary"), 'C');
  EXPECT_EQ(template_kind("salary"), 'A');
  EXPECT_EQ(template_kind("attendance_card"), 'C');
  EXPECT_EQ(empty_range_msg("timesheet"), "no punches in this range \u2014 pick another range or check device sync");
  EXPECT_FALSE(empty_range_msg("users"));
  EXPECT_TRUE(is_report_kind("salary_ledger"));
  EXPECT_FALSE(is_report_format("docx"));
}

}  // namespace
}  // namespace talvo::app::service::reports
