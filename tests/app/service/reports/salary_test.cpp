/*
 * Checks payroll figures from single working-day counts up to the finished ledger. Each database
 * test pins the current date with a TodayOverride, stores employees, settings, rules, punches or
 * leave through the fixture's helpers, then compares the fetched rows with amounts worked out by
 * hand. The override has to be in place before the fetch, because a working day counts as absent
 * only once it has been reached. The last tests feed hand-made rows to ledger_totals and then run
 * fetch_salary_ledger, whose rows carry bank fields and end in a marked total row.
 */
#include "app/service/reports/ledger.hpp"
#include "app/service/reports/salary.hpp"

#include "report_fixture.hpp"

namespace talvo::app::service::reports::testing {
namespace {

// Two dates in the same month count that whole month, so 10 to 12 February gives 25: 29 days less
// four Sundays. Dates in different months count just the period: 15 January to 14 February is 31
// days less four Sundays, 27. A holiday on a Sunday takes nothing off, which is why 5 and 11
// February together lower 25 only to 24. A reversed period or a month made up of holidays gives 1
// rather than 0, as the result serves as a divisor. An unreadable date gives 26.
TEST(WorkingDays, MonthOrPeriod) {
  struct Case {
    const char* from;
    const char* to;
    std::set<std::string> holidays;
    std::int64_t want;
  };
  const Case cases[] = {
      {"2024-02-10", "2024-02-12", {}, 25},
      {"2024-02-01", "2024-02-29", {"2024-02-05", "2024-02-11"}, 24},
      {"2024-05-20", "2024-05-20", {}, 27},
      {"2024-01-15", "2024-02-14", {}, 27},
      {"2024-03-10", "2024-02-05", {}, 1},
      {"2024-02-01", "2024-02-29", {"2024-02-01", "2024-02-02", "2024-02-03", "2024-02-05", "2024-02-06",
                                    "2024-02-07", "2024-02-08", "2024-02-09", "2024-02-10", "2024-02-12",
                                    "2024-02-13", "2024-02-14", "2024-02-15", "2024-02-16", "2024-02-17",
                                    "2024-02-19", "2024-02-20", "2024-02-21", "2024-02-22", "2024-02-23",
                                    "2024-02-24", "2024-02-26", "2024-02-27", "2024-02-28", "2024-02-29"},
       1},
      {"bad", "2024-02-14", {}, 26},
  };
  for (const auto& c : cases) EXPECT_EQ(_month_work_days(c.from, c.to, c.holidays), c.want) << c.from << ".." << c.to;
}

class Salary : public ReportDb {
 protected:
  const Json& row_of(const SalaryRows& s, const std::string& pin) {
    for (const auto& r : s.rows)
      if (r["pin"] == pin) return r;
    static const Json none;
    ADD_FAILURE() << "no row for " << pin;
    return none;
  }
};

// Salary 26000 at 26 days, 9-hour shift: 90 overtime minutes, one holiday
// shift at rate 2.0, 2 late days, 1 missed punch-out, 1 unpaid and 2 absent days.
TEST_F(Salary, WorkedChain) {
  // Today lies after the period, so 13 and 14 May have already passed and can count as absent.
  TodayOverride today("2024-06-01");
  const auto id = rule("2024-01-01", "9999-12-31", 26);
  (void)id;
  user("1", "Ann", 26000);
  setting("holidays", "2024-05-08");
  punch("1", "2024-05-06 09:30:00");  // late 30 (grace 15)
  punch("1", "2024-05-06 18:00:00");
  punch("1", "2024-05-07 09:20:00");  // late 20
  punch("1", "2024-05-07 18:30:00");
  punch("1", "2024-05-08 09:00:00");  // holiday shift
  punch("1", "2024-05-08 18:00:00");
  punch("1", "2024-05-09 08:00:00");  // 660 worked against 540 + threshold 30: 90
  punch("1", "2024-05-09 19:00:00");
  punch("1", "2024-05-10 09:00:00");  // no punch-out
  leave("1", "2024-05-11", "unpaid");
  // 2024-05-12 is a Sunday; 13 and 14 are absent.

  const auto s = fetch_salary(db, "2024-05-06", "2024-05-14");
  // May 2024 has 27 working days, so 26 shows that the stored rule supplies the divisor and no
  // calendar count took place.
  EXPECT_EQ(s.days_per_month, 26);
  EXPECT_FALSE(s.working_days);
  ASSERT_EQ(s.rows.size(), 1u);
  const Json& r = s.rows[0];
  std::vector<std::string> keys;
  // The order of the keys is part of the contract, so they are collected as they come and compared
  // as a list, not as a set.
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "pin", "name", "department", "monthly_salary", "days", "late_days", "missed_out_days",
                      "holiday_days", "holiday_work_days", "overtime_min", "unpaid_leave_days", "estimated_pay",
                      "overtime_pay", "holiday_work_pay", "gross", "absent_days", "late_deduction",
                      "missed_out_deduction", "unpaid_leave_deduction", "absent_deduction", "deductions",
                      "net_pay"}));
  // One day is worth 26000 / 26 = 1000. The 90 overtime minutes are 1.5 hours at 1000 / 9, paid
  // one and a half times: 250. The holiday shift adds 1000, one day on top of the monthly salary.
  // Gross is 26000 + 250 + 1000 = 27250. Two late days cost a quarter day each, the missed
  // punch-out half a day, the unpaid day 1000 and the two absences 2000. That makes 4000, leaving
  // 23250.
  const Json want = {{"pin", "1"},
                     {"name", "Ann"},
                     {"department", ""},
                     {"monthly_salary", 26000.0},
                     {"days", 5},
                     {"late_days", 2},
                     {"missed_out_days", 1},
                     {"holiday_days", 1},
                     {"holiday_work_days", 1},
                     {"overtime_min", 90},
                     {"unpaid_leave_days", 1},
                     {"estimated_pay", 23250.0},
                     {"overtime_pay", 250.0},
                     {"holiday_work_pay", 1000.0},
                     {"gross", 27250.0},
                     {"absent_days", 2},
                     {"late_deduction", 500.0},
                     {"missed_out_deduction", 500.0},
                     {"unpaid_leave_deduction", 1000.0},
                     {"absent_deduction", 2000.0},
                     {"deductions", 4000.0},
                     {"net_pay", 23250.0}};
  // Comparing the dumped text also pins the number types: 26000.0 and 26000 are equal as values
  // but print differently.
  EXPECT_EQ(r.dump(), want.dump());

  // Exempt: no late or missed counts or deductions; the rest as for anyone.
  set("1", "exempt_late", 1);
  const Json e = fetch_salary(db, "2024-05-06", "2024-05-14").rows.at(0);
  EXPECT_EQ(e["late_days"], 0);
  EXPECT_EQ(e["missed_out_days"], 0);
  EXPECT_EQ(e["late_deduction"], 0.0);
  EXPECT_EQ(e["missed_out_deduction"], 0.0);
  // Days away still cost their full 1000; the exemption covers lateness and missed punches alone.
  EXPECT_EQ(e["unpaid_leave_deduction"], 1000.0);
}

