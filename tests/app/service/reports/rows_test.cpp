/*
 * Checks the rows behind the attendance list, the timesheet and the summary against a real
 * database. Each database test writes employees, punches, leave or settings through the fixture,
 * calls a fetch function and compares the JSON rows, in places down to their column order. The
 * timesheet tests cover how punches are paired into shifts and judged for lateness, early leaving
 * and overtime; the summary tests cover the totals per employee. Linked employees recur
 * throughout: a member's punches and leave are reported under the primary's pin.
 */
#include "app/service/reports/access.hpp"
#include "app/service/reports/summary.hpp"
#include "app/service/reports/timesheet.hpp"

#include "report_fixture.hpp"

namespace talvo::app::service::reports::testing {
namespace {

// Returns a vector in the row's own order, so comparing it with a literal list checks the order of
// the columns as well as their names.
std::vector<std::string> keys_of(const Json& row) {
  std::vector<std::string> out;
  for (const auto& [k, v] : row.items()) out.push_back(k);
  return out;
}

using PunchRows = ReportDb;

TEST_F(PunchRows, IdentityGroupsEpochAndWindow) {
  const auto sales = department("Sales");
  const auto id101 = user("101", "Primary");
  user("205", "Member");
  link("205", id101);
  set("205", "dept_id", sales);
  punch("101", "2025-05-01 09:00:00");
  punch("205", "2025-05-01 10:00:00");
  punch("777", "2025-05-01 11:00:00");
  // This punch and the next lie one day outside the period on either side, and should appear when
  // the window is widened by a day.
  punch("101", "2025-04-30 09:00:00");
  punch("101", "2025-05-02 09:00:00");
  // A punch dated 1970-01-01 is left out of the rows even when the period asked for is that very
  // day, as checked below.
  punch("101", "1970-01-01 08:00:00");

  auto rows = fetch_attendance(db, "2025-05-01", "2025-05-01");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(keys_of(rows[0]),
            (std::vector<std::string>{"pin", "name", "department", "timestamp", "verify_method", "punch_type"}));
  // This is the 10:00 punch stored for 205, shown with the primary's pin and name.
  EXPECT_EQ(rows[1]["pin"], "101");
  EXPECT_EQ(rows[1]["name"], "Primary");
  EXPECT_EQ(rows[1]["department"], "Sales");  // the primary has none
  EXPECT_EQ(rows[1]["verify_method"], 1);
  // A pin with no user row keeps its punch, but its name and department are null rather than empty
  // text.
  EXPECT_EQ(rows[2]["pin"], "777");
  EXPECT_TRUE(rows[2]["name"].is_null());
  EXPECT_TRUE(rows[2]["department"].is_null());

  // Selecting the member selects the whole group under the primary.
  rows = fetch_attendance(db, "2025-05-01", "2025-05-01", {"205"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["pin"], "101");
  EXPECT_EQ(rows[1]["pin"], "101");

  // A known and an unknown PIN: both groups' punches.
  rows = fetch_attendance(db, "2025-05-01", "2025-05-01", {"101", "777"});
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(fetch_attendance(db, "2025-05-01", "2025-05-01", {"777"}).size(), 1u);

  EXPECT_TRUE(fetch_attendance(db, "1970-01-01", "1970-01-01").empty());
  // The last argument widens the period by that many days at both ends: the 3 punches of May 1
  // plus those of April 30 and May 2 make 5.
  EXPECT_EQ(fetch_attendance(db, "2025-05-01", "2025-05-01", {}, "", 1).size(), 5u);
  // An unreadable bound: no widening, the plain period's text comparison.
  EXPECT_EQ(fetch_attendance(db, "05/01/2025", "2025-05-01", {}, "", 1),
            fetch_attendance(db, "05/01/2025", "2025-05-01"));
}

// A member's pin is replaced by its primary's and duplicates collapse, so {205, 101} becomes
// {101}. A pin with no user row stays as it is, which lets its punches still be selected.
TEST_F(PunchRows, CanonicalPinsKeepUnknownOnes) {
  const auto id101 = user("101", "Primary");
  user("205", "Member");
  link("205", id101);
  // Takes a copy and sorts it, so the checks don't depend on the order in which the pins come
  // back.
  auto sorted = [](Pins p) {
    std::sort(p.begin(), p.end());
    return p;
  };
  EXPECT_EQ(sorted(_canonical_pins(db, {"205", "101"})), (Pins{"101"}));
  EXPECT_EQ(sorted(_canonical_pins(db, {"101", "999"})), (Pins{"101", "999"}));
  EXPECT_EQ(_canonical_pins(db, {"999"}), (Pins{"999"}));
  EXPECT_TRUE(_canonical_pins(db, {}).empty());
}

TEST_F(PunchRows, TerminalFilterAndHolidaySet) {
  device("DEV1");
  punch("1", "2025-05-01 09:00:00", "DEV1");
  punch("1", "2025-05-01 10:00:00");  // terminal deleted: no serial
  EXPECT_EQ(fetch_attendance(db, "2025-05-01", "2025-05-01", {}, "DEV1").size(), 1u);
  EXPECT_EQ(fetch_attendance(db, "2025-05-01", "2025-05-01").size(), 2u);

  // Blank pieces between the commas, including those made of spaces, must not become dates: six
  // pieces give two holidays.
  setting("holidays", " ,2025-01-01,,2025-02-05, ,");
  EXPECT_EQ(_holidays(db), (std::set<std::string>{"2025-01-01", "2025-02-05"}));
  unset("holidays");
  EXPECT_TRUE(_holidays(db).empty());
}

// Adds employee 1 to the fixture, so a test can state a day as a list of times and read back the
// judged rows.
class Timesheet : public ReportDb {
 protected:
  void SetUp() override {
    // Must run first, because user() needs the open, seeded connection.
    ReportDb::SetUp();
    user("1", "Ann");  // 09:00-18:00; seeded grace 15/15, threshold 0
  }
  // The rows of one day's punches for employee 1.
  ReportRows day(std::initializer_list<const char*> times, const std::string& date = "2024-03-05") {
    // Clears the punches of every employee, so successive calls in one test don't mix. Settings
    // and employee columns changed between calls stay in force.
    db.execute("DELETE FROM attendance");
    db.commit();
    for (const char* t : times) punch("1", date + " " + t);
    return fetch_timesheet(db, date, date);
  }
};

TEST_F(Timesheet, JudgesOneDay) {
  auto r = day({"09:10:00", "18:05:00"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(keys_of(r[0]),
            (std::vector<std::string>{"pin", "name", "department", "date", "in", "out", "office_hours",
                                      "break_hours", "hours", "n", "holiday", "late", "late_min", "early",
                                      "early_min", "half_day", "overtime_min", "missing_punchout"}));
  // 09:10 to 18:05 is 8 h 55 min, or 8.9167 hours, rounded to two decimals.
  EXPECT_EQ(r[0]["office_hours"], 8.92);
  EXPECT_EQ(r[0]["hours"], 8.92);
  EXPECT_EQ(r[0]["break_hours"], 0.0);
  // JSON equality treats integer 0 and 0.0 as equal, so the number type needs its own check.
  EXPECT_TRUE(r[0]["break_hours"].is_number_float());
  EXPECT_EQ(r[0]["late"], false);
  EXPECT_EQ(r[0]["early"], false);
  // Leaving five minutes after the shift's end earns nothing here, because 535 minutes worked is
  // still below the 540 of the shift.
  EXPECT_EQ(r[0]["overtime_min"], 0);
  EXPECT_EQ(r[0]["department"], "");

  struct Late {
    const char* in;
    bool late;
    int late_min;
    bool half;
  };
  // Grace is inclusive: 15 minutes is on time and 16 is late. Once late, the minutes count from
  // the shift start, not from the end of the grace, so 09:16 gives 16 and not 1.
  for (const Late& c : {Late{"09:15:00", false, 0, false}, Late{"09:16:00", true, 16, false},
                        Late{"10:00:00", true, 60, true}}) {
    r = day({c.in, "18:00:00"});
    EXPECT_EQ(r[0]["late"], c.late) << c.in;
    EXPECT_EQ(r[0]["late_min"], c.late_min) << c.in;
    EXPECT_EQ(r[0]["half_day"], c.half) << c.in;
  }
}

TEST_F(Timesheet, SplitDayIsEarlyAndHalf) {
  const auto r = day({"09:00:00", "13:00:00", "14:00:00", "18:00:00"});
  ASSERT_EQ(r.size(), 1u);
  // The two pairs add up to 4 + 4 = 8 office hours, while `hours` spans first to last punch, 9,
  // and the break is the difference.
  EXPECT_EQ(r[0]["office_hours"], 8.0);
  EXPECT_EQ(r[0]["hours"], 9.0);
  EXPECT_EQ(r[0]["break_hours"], 1.0);
  // Early although the last punch is at 18:00: the 60 minutes match the 9-hour shift less the 8
  // hours worked, so a long break counts as a shortfall.
  EXPECT_EQ(r[0]["early"], true);
  EXPECT_EQ(r[0]["early_min"], 60);
  EXPECT_EQ(r[0]["half_day"], true);
  EXPECT_EQ(r[0]["n"], 4);
}

TEST_F(Timesheet, OvertimeThresholdAndEligibility) {
  // 11 hours worked against a 9-hour shift leaves 120 minutes.
  EXPECT_EQ(day({"08:00:00", "19:00:00"})[0]["overtime_min"], 120);
  setting("salary_overtime_after_min", "30");
  // The threshold is subtracted, not merely a gate to pass: 120 - 30 = 90.
  EXPECT_EQ(day({"08:00:00", "19:00:00"})[0]["overtime_min"], 90);
  set("1", "eligible_overtime", 0);
  EXPECT_EQ(day({"08:00:00", "19:00:00"})[0]["overtime_min"], 0);
}

TEST_F(Timesheet, SinglePunchMissingExemptHoliday) {
  auto r = day({"09:05:00"});
  EXPECT_EQ(r[0]["missing_punchout"], true);
  EXPECT_EQ(r[0]["out"], "");
  EXPECT_EQ(r[0]["hours"], 0.0);
  EXPECT_EQ(r[0]["n"], 1);
  // Without an out punch there is no leaving time to judge, so the row is not early. Lateness is
  // still judged from the lone punch, as the next check shows.
  EXPECT_EQ(r[0]["early"], false);
  EXPECT_EQ(day({"09:30:00"})[0]["late_min"], 30);

  // Two terminals storing one punch: it counts once, still missing.
  device("A");
  device("B");
  db.execute("DELETE FROM attendance");
  punch("1", "2024-03-05 09:00:00", "A");
  punch("1", "2024-03-05 09:00:00", "B");
  r = fetch_timesheet(db, "2024-03-05", "2024-03-05");
  EXPECT_EQ(r[0]["n"], 1);
  EXPECT_EQ(r[0]["missing_punchout"], true);

  set("1", "exempt_late", 1);
  // For an exempt employee a lone punch stands for a full day: `out` repeats `in`, and both hour
  // figures take the shift's 9 hours even though the punch came at 09:30.
  r = day({"09:30:00"});
  EXPECT_EQ(r[0]["missing_punchout"], false);
  EXPECT_EQ(r[0]["out"], r[0]["in"]);
  EXPECT_EQ(r[0]["office_hours"], 9.0);
  EXPECT_EQ(r[0]["hours"], 9.0);
  EXPECT_EQ(r[0]["break_hours"], 0.0);
  EXPECT_EQ(r[0]["late"], false);
  set("1", "exempt_late", 0);

  // The exemption was switched off just before, so what follows comes from the holiday alone. Here
  // the lone punch is not missing its partner either, but it earns 0 office hours instead of 9.
  setting("holidays", "2024-03-05");
  r = day({"09:30:00"});
  EXPECT_EQ(r[0]["holiday"], true);
  EXPECT_EQ(r[0]["missing_punchout"], false);
  EXPECT_EQ(r[0]["out"], r[0]["in"]);
  EXPECT_EQ(r[0]["office_hours"], 0.0);
  EXPECT_EQ(r[0]["late"], false);
}

TEST_F(Timesheet, NightShiftBelongsToItsFirstDay) {
  set("1", "shift_start", "22:00");
  set("1", "shift_end", "06:00");
  punch("1", "2025-05-01 21:58:00");
  punch("1", "2025-05-02 06:03:00");
  // With the period ending on May 1, the morning punch of May 2 must still be found to close the
  // shift; the longer period must give the same single row.
  for (const char* to : {"2025-05-01", "2025-05-31"}) {
    const auto r = fetch_timesheet(db, "2025-05-01", to);
    ASSERT_EQ(r.size(), 1u) << to;
    EXPECT_EQ(r[0]["date"], "2025-05-01");
    EXPECT_EQ(r[0]["out"], "2025-05-02 06:03:00");
    EXPECT_EQ(r[0]["office_hours"], 8.08);
    EXPECT_EQ(r[0]["late"], false);
    // 21:58 to 06:03 is 485 minutes against a 480-minute shift.
    EXPECT_EQ(r[0]["overtime_min"], 5);
    EXPECT_EQ(_overnight_bleed(r), (std::map<std::string, std::set<std::string>>{{"1", {"2025-05-02"}}}));
  }
  // The 06:03 punch belongs to the shift of the day before, so asking for May 2 alone must not
  // turn it into a shift of its own.
  EXPECT_TRUE(fetch_timesheet(db, "2025-05-02", "2025-05-02").empty());
}

TEST_F(Timesheet, OrderingGapsAndLinkedMembers) {
  const auto id101 = user("101", "Boss", 0, "10:00", "19:00");
  user("205", "Member", 0, "09:00", "18:00");
  link("205", id101);
  user("9", "Nine");
  user("10", "Ten");
  punch("9", "2025-05-01 09:00:00");
  punch("9", "2025-05-01 18:00:00");
  punch("10", "2025-05-01 09:00:00");
  punch("10", "2025-05-01 18:00:00");
  punch("205", "2025-05-01 10:10:00");
  punch("205", "2025-05-01 19:00:00");
  // 7 hours after the first pair opens a new shift on the same date.
  punch("1", "2025-05-01 08:00:00");
  punch("1", "2025-05-01 12:00:00");
  punch("1", "2025-05-01 19:00:00");
  punch("1", "2025-05-01 23:00:00");
  const auto r = fetch_timesheet(db, "2025-05-01", "2025-05-01");
  std::vector<std::string> pins;
  // Characters 11 to 15 of "YYYY-MM-DD HH:MM:SS" are the hour and minute.
  for (const auto& row : r) pins.push_back(row["pin"].get<std::string>() + "@" + row["in"].get<std::string>().substr(11, 5));
  // Pins sort as text, so 10 and 101 come before 9, and shifts of one pin follow their start time.
  EXPECT_EQ(pins, (std::vector<std::string>{"1@08:00", "1@19:00", "10@09:00", "101@10:10", "9@09:00"}));
  // The member is judged with the primary's 10:00 start: not late at 10:10.
  EXPECT_EQ(r[3]["late"], false);
  // Judged by the member's own 09:00 start, 10:10 would have been 70 minutes late.
  EXPECT_EQ(r[3]["name"], "Boss");

  // Two single punches more than 24 hours apart: two missing punch-outs.
  db.execute("DELETE FROM attendance");
  punch("1", "2025-05-01 08:00:00");
  punch("1", "2025-05-02 08:30:00");
  const auto two = fetch_timesheet(db, "2025-05-01", "2025-05-02");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["missing_punchout"], true);
  EXPECT_EQ(two[1]["missing_punchout"], true);
}

TEST_F(Timesheet, BadSettingFailsNamingTheKey) {
  punch("1", "2024-03-05 09:00:00");
  setting("salary_shift_gap_hours", "six");
  try {
    fetch_timesheet(db, "2024-03-05", "2024-03-05");
    // FAIL() normally records the failure and returns rather than throwing, so the catch below
    // can't hide a call that succeeded.
    FAIL();
  } catch (const ReportDataError& e) {
    EXPECT_NE(std::string(e.what()).find("salary_shift_gap_hours"), std::string::npos);
  }
}

TEST_F(Timesheet, UnreadableBoundsAndRuleValues) {
  punch("1", "2024-03-05 09:00:00");
  punch("1", "2024-03-05 18:00:00");
  // Bounds in another form select with the plain period and compare as texts.
  EXPECT_TRUE(fetch_timesheet(db, "05/03/2024", "06/03/2024").empty());
  // As text, the space after the date in a stored timestamp sorts before "x", so both punches fall
  // under this upper bound. In the case above, timestamps starting with "2" sort after a bound
  // starting with "0".
  EXPECT_EQ(fetch_timesheet(db, "2024-03-05", "2024-03-05x").size(), 1u);
  // A stored rule whose grace is null fails the call, naming the value.
  rule("2024-01-01", "9999-12-31");
  db.execute("UPDATE attendance_rule SET grace_early_min = NULL");
  db.commit();
  try {
    fetch_timesheet(db, "2024-03-05", "2024-03-05");
    FAIL();
  } catch (const ReportDataError& e) {
    EXPECT_NE(std::string(e.what()).find("grace_early_min"), std::string::npos);
  }
  // A real grace is cut to its whole part: 15.9 minutes keeps 09:15 on time.
  db.execute("UPDATE attendance_rule SET grace_early_min = 0, grace_late_min = 15.9");
  // The update also replaces the null early grace, which would otherwise go on failing the call.
  db.commit();
  db.execute("DELETE FROM attendance");
  punch("1", "2024-03-05 09:15:00");
  punch("1", "2024-03-05 18:00:00");
  EXPECT_EQ(fetch_timesheet(db, "2024-03-05", "2024-03-05")[0]["late"], false);
}

// Works on handmade rows without a database. Pin 1 ends on the next day and counts; the others end
// two days later, end the same day, have no out punch, or carry an unreadable date, and are
// skipped without an error.
TEST(OvernightBleed, OnlyTheNextDayCounts) {
  const ReportRows rows = {
      Json{{"pin", "1"}, {"date", "2025-05-01"}, {"in", "2025-05-01 22:00:00"}, {"out", "2025-05-02 06:00:00"}},
      Json{{"pin", "2"}, {"date", "2025-05-01"}, {"in", "2025-05-01 22:00:00"}, {"out", "2025-05-03 06:00:00"}},
      Json{{"pin", "3"}, {"date", "2025-05-01"}, {"in", "2025-05-01 08:00:00"}, {"out", "2025-05-01 18:00:00"}},
      Json{{"pin", "4"}, {"date", "2025-05-01"}, {"in", "2025-05-01 08:00:00"}, {"out", ""}},
      Json{{"pin", "5"}, {"date", "bad"}, {"in", "x"}, {"out", "2025-05-02 06:00:00"}},
  };
  EXPECT_EQ(_overnight_bleed(rows), (std::map<std::string, std::set<std::string>>{{"1", {"2025-05-02"}}}));
}

using Summary = ReportDb;

TEST_F(Summary, PercentLeaveAndLinkedMembers) {
  const auto id1 = user("1", "Ann");
  user("2", "Member");
  link("2", id1);
  // Ten shifts in March 2024; Saturday 9 and Friday 15 without punch-out.
  for (const char* d : {"04", "05", "06", "07", "08", "09", "11", "13", "14", "15"}) {
    const std::string date = std::string("2024-03-") + d;
    punch("1", date + " 09:00:00");
    // The 9th and 15th get a lone morning punch, so they count as present and as missing a
    // punch-out but add no hours.
    if (std::string(d) != "09" && std::string(d) != "15") punch("1", date + " 18:00:00");
  }
  leave("2", "2024-03-20", "Unpaid");  // a member's unpaid day counts for the primary
  leave("1", "2024-03-21", "sick");
  const auto rows = fetch_attendance_summary(db, "2024-03-01", "2024-03-31");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(keys_of(rows[0]), (std::vector<std::string>{"pin", "name", "department", "present", "missing_out", "late",
                                                         "leave_days", "hours", "overtime_min", "attendance_pct"}));
  EXPECT_EQ(rows[0]["present"], 10);
  EXPECT_EQ(rows[0]["missing_out"], 2);
  // Just the unpaid day counts, whatever the case of its letters; the sick day does not.
  EXPECT_EQ(rows[0]["leave_days"], 1);
  EXPECT_EQ(rows[0]["hours"], 72.0);  // 8 complete shifts of 9 hours
  // 10 / 13 to one decimal, where 13 matches 10 present, 2 missing punch-outs and 1 leave day.
  EXPECT_EQ(rows[0]["attendance_pct"], 76.9);

  // An employee with unpaid leave and no shift has no row.
  user("3", "Away");
  leave("3", "2024-03-05", "unpaid");
  EXPECT_EQ(fetch_attendance_summary(db, "2024-03-01", "2024-03-31").size(), 1u);
}

TEST_F(Summary, TerminalNarrowsShiftsNotLeave) {
  user("1", "Ann");
  device("DEV1");
  device("DEV2");
  punch("1", "2024-03-05 09:00:00", "DEV1");
  punch("1", "2024-03-05 18:00:00", "DEV1");
  punch("1", "2024-03-06 09:00:00", "DEV2");
  punch("1", "2024-03-06 18:00:00", "DEV2");
  leave("1", "2024-03-07", "unpaid");
  const auto rows = fetch_attendance_summary(db, "2024-03-01", "2024-03-31", {}, "DEV1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["present"], 1);
  EXPECT_EQ(rows[0]["leave_days"], 1);
  // Leave has no terminal, so the filter drops the DEV2 shift but keeps the unpaid day: 1 present
  // out of 1 + 1.
  EXPECT_EQ(rows[0]["attendance_pct"], 50.0);
}

TEST_F(Summary, FailedLeaveReadFailsTheSummary) {
  user("1", "Ann");
  punch("1", "2024-03-05 09:00:00");
  punch("1", "2024-03-05 18:00:00");
  // Shows that the data gives a full result first, so the later exception can be put down to the
  // dropped table. The error must reach the caller instead of passing for zero leave days.
  EXPECT_EQ(fetch_attendance_summary(db, "2024-03-05", "2024-03-05")[0]["attendance_pct"], 100.0);
  db.execute("DROP TABLE leave");
  db.commit();
  EXPECT_THROW(fetch_attendance_summary(db, "2024-03-05", "2024-03-05"), st::DbError);
}

}  // namespace
}  // namespace talvo::app::service::reports::testing
