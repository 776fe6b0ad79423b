// Real punch logs: bursts of taps, double shifts, forgotten punches, grace and sums, through the
// timesheet, the summary, the salary rows and the attendance card on a real
// database file.
#include "app/service/reports/card.hpp"
#include "app/service/reports/csv.hpp"
#include "app/service/reports/columns.hpp"
#include "app/service/reports/salary.hpp"
#include "app/service/reports/summary.hpp"
#include "app/service/reports/timesheet.hpp"

#include "report_fixture.hpp"

#include <algorithm>
#include <random>

namespace talvo::app::service::reports::testing {
namespace {

// One expected timesheet row. The date is the day of the shift's first punch, even when the last
// punch falls on the next day.
struct Shift {
  const char* date;
  const char* in;
  const char* out;  // "" for a missing punch-out
  bool missing;
  bool late;
  // Rounded to two decimals: 09:00:05 to 18:02:00 is 9 h 1 min 55 s, or 9.0319 hours, expected as
  // 9.03.
  double office_hours;  // the hours of the shift's pairs
  const char* card;     // the day code on the card
};

struct Example {
  const char* name;
  const char* start;
  const char* end;
  bool exempt;
  std::int64_t rule_grace;  // late grace of a stored rule over the period; -1: the settings
  std::vector<const char*> punches;
  // The period selects shifts by their starting day: the double shift is asked for with 2024-04-01
  // alone and still includes its punch-out on 2 April.
  const char* from;
  const char* to;
  std::vector<Shift> shifts;
  std::int64_t overtime_min;  // summed over the period
};

// Overtime is the paired time beyond the scheduled hours, in whole minutes. The double shift has
// 12 + 10 = 22 hours against 9, so 780 minutes; the two complete night shifts have 8.25 hours
// against 8, so 15 minutes each and 30 in all. Those shifts show "O" on the card, a shift without
// a punch-out "M", a late one "L". With a start of 09:00 and 25 minutes of grace, 09:20 is on time
// and 09:42 is late.
std::vector<Example> examples() {
  return {
      {"double shift with an hour's pause",
       "09:00",
       "18:00",
       false,
       -1,
       {"2024-04-01 08:00:00", "2024-04-01 20:00:00", "2024-04-01 21:00:00", "2024-04-02 07:00:00"},
       "2024-04-01",
       "2024-04-01",
       {{"2024-04-01", "2024-04-01 08:00:00", "2024-04-02 07:00:00", false, false, 22.0, "O"}},
       22 * 60 - 9 * 60},
      {"a second tap after exactly a minute",
       "09:00",
       "18:00",
       false,
       -1,
       {"2024-03-08 09:00:00", "2024-03-08 09:01:00", "2024-03-08 18:00:00"},
       "2024-03-08",
       "2024-03-08",
       {{"2024-03-08", "2024-03-08 09:00:00", "2024-03-08 18:00:00", false, false, 9.0, "P"}},
       0},
      {"a burst of taps 40 seconds apart",
       "09:00",
       "18:00",
       false,
       -1,
       {"2024-03-08 09:00:00", "2024-03-08 09:00:40", "2024-03-08 09:01:20", "2024-03-08 18:00:00"},
       "2024-03-08",
       "2024-03-08",
       {{"2024-03-08", "2024-03-08 09:00:00", "2024-03-08 18:00:00", false, false, 9.0, "P"}},
       0},
      {"double tap at the start of the day",
       "09:00",
       "18:00",
       false,
       -1,
       {"2024-03-08 09:00:05", "2024-03-08 09:00:40", "2024-03-08 18:02:00"},
       "2024-03-08",
       "2024-03-08",
       {{"2024-03-08", "2024-03-08 09:00:05", "2024-03-08 18:02:00", false, false, 9.03, "O"}},
       2},
      {"exempt employee forgets a punch-out",
       "08:00",
       "16:00",
       true,
       -1,
       {"2024-03-04 08:40:00", "2024-03-05 08:02:00", "2024-03-05 16:05:00"},
       "2024-03-04",
       "2024-03-05",
       // an exempt lone punch is credited a full shift and never flagged
       {{"2024-03-04", "2024-03-04 08:40:00", "2024-03-04 08:40:00", false, false, 8.0, "P"},
        {"2024-03-05", "2024-03-05 08:02:00", "2024-03-05 16:05:00", false, false, 8.05, "O"}},
       3},
      {"night shift with a forgotten punch-out",
       "22:00",
       "06:00",
       false,
       -1,
       {"2024-03-04 21:55:00", "2024-03-05 06:10:00", "2024-03-05 21:58:00", "2024-03-06 21:50:00",
        "2024-03-07 06:05:00"},
       "2024-03-04",
       "2024-03-06",
       {{"2024-03-04", "2024-03-04 21:55:00", "2024-03-05 06:10:00", false, false, 8.25, "O"},
        {"2024-03-05", "2024-03-05 21:58:00", "", true, false, 0.0, "M"},
        {"2024-03-06", "2024-03-06 21:50:00", "2024-03-07 06:05:00", false, false, 8.25, "O"}},
       30},
      {"a punch 18 hours after a lone punch",
       "09:00",
       "18:00",
       false,
       -1,
       {"2024-04-01 08:00:00", "2024-04-02 02:00:00"},
       "2024-04-01",
       "2024-04-02",
       {{"2024-04-01", "2024-04-01 08:00:00", "", true, false, 0.0, "M"},
        {"2024-04-02", "2024-04-02 02:00:00", "", true, false, 0.0, "M"}},
       0},
      {"within the rule's 25 minutes of grace",
       "09:00",
       "18:00",
       false,
       25,
       {"2024-04-01 09:20:00", "2024-04-01 18:20:00"},
       "2024-04-01",
       "2024-04-01",
       {{"2024-04-01", "2024-04-01 09:20:00", "2024-04-01 18:20:00", false, false, 9.0, "P"}},
       0},
      {"past the rule's 25 minutes of grace",
       "09:00",
       "18:00",
       false,
       25,
       {"2024-04-01 09:42:00", "2024-04-01 18:42:00"},
       "2024-04-01",
       "2024-04-01",
       {{"2024-04-01", "2024-04-01 09:42:00", "2024-04-01 18:42:00", false, true, 9.0, "L"}},
       0},
  };
}

using Pairing = ReportDb;

// Each example goes through all four reports, so a change to pairing, lateness or overtime that
// reaches just one of them shows up as a disagreement.
TEST_F(Pairing, WorkedExamplesHoldInEveryReport) {
  // Later than every example's period, so that none of the days asked for lies in the future.
  TodayOverride today("2024-12-31");
  for (const Example& ex : examples()) {
    SCOPED_TRACE(ex.name);
    // The examples share one database, so punches, employees and rules of the previous one must go
    // first; a leftover rule would change the grace of an example that expects the settings.
    db.execute("DELETE FROM attendance");
    db.execute("DELETE FROM user");
    db.execute("DELETE FROM attendance_rule");
    db.commit();
    user("1", "Ann", 20000, ex.start, ex.end);
    set("1", "exempt_late", ex.exempt ? 1 : 0);
    if (ex.rule_grace >= 0) {
      const auto id = rule("2024-01-01", "2024-12-31");
      // The two examples with a rule work exactly nine hours, so they expect no overtime even with
      // the threshold at 0.
      db.execute("UPDATE attendance_rule SET grace_late_min = ?, overtime_min_threshold = 0 WHERE id = ?",
                 {ex.rule_grace, id});
      db.commit();
    }
    for (const char* p : ex.punches) punch("1", p);

    const auto ts = fetch_timesheet(db, ex.from, ex.to);
    // The loop below indexes both lists with i, so a difference in length has to stop the test
    // here.
    ASSERT_EQ(ts.size(), ex.shifts.size());
    std::int64_t missing = 0, late = 0;
    for (std::size_t i = 0; i < ts.size(); ++i) {
      const Shift& want = ex.shifts[i];
      EXPECT_EQ(ts[i]["date"], want.date) << i;
      EXPECT_EQ(ts[i]["in"], want.in) << i;
      EXPECT_EQ(ts[i]["out"], want.out) << i;
      EXPECT_EQ(ts[i]["missing_punchout"], want.missing) << i;
      EXPECT_EQ(ts[i]["office_hours"], want.office_hours) << i;
      // No example leaves early, and a shift without a punch-out must not be reported as early
      // either.
      EXPECT_EQ(ts[i]["early"], false) << i;
      EXPECT_EQ(ts[i]["late"], want.late) << i;
      missing += want.missing ? 1 : 0;
      late += want.late ? 1 : 0;
    }

    const auto summary = fetch_attendance_summary(db, ex.from, ex.to);
    ASSERT_EQ(summary.size(), 1u);
    // A shift with a missing punch-out still counts as present: the night example expects three
    // present and one missing. The salary days below follow the same count.
    EXPECT_EQ(summary[0]["present"], static_cast<std::int64_t>(ex.shifts.size()));
    EXPECT_EQ(summary[0]["missing_out"], missing);
    EXPECT_EQ(summary[0]["late"], late);
    EXPECT_EQ(summary[0]["overtime_min"], ex.overtime_min);

    const auto salary = fetch_salary(db, ex.from, ex.to).rows;
    ASSERT_EQ(salary.size(), 1u);
    EXPECT_EQ(salary[0]["days"], static_cast<std::int64_t>(ex.shifts.size()));
    EXPECT_EQ(salary[0]["missed_out_days"], missing);
    EXPECT_EQ(salary[0]["late_days"], late);
    EXPECT_EQ(salary[0]["overtime_min"], ex.overtime_min);

    const auto cards = fetch_attendance_card(db, ex.from, ex.to);
    ASSERT_EQ(cards.size(), 1u);
    for (const Shift& want : ex.shifts) {
      const auto& days = cards[0]["days"];
      // The card's days are looked up by date, not by position, and the ASSERT below guards the
      // dereferences that follow it.
      const auto day = std::find_if(days.begin(), days.end(), [&](const Json& d) { return d["iso"] == want.date; });
      ASSERT_NE(day, days.end()) << want.date;
      EXPECT_EQ((*day)["status"], want.card) << want.date;
      // Characters 11 to 15 of "2024-04-01 08:00:00" are "08:00", the form in which the card shows
      // the punch.
      EXPECT_EQ((*day)["in"], std::string(want.in).substr(11, 5)) << want.date;
    }
  }
}

TEST_F(Pairing, SumsOfRoundedValuesStayRounded) {
  user("1", "Ann");
  // Shifts of 0.1 and 0.2 hours: their plain sum is 0.30000000000000004.
  punch("1", "2024-03-04 09:00:00");
  // Six minutes is 0.1 hours and well past the 60 seconds of a tap, so this is a real punch-out;
  // the twelve minutes of the next day make 0.2.
  punch("1", "2024-03-04 09:06:00");
  punch("1", "2024-03-05 09:00:00");
  punch("1", "2024-03-05 09:12:00");
  const auto rows = fetch_attendance_summary(db, "2024-03-04", "2024-03-05");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["hours"], 0.3);
  const std::string csv = to_csv(rows, order_of("attendance_summary"), "attendance_summary");
  // The commas on both sides match a whole cell, so 0.3 cannot be found merely as the start of a
  // longer number.
  EXPECT_NE(csv.find(",0.3,"), std::string::npos) << csv;
  EXPECT_EQ(csv.find("0.30000000000000004"), std::string::npos) << csv;