// Only a whole number other than "26" and "0" is taken as a fixed divisor, with surrounding spaces
// ignored and values below 1 raised to 1. "26", "0", the two keywords, an empty or missing value
// and text that is no whole number all fall back to counting the month's working days. The test
// for zero is made on the text, so "00" is a fixed number and ends up as 1, while "0" counts the
// calendar.
TEST_F(Salary, DaysPerMonthSettingTable) {
  TodayOverride today("2024-01-01");  // no working day has passed: no absences
  user("1", "Ann", 25000);
  struct Case {
    const char* text;  // nullptr: key missing
    std::int64_t days;
    bool working;
  };
  // February 2024 has 25 working days.
  const Case cases[] = {{"26", 25, true},   {"0", 25, true},     {"auto", 25, true}, {"current_month", 25, true},
                        {"", 25, true},     {nullptr, 25, true}, {"25", 25, false}, {" 20 ", 20, false},
                        {"00", 1, false},   {"-3", 1, false},    {"22.5", 25, true}, {"Auto", 25, true}};
  for (const auto& c : cases) {
    if (c.text)
      setting("salary_days_per_month", c.text);
    else
      unset("salary_days_per_month");
    const auto s = fetch_salary(db, "2024-02-01", "2024-02-29");
    EXPECT_EQ(s.days_per_month, c.days) << (c.text ? c.text : "(missing)");
    EXPECT_EQ(s.working_days, c.working) << (c.text ? c.text : "(missing)");
  }
  // A stored rule with 0 days gives 1; its threshold and fractions need no settings.
  rule("2024-01-01", "9999-12-31", 0);
  setting("salary_late_fraction", "");
  EXPECT_EQ(fetch_salary(db, "2024-02-01", "2024-02-29").days_per_month, 1);
}

