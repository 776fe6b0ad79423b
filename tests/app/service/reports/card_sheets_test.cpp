// The attendance card as CSV and as a card workbook.
#include "app/service/reports/card_sheets.hpp"

#include "support/sheet_tools.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace talvo::app::service::reports {
namespace {

using nlohmann::json;

Json day(int d, const char* code, const char* in = "09:02", const char* out = "18:01") {
  char iso[16], shown[16];
  std::snprintf(iso, sizeof iso, "2025-03-%02d", d);
  std::snprintf(shown, sizeof shown, "%02d Mar", d);
  static const char* names[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  // 1 March 2025 is a Saturday: for d = 1 the index is (1 + 4) % 7 = 5, which is "Saturday" in a
  // list that starts on Monday.
  return Json{{"date", shown},     {"iso", iso},        {"weekday", names[(d + 4) % 7]},
              {"shift", "Morning"}, {"shift_range", "09:00-18:00"}, {"in", in},
              {"out", out},        {"hours", "08:59"},  {"late_min", 2},
              {"early_min", 0},    {"overtime_min", 1}, {"status", code},
              {"label", code == std::string("P") ? "Present" : "Other"}};
}

Json card(const char* pin, const char* dept, int days, Json salary) {
  Json c{{"pin", pin}, {"name", "Ann Lee"}, {"department", dept}, {"shift", "Morning"},
         {"shift_range", "09:00-18:00"}, {"days", Json::array()}};
  // Days 7, 14, 21 and 28 get the code "H" and the rest "P", so the colour of a day can be told
  // from its number.
  for (int d = 1; d <= days; ++d) c["days"].push_back(day(d, d % 7 == 0 ? "H" : "P"));
  // A null salary leaves the key out altogether, which is how a card without a salary line is
  // made.
  if (!salary.is_null()) c["salary"] = std::move(salary);
  return c;
}

// Only the base varies. Several amounts end in .5 so that the printed line shows how halves are
// rounded.
Json salary(double base) {
  return Json{{"monthly_salary", base}, {"overtime_pay", 250.5},  {"holiday_work_pay", 0},
              {"gross", 2751},          {"deductions", 1234567.5}, {"estimated_pay", 2500.5}};
}

TEST(ReportCardSheets, CsvIsOneRecordPerEmployeeAndDay) {
  EXPECT_EQ(to_card_csv({}),
            "\xEF\xBB\xBFPIN,Employee Name,Department,Date,Day,Shift,Punch In,Punch Out,Actual Hours,"
            "Late (Min),Early (Min),Overtime (Min),Status\r\n");
  const ReportRows cards = {card("7", "Ops", 2, nullptr), card("8", "", 0, nullptr)};
  const auto flat = _flatten_cards(cards);
  // Two records from the two days of the first card; the second card has no days and adds none.
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat[0]["date"], "2025-03-01");
  // The flat record carries the label of the day, not its code "P".
  EXPECT_EQ(flat[0]["status"], "Present");
  const std::string csv = to_card_csv(cards);
  EXPECT_NE(csv.find("\r\n7,Ann Lee,Ops,2025-03-01,Saturday,Morning,09:02,18:01,08:59,2,0,1,Present\r\n"),
            std::string::npos)
      << csv;
  // A day that lacks an expected key is refused with an exception rather than written with an
  // empty field.
  Json broken = card("9", "", 1, nullptr);
  broken["days"][0].erase("label");
  EXPECT_THROW(to_card_csv({broken}), std::invalid_argument);
}

TEST(ReportCardSheets, WholeAmounts) {
  // Halves go to the even neighbour: 2500.5 becomes 2,500 while 2501.5 becomes 2,502. Null counts
  // as zero and a text is accepted if it reads as a number.
  EXPECT_EQ(whole_amount(2500.5), "2,500");
  EXPECT_EQ(whole_amount(2501.5), "2,502");
  EXPECT_EQ(whole_amount(nullptr), "0");
  EXPECT_EQ(whole_amount("1234567.6"), "1,234,568");
  EXPECT_EQ(whole_amount(-1500), "-1,500");
  EXPECT_THROW(whole_amount("abc"), std::invalid_argument);
}

class ReportCardXlsx : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!talvo::test::python_with("openpyxl", &why)) GTEST_SKIP() << why;
  }
  // A cell that isn't in the sheet gives null, so a comparison with nullptr holds for a missing
  // cell as well as for an empty one.
  static json v(const json& x, const std::string& ref) {
    const auto it = x["cells"].find(ref);
    return it == x["cells"].end() ? json() : (*it)["v"];
  }
  static json fill(const json& x, const std::string& ref) {
    const auto it = x["cells"].find(ref);
    return it == x["cells"].end() ? json() : (*it)["fill"]["fg"];
  }
};