  // The same sum through ledger_totals, where 0.1 + 0.2 must again come out as 0.3 in the money
  // columns, while days adds up as a whole number.
  ReportRows ledger;
  for (double pay : {0.1, 0.2}) {
    Json r = Json::object();
    for (const char* k : {"monthly_salary", "overtime_pay", "holiday_work_pay", "gross", "late_deduction",
                          "missed_out_deduction", "unpaid_leave_deduction", "absent_deduction", "deductions",
                          "net_pay"})
      r[k] = pay;
    r["days"] = 1;
    ledger.push_back(r);
  }
  const Json totals = ledger_totals(ledger);
  EXPECT_EQ(totals["net_pay"], 0.3);
  EXPECT_EQ(totals["gross"], 0.3);
  EXPECT_EQ(totals["days"], 2);
}

// ---------------------------------------------------------------- a month of punch logs

struct Schedule {
  // The texts go into the employee record and the minutes below drive the generated punches, so
  // both must name the same times.
  const char* start;
  const char* end;
  int start_min;
  int end_min;  // past the start day's midnight (night shifts end the next day)
  bool exempt;
};

// 30 * 60 is 06:00 on the following day. Only the first schedule is longer than eight hours, which
// decides in month_of who gets lunch pairs.
constexpr Schedule kSchedules[] = {
    {"09:00", "18:00", 9 * 60, 18 * 60, false},
    {"22:00", "06:00", 22 * 60, 30 * 60, false},
    {"08:00", "16:00", 8 * 60, 16 * 60, true},
};

std::string stamp(int day, int second_of_day) {
  // March 2024 has 31 days; a night shift's punch-out may fall on April 1.
  int month = 3;
  // Carries seconds past midnight into the day. For day 30 and 30 * 3600 seconds, one step leaves
  // 21600 seconds on day 31, giving "2024-03-31 06:00:00". The argument must not be negative, as
  // nothing borrows from the previous day; the earliest start, 08:00 less ten minutes, stays clear
  // of that.
  while (second_of_day >= 86400) {
    second_of_day -= 86400;
    ++day;
  }
  if (day > 31) {
    day -= 31;
    month = 4;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "2024-%02d-%02d %02d:%02d:%02d", month, day, second_of_day / 3600,
                second_of_day / 60 % 60, second_of_day % 60);
  return buf;
}

// A month of one employee's shifts (Sundays off): each shift a list of punch times.
std::vector<std::vector<std::string>> month_of(const Schedule& s, std::mt19937& rng) {
  // In seconds: arrivals run from 10 minutes early to 14 minutes late, departures from 5 minutes
  // early to 40 minutes late. The draws come from the shared generator, so adding or reordering
  // one changes all the data after it.
  std::uniform_int_distribution<int> in_jitter(-600, 840), out_jitter(-300, 2400), coin(0, 9);
  std::vector<std::vector<std::string>> shifts;
  for (int day = 1; day <= 31; ++day) {
    if (day % 7 == 3) continue;  // the Sundays of March 2024: 3, 10, 17, 24, 31
    std::vector<std::string> p;
    p.push_back(stamp(day, s.start_min * 60 + in_jitter(rng)));
    // The coin gives a lunch pair in three of ten cases, and it is drawn only when the schedule
    // exceeds eight hours.
    if (s.end_min - s.start_min > 8 * 60 && coin(rng) < 3) {  // a lunch pair now and then
      const int lunch = (s.start_min + 4 * 60) * 60 + in_jitter(rng);
      p.push_back(stamp(day, lunch));
      // The pause is always 45 minutes, far above a tap and far below the 6-hour gap, so both
      // pairs stay in one shift.
      p.push_back(stamp(day, lunch + 45 * 60));
    }
    p.push_back(stamp(day, s.end_min * 60 + out_jitter(rng)));
    shifts.push_back(std::move(p));
  }
  return shifts;
}

Json without(const Json& row, std::initializer_list<const char*> keys) {
  Json out = row;
  for (const char* k : keys) out.erase(k);
  return out;
}

// A forgotten punch leaves an open pair that takes the next punch within OPEN_PAIR_LIMIT, so its
// damage may run on over the following shifts, but never past a rest longer than that limit.
TEST_F(Pairing, DamageStopsAtTheNextLongRest) {
  // A fixed seed repeats the same months on each run with one standard library. The distributions
  // are not specified to the digit, so another library may draw other months, and the checks must
  // hold for any of them.
  std::mt19937 rng(20240301);
  // Two employees with the same schedule and the same month of punches: pin keeps the log whole,
  // damaged_pin has one punch forgotten or tapped twice.
  struct Trial {
    std::string pin, damaged_pin;
    std::string first;  // the damaged shift's first punch
    std::string last;   // the last punch before the first rest of more than OPEN_PAIR_LIMIT after it
    bool tap;
  };
  std::vector<Trial> trials;
  int n = 0;
  for (const Schedule& s : kSchedules) {
    for (int k = 0; k < 12; ++k, ++n) {
      // n runs on across the schedules, which keeps the pins unique over all 36 trials. Every
      // third trial is a double tap, four for each schedule.
      Trial t{"e" + std::to_string(n), "d" + std::to_string(n), "", "", k % 3 == 0};
      for (const auto& pin : {t.pin, t.damaged_pin}) {
        user(pin, pin, 26000, s.start, s.end);
        set(pin, "exempt_late", s.exempt ? 1 : 0);
      }
      // Drawn once for both employees, so a difference between their rows can come only from the
      // damage.
      const auto shifts = month_of(s, rng);
      const std::size_t hit_at = std::uniform_int_distribution<std::size_t>(0, shifts.size() - 1)(rng);
      const auto& hit = shifts[hit_at];
      t.first = hit.front();
      std::size_t end = hit_at;
      // Extends the affected stretch while the rest before the next shift is short enough for an
      // open pair to bridge. With a 09:00 to 18:00 schedule the nights last about 15 hours, so the
      // damage can run on up to the day off, where Saturday evening to Monday morning is about 39
      // hours.
      while (end + 1 < shifts.size() &&
             _parse_dt(shifts[end + 1].front()) - _parse_dt(shifts[end].back()) <= OPEN_PAIR_LIMIT)
        ++end;
      t.last = shifts[end].back();
      const std::size_t which = std::uniform_int_distribution<std::size_t>(0, hit.size() - 1)(rng);
      for (const auto& shift : shifts) {
        for (std::size_t i = 0; i < shift.size(); ++i) {
          db.execute("INSERT INTO attendance (pin, timestamp, verify_method, punch_type) VALUES (?, ?, 1, '0')",
                     {t.pin, shift[i]});
          // Compares addresses to recognise the damaged shift, so hit must stay a reference into
          // shifts and the loop must not copy its elements.
          const bool here = &shift == &hit && i == which;
          if (here && !t.tap) continue;  // a forgotten punch
          db.execute("INSERT INTO attendance (pin, timestamp, verify_method, punch_type) VALUES (?, ?, 1, '0')",
                     {t.damaged_pin, shift[i]});
          if (here) {  // a second tap within the minute
            const int secs = std::uniform_int_distribution<int>(1, 59)(rng);
            // Rebuilds the time from the text's day, hour, minute and second, and lets stamp carry
            // any overflow. The month is not read: stamp starts from March, which fits because 31
            // March is a day off and the last night shift ends that morning.
            const std::string tap = stamp(std::stoi(shift[i].substr(8, 2)),
                                          std::stoi(shift[i].substr(11, 2)) * 3600 +
                                              std::stoi(shift[i].substr(14, 2)) * 60 + std::stoi(shift[i].substr(17, 2)) +
                                              secs);
            db.execute("INSERT INTO attendance (pin, timestamp, verify_method, punch_type) VALUES (?, ?, 1, '0')",
                       {t.damaged_pin, tap});
          }
        }
      }
      trials.push_back(t);
    }
  }
  db.commit();

  const auto rows = fetch_timesheet(db, "2024-03-01", "2024-03-31");
  for (const Trial& t : trials) {
    SCOPED_TRACE(t.pin + (t.tap ? " double tap" : " forgotten punch") + " on the shift from " + t.first);
    // Pin and name differ between the two employees by design and are removed, so that equal
    // shifts compare as equal rows.
    std::vector<Json> clean, damaged;
    for (const auto& r : rows) {
      if (r["pin"] == t.pin) clean.push_back(without(r, {"pin", "name"}));
      if (r["pin"] == t.damaged_pin) damaged.push_back(without(r, {"pin", "name"}));
    }
    // 31 days less five Sundays make 26 shifts. Without this check, an empty report would let the
    // comparisons for a double tap pass.
    ASSERT_GE(clean.size(), 26u);
    for (const auto& r : clean) EXPECT_FALSE(r["missing_punchout"].get<bool>()) << r.dump();
    if (t.tap) {
      // A tap must leave no trace at all: same rows, same values, same order.
      EXPECT_EQ(damaged, clean);
      continue;
    }
    // Every other shift is as it was; what differs lies between the damaged shift and the rest.
    for (const auto& r : clean) {
      const std::string in = r["in"].get<std::string>();
      // Comparing the texts gives time order, because the timestamps have fixed width and run from
      // year to second. Shifts that start inside the affected stretch may differ and are skipped.
      if (in >= t.first && in <= t.last) continue;
      EXPECT_NE(std::find(damaged.begin(), damaged.end(), r), damaged.end()) << r.dump();
    }
    std::size_t changed = 0;
    for (const auto& r : damaged) {
      if (std::find(clean.begin(), clean.end(), r) != clean.end()) continue;
      ++changed;
      EXPECT_GE(r["in"].get<std::string>(), t.first) << r.dump();
      EXPECT_LE(r["in"].get<std::string>(), t.last) << r.dump();
      // A missing punch-out is an empty text, which sorts before any timestamp and so passes here.
      EXPECT_LE(r["out"].get<std::string>(), t.last) << r.dump();
    }
    // A forgotten punch has to change at least one row, or the bounds above would have been
    // checked against nothing.
    EXPECT_GE(changed, 1u);
  }
}

}  // namespace
}  // namespace talvo::app::service::reports::testing