TEST_F(Salary, OneWeekStartsFromTheFullMonth) {
  TodayOverride today("2024-03-31");
  user("1", "Ann", 25000);
  // Week of Monday 5 February; the divisor is February's 25 working days,
  // the absences only that week's 6 working days.
  const auto s = fetch_salary(db, "2024-02-05", "2024-02-11");
  EXPECT_EQ(s.days_per_month, 25);
  EXPECT_TRUE(s.working_days);
  const Json r = s.rows.at(0);
  EXPECT_EQ(r["absent_days"], 6);
  // Gross stays the full monthly salary however short the period is. With 25000 / 25 = 1000 a day,
  // six absences take 6000 off and leave 19000.
  EXPECT_EQ(r["gross"], 25000.0);
  EXPECT_EQ(r["absent_deduction"], 6000.0);
  EXPECT_EQ(r["net_pay"], 19000.0);
}

TEST_F(Salary, AbsencesLeaveBleedAndTerminal) {
  TodayOverride today("2024-03-06");  // Wednesday
  user("1", "Ann", 3000, "22:00", "06:00");
  device("DEV1");
  // Monday night shift runs into Tuesday; Tuesday has no shift of its own.
  punch("1", "2024-03-04 22:00:00", "DEV1");
  punch("1", "2024-03-05 06:00:00", "DEV1");
  // Period Mon 4 .. Fri 8: Wed 6 is absent, 7 and 8 lie after today.
  auto r = fetch_salary(db, "2024-03-04", "2024-03-08").rows.at(0);
  // Tuesday is not counted although its only punch closes Monday's night shift: having been there
  // in the morning is enough not to be absent. Today itself does count, which leaves Wednesday as
  // the single absence.
  EXPECT_EQ(r["absent_days"], 1);
  leave("1", "2024-03-06", "casual");
  r = fetch_salary(db, "2024-03-04", "2024-03-08").rows.at(0);
  EXPECT_EQ(r["absent_days"], 0);

  // Punches on another terminal are no presence there, but the employee is still listed.
  device("DEV2");
  r = fetch_salary(db, "2024-03-04", "2024-03-08", {}, "DEV2").rows.at(0);
  // With the terminal filter the DEV1 punches drop out, so Monday and Tuesday turn into absences.
  // Leave belongs to the employee and not to a terminal, so Wednesday stays excused.
  EXPECT_EQ(r["days"], 0);
  EXPECT_EQ(r["absent_days"], 2);  // Mon and Tue; Wed has leave
}

TEST_F(Salary, LinkedMembersLeaveCountsOnceUnderThePrimary) {
  TodayOverride today("2024-03-31");
  const auto id1 = user("1", "Ann", 2600);
  user("2", "Alias");
  link("2", id1);
  setting("salary_days_per_month", "26");
  // Ann works every working day of the week of 4 March except Wednesday,
  // when her alias took unpaid leave.
  for (const char* d : {"2024-03-04", "2024-03-05", "2024-03-07", "2024-03-08", "2024-03-09"}) {
    punch("1", std::string(d) + " 09:00:00");
    punch("1", std::string(d) + " 18:00:00");
  }
  leave("2", "2024-03-06", "unpaid");
  const auto s = fetch_salary(db, "2024-03-04", "2024-03-09");
  // The linked pin gets no row of its own; its leave is booked under pin 1.
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_EQ(s.rows[0]["unpaid_leave_days"], 1);
  EXPECT_EQ(s.rows[0]["absent_days"], 0);  // not deducted a second time as absent
}