// A title row is followed by blocks of up to ten days in columns B to K, each with seven labelled
// rows and a blank one. For 31 days the blocks start at rows 4, 12, 20 and 28; the last ends at
// 34, the salary line is at 36 and the next title at 38. That card's 28 days take three blocks, at
// 39, 47 and 55.
TEST_F(ReportCardXlsx, RowArithmeticOfA31DayCardWithSalary) {
  Json odd = card("8", "", 28, nullptr);
  // One day gets a code without a colour of its own, the next loses its punch-in but keeps its
  // punch-out.
  odd["days"][0]["status"] = "ZZ";
  odd["days"][1]["in"] = "";
  const json x = talvo::test::read_xlsx(to_card_xlsx({card("7", "Ops", 31, salary(2500.5)), odd}));
  EXPECT_EQ(x["active"], "Attendance Card");
  EXPECT_EQ(v(x, "A1"), "Status legend:");
  EXPECT_EQ(v(x, "B1"), "P = Present");
  EXPECT_EQ(v(x, "J1"), "H = Holiday / week-off");
  EXPECT_EQ(v(x, "K1"), nullptr);
  EXPECT_EQ(v(x, "A3"), "7  Ann Lee  (Ops)  \u2014  Morning Shift");
  EXPECT_TRUE(x["cells"]["A3"]["font"]["bold"]);
  EXPECT_EQ(x["cells"]["A3"]["font"]["size"], 10.0);
  const char* labels[] = {"Date", "Day", "Shift", "Timing", "In\u2013Out", "Hrs", "Status"};
  for (int block = 0; block < 4; ++block)
    for (int k = 0; k < 7; ++k) EXPECT_EQ(v(x, "A" + std::to_string(4 + block * 8 + k)), labels[k]);
  EXPECT_EQ(v(x, "B4"), "01 Mar");
  EXPECT_EQ(v(x, "B5"), "Sat");
  EXPECT_EQ(v(x, "B8"), "09:02\u201318:01");
  EXPECT_EQ(v(x, "B10"), "P");
  EXPECT_EQ(fill(x, "B10"), "FFDCFCE7");
  EXPECT_EQ(x["cells"]["B10"]["h"], "center");
  EXPECT_EQ(fill(x, "H10"), "FFE2E8F0");  // day 7 is "H"
  EXPECT_EQ(v(x, "B28"), "31 Mar");       // day 31 opens the fourth block
  EXPECT_EQ(v(x, "C28"), nullptr);
  EXPECT_EQ(fill(x, "C34"), "00000000");  // an empty place has no fill
  EXPECT_EQ(v(x, "A35"), nullptr);
  EXPECT_EQ(v(x, "A36"), "Salary estimate");
  const char* parts[] = {"Base Rs 2,500", "OT +250", "Holiday +0", "Gross 2,751", "Deductions -1,234,568", "NET 2,500"};
  // The six parts stand in columns B to G. Halves round to even here too: 250.5 gives 250, and
  // 1234567.5 gives 1,234,568.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v(x, std::string(1, static_cast<char>('B' + i)) + "36"), parts[i]);
  EXPECT_EQ(x["cells"]["B36"]["h"], "center");
  EXPECT_EQ(v(x, "A37"), nullptr);

  // The next card: no department, 28 days, no salary line.
  EXPECT_EQ(v(x, "A38"), "8  Ann Lee  \u2014  Morning Shift");
  // Status is the seventh row of a block, so for the block that starts at 39 it is row 45.
  EXPECT_EQ(fill(x, "B45"), "FFFFFFFF");  // an unknown code takes the colour of "-"
  EXPECT_EQ(v(x, "C43"), nullptr);        // no punch-in: no In–Out even with a punch-out
  EXPECT_EQ(v(x, "I55"), "28 Mar");
  EXPECT_EQ(v(x, "J55"), nullptr);
  EXPECT_EQ(fill(x, "J61"), "00000000");
  EXPECT_EQ(v(x, "A62"), nullptr);
  EXPECT_EQ(v(x, "A63"), nullptr);
  EXPECT_EQ(x["cells"].count("A64"), 0u);

  EXPECT_NEAR(x["cols"]["A"].get<double>(), 12.71, 0.01);
  EXPECT_NEAR(x["cols"]["B"].get<double>(), 13.71, 0.01);
  EXPECT_TRUE(x["merged"].empty());
}

TEST_F(ReportCardXlsx, NoCardsIsTheLegendAndWidths) {
  // An empty list is valid input and still gives a readable workbook.
  const json x = talvo::test::read_xlsx(to_card_xlsx({}));
  EXPECT_EQ(v(x, "A1"), "Status legend:");
  for (const auto& [ref, c] : x["cells"].items()) EXPECT_EQ(ref.back(), '1') << ref;
  EXPECT_NEAR(x["cols"]["A"].get<double>(), 12.71, 0.01);
}

}  // namespace
}  // namespace talvo::app::service::reports