TEST_F(Salary, WhoGetsARow) {
  TodayOverride today("2024-01-01");
  user("1", "Paid", 1000);
  user("2", "Unpaid leave only");
  user("3", "Nothing");
  user("4", "Worked without salary");
  punch("4", "2024-02-05 09:00:00");
  punch("9", "2024-02-05 09:00:00");  // no record
  leave("2", "2024-02-07", "unpaid");
  auto s = fetch_salary(db, "2024-02-01", "2024-02-29");
  std::vector<std::string> pins;
  for (const auto& r : s.rows) pins.push_back(r["pin"]);
  // A row needs a salary or unpaid leave. Pin 3 has neither, pin 4 has a shift but no salary, and
  // pin 9 has punches without an employee record, so all three are left out.
  EXPECT_EQ(pins, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(s.rows[1]["monthly_salary"], 0.0);
  EXPECT_EQ(s.rows[1]["net_pay"], 0.0);
  // A missing salary must still come out as the float 0.0, so the column keeps one number type for
  // everybody.
  EXPECT_TRUE(s.rows[1]["monthly_salary"].is_number_float());

  // Selection narrows the employees without shifts.
  s = fetch_salary(db, "2024-02-01", "2024-02-29", {"2"});
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_EQ(s.rows[0]["pin"], "2");
}

// With a divisor of 1 a single day is worth the whole salary of 100, so two unpaid days deduct 200
// from a gross of 100. Pay stops at zero instead of going to -100.
TEST_F(Salary, DeductionsAboveGrossGiveZero) {
  TodayOverride today("2024-03-31");
  user("1", "Ann", 100);
  setting("salary_days_per_month", "1");
  leave("1", "2024-03-04", "unpaid");
  leave("1", "2024-03-05", "unpaid");
  const auto r = fetch_salary(db, "2024-03-04", "2024-03-05").rows.at(0);
  EXPECT_EQ(r["gross"], 100.0);
  EXPECT_EQ(r["net_pay"], 0.0);
  EXPECT_EQ(r["estimated_pay"], 0.0);
}

TEST_F(Salary, FailuresPropagate) {
  TodayOverride today("2024-03-31");
  user("1", "Ann", 100);
  // A busy or broken leave read is a failed payroll, never one without deductions.
  db.execute("ALTER TABLE leave RENAME TO leave_old");
  db.commit();
  // The table is renamed only to make the leave query fail; the error has to reach the caller as
  // it is. The name is put back afterwards so that the next checks fail for their own reasons.
  EXPECT_THROW(fetch_salary(db, "2024-03-01", "2024-03-31"), st::DbError);
  db.execute("ALTER TABLE leave_old RENAME TO leave");
  db.commit();

  // No rule is stored yet, so the fraction is read from the settings. Text that is no number must
  // raise an error that names the key, so that the user knows which setting to correct.
  setting("salary_missed_punchout_fraction", "half");
  try {
    fetch_salary(db, "2024-03-01", "2024-03-31");
    FAIL();
  } catch (const ReportDataError& e) {
    EXPECT_NE(std::string(e.what()).find("salary_missed_punchout_fraction"), std::string::npos);
  }
  setting("salary_missed_punchout_fraction", "0.5");
  rule("2024-01-01", "9999-12-31");
  // From here a stored rule covers the period. A NULL rate in it is reported as bad data and not
  // replaced by a default.
  db.execute("UPDATE attendance_rule SET holiday_rate = NULL");
  db.commit();
  EXPECT_THROW(fetch_salary(db, "2024-03-01", "2024-03-31"), ReportDataError);
}

TEST(LedgerTotals, SumsRoundedExceptDays) {
  // Builds a row with every amount at 0.1, so that a test varies just the net pay and the days.
  auto row = [](double net, std::int64_t days) {
    Json r = Json::object();
    for (const char* k : {"monthly_salary", "overtime_pay", "holiday_work_pay", "gross", "late_deduction",
                          "missed_out_deduction", "unpaid_leave_deduction", "absent_deduction", "deductions"})
      r[k] = 0.1;
    r["days"] = days;
    r["net_pay"] = net;
    return r;
  };
  // 100.1 and 200.2 have no exact binary form, so the exact comparison with 300.3 relies on the
  // total being rounded. Days are added as whole numbers: 22 + 21 = 43.
  const Json t = ledger_totals({row(100.1, 22), row(200.2, 21)});
  EXPECT_EQ(t["net_pay"], 300.3);
  EXPECT_EQ(t["days"], 43);
  EXPECT_EQ(t["gross"], 0.2);
  // Nine amounts plus days and net_pay; a total carries no other keys.
  EXPECT_EQ(t.size(), 11u);

  // Without rows the totals are still all present, but as integer zeros and not as 0.0.
  const Json empty = ledger_totals({});
  for (const auto& [k, v] : empty.items()) {
    EXPECT_TRUE(v.is_number_integer()) << k;
    EXPECT_EQ(v, 0) << k;
  }
  // A row that lacks an amount must fail with the field's name, since skipping it would give a
  // total that is silently too low.
  Json broken = row(1.0, 1);
  broken.erase("absent_deduction");
  try {
    ledger_totals({broken});
    FAIL();
  } catch (const ReportDataError& e) {
    EXPECT_NE(std::string(e.what()).find("absent_deduction"), std::string::npos);
  }
}

using Ledger = ReportDb;

TEST_F(Ledger, RowsBankFieldsAndTotal) {
  TodayOverride today("2024-01-01");  // the period lies ahead: no absences
  setting("salary_days_per_month", "25");
  user("2", "Two", 100.1);
  user("10", "TOTAL", 200.2);
  user("1", "One", 0);
  set("2", "bank_name", "First Bank");
  set("2", "account_no", "123");
  set("10", "bank_name", nullptr);
  leave("1", "2024-02-05", "unpaid");
  const auto rows = fetch_salary_ledger(db, "2024-02-01", "2024-02-29");
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> pins;
  for (const auto& r : rows) pins.push_back(r["pin"]);
  // Pins sort as text, so "10" comes before "2". Pin 1 has no salary and is listed because of its
  // unpaid leave. The total row comes last, with an empty pin.
  EXPECT_EQ(pins, (std::vector<std::string>{"1", "10", "2", ""}));
  const std::vector<std::string> want_keys = {
      "pin", "name", "department", "bank_name", "account_no", "monthly_salary", "days", "overtime_pay",
      "holiday_work_pay", "gross", "late_deduction", "missed_out_deduction", "unpaid_leave_deduction",
      "absent_deduction", "deductions", "net_pay"};
  // The total row has to offer the same columns in the same order as the employees. Its mark is an
  // extra key and is left out of the comparison.
  for (const auto& r : rows) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items())
      if (k != LEDGER_TOTAL_MARK) keys.push_back(k);
    EXPECT_EQ(keys, want_keys);
  }
  EXPECT_EQ(rows[2]["bank_name"], "First Bank");
  // A NULL bank name in the database becomes an empty string.
  EXPECT_EQ(rows[1]["bank_name"], "");
  EXPECT_EQ(rows[0]["monthly_salary"], 0.0);
  // An employee named TOTAL is no total row.
  EXPECT_FALSE(is_ledger_total(rows[1]));
  // The mark decides what a total is, since the name alone would also match the employee in
  // rows[1].
  EXPECT_TRUE(is_ledger_total(rows[3]));
  EXPECT_EQ(rows[3]["name"], "TOTAL");
  EXPECT_EQ(rows[3]["net_pay"], 300.3);
  EXPECT_EQ(rows[3]["days"], 0);
  EXPECT_TRUE(rows[3]["days"].is_number_integer());

  // When nobody is selected the result is empty, without a total row of zeros.
  EXPECT_TRUE(fetch_salary_ledger(db, "2024-02-01", "2024-02-29", {"nobody"}).empty());
}

}  // namespace
}  // namespace talvo::app::service::reports::testing
