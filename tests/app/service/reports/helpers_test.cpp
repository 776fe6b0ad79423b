/*
 * Pins down the helpers that the reports share: rounding and number texts, strict number readers,
 * period resolution, time readers, the grouping of punches into shifts, and the label tables. The
 * period tests set the current day through TodayOverride before they resolve anything, so their
 * expected dates hold whenever they run. The shift tests mostly go through cut, which turns a list
 * of time texts into punch rows, groups them and hands back the time texts per shift, so that an
 * expectation reads as plain lists. Many cases come in pairs on either side of a limit, and
 * changing a limit means moving both.
 */
#include "app/service/reports/common.hpp"
#include "app/service/reports/numbers.hpp"
#include "app/service/reports/period.hpp"
#include "app/service/reports/vocab.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace talvo::app::service::reports {
namespace {

// The binary value decides, not the decimal spelling: 2.675 is stored slightly below its text and
// gives 2.67, while 0.005 is stored slightly above and gives 0.01. 0.125 and 0.375 are stored
// exactly, so they are true ties and go to the even digit, 0.12 and 0.38. Scaling by 100 before
// rounding could turn a near tie into a false one.
TEST(ReportNumbers, RoundsTheExactValueTiesToEven) {
  struct Case {
    double x;
    int places;
    double want;
    const char* text;
  };
  const Case cases[] = {
      {2.675, 2, 2.67, "2.67"},  {0.125, 2, 0.12, "0.12"}, {0.015, 2, 0.01, "0.01"},
      {0.005, 2, 0.01, "0.01"},  {1.005, 2, 1.0, "1.00"},  {0.375, 2, 0.38, "0.38"},
      {76.923076, 1, 76.9, "76.9"}, {0.25, 1, 0.2, "0.2"}, {300.29999999999995, 2, 300.3, "300.30"},
      {-0.125, 2, -0.12, "-0.12"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ compares doubles exactly, so round_to has to return the very double that the
    // wanted literal denotes; 300.29999999999995 must come back as 300.3 itself.
    EXPECT_EQ(round_to(c.x, c.places), c.want) << c.x;
    EXPECT_EQ(fixed_text(c.x, c.places), c.text) << c.x;
  }
  EXPECT_EQ(round_whole(2.5), 2);
  EXPECT_EQ(round_whole(3.5), 4);
  EXPECT_EQ(round_whole(-2.5), -2);
  EXPECT_EQ(round_whole(484.8), 485);
  // Converting a double outside the integer's range is undefined in C++, so such values must raise
  // ReportDataError before the cast. 9.3e18 lies just above 2^63, about 9.22e18, and NaN has no
  // whole value at all.
  EXPECT_THROW(round_whole(1e300, "minutes"), ReportDataError);
  EXPECT_THROW(round_whole(std::numeric_limits<double>::quiet_NaN()), ReportDataError);
  EXPECT_THROW(trunc_whole(9.3e18), ReportDataError);
  // Truncation drops the fraction towards zero, where rounding would give -3.
  EXPECT_EQ(trunc_whole(-2.9), -2);
}

// The text has the fewest digits that read back as the same double. Whole values keep ".0". The
// plain form runs from 0.0001 up to 1e15 in these cases; 1e-05 and 1e16 take an exponent of at
// least two digits.
TEST(ReportNumbers, ShortestRoundTripText) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},     {0.5, "0.5"},         {0.25, "0.25"},   {1.5, "1.5"},
      {0.1, "0.1"},     {1e-05, "1e-05"},     {0.0001, "0.0001"}, {1e16, "1e+16"},
      {1e15, "1000000000000000.0"}, {-3.75, "-3.75"}, {123.456, "123.456"}, {0.0, "0.0"},
      {2.675, "2.675"}, {1.5e-7, "1.5e-07"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(repr_double(x), want);
}

TEST(ReportNumbers, ReadsWholeAndDecimalTexts) {
  EXPECT_EQ(read_whole(" 15 "), 15);
  EXPECT_EQ(read_whole("-3"), -3);
  EXPECT_EQ(read_whole("+7"), 7);
  EXPECT_EQ(read_whole("00"), 0);
  // The whole text must be a decimal integer: a fraction, inner blank or hex prefix refuses it,
  // even "15.0". The last entry exceeds 64 bits and is refused, not clamped.
  for (const char* bad : {"", "15.0", "22.5", "auto", "1 5", "0x10", "99999999999999999999"})
    EXPECT_FALSE(read_whole(bad)) << bad;
  EXPECT_EQ(read_decimal(" 0.25 "), 0.25);
  EXPECT_EQ(read_decimal("1e3"), 1000.0);
  // strtod would take "0x1p3" as 8 and stop quietly at the x of "1.5x"; read_decimal refuses both.
  for (const char* bad : {"", " ", "abc", "1.5x", "0x1p3"}) EXPECT_FALSE(read_decimal(bad)) << bad;
}

TEST(ReportPeriod, ResolvesNamesAndBoundsAgainstToday) {
  TodayOverride fixed("2024-03-20");
  struct Case {
    const char* period;
    const char* from;
    const char* to;
    const char* want_from;
    const char* want_to;
  };
  // Named periods end today and ignore both bounds, even unreadable ones: week is today and the
  // six days before it, 14 to 20 March. Another name with two readable bounds is a range, and
  // reversed bounds come back unswapped. The ISO week forms count from Monday, so day 2 of week 10
  // is 5 March and day 7 is 10 March. The 400 days include both ends: 365 in 2023, 31 in January
  // and 4 in February.
  const Case cases[] = {
      {"day", "", "", "2024-03-20", "2024-03-20"},
      {"week", "nonsense", "", "2024-03-14", "2024-03-20"},
      {"month", "2020-01-01", "2020-01-31", "2024-03-01", "2024-03-20"},
      {"month", "1900-01-01", "2100-12-31", "2024-03-01", "2024-03-20"},
      {"custom", "2024-03-10", "2024-03-01", "2024-03-10", "2024-03-01"},
      {"custom", "20240305", "2024-03-06", "2024-03-05", "2024-03-06"},
      {"custom", "2024-W10-2", "2024W107", "2024-03-05", "2024-03-10"},
      {"last_month", "2023-01-01", "2024-02-04", "2023-01-01", "2024-02-04"},  // 400 days
  };
  for (const auto& c : cases) {
    const auto [f, t] = resolve_period(c.period, c.from, c.to);
    EXPECT_EQ(f, c.want_from) << c.period << " " << c.from << " " << c.to;
    EXPECT_EQ(t, c.want_to) << c.period << " " << c.from << " " << c.to;
  }
  // 2020 has 53 ISO weeks and 2021 has 52, so the same week number is a date in one year and
  // refused in the other.
  EXPECT_EQ(_iso("2020-W53-1"), "2020-12-28");
  for (const char* bad : {"2021-W53-1", "2024-02-30", "2024-065", "2024-03", "2024-W10", "2024-03-05 08:00",
                          " 2024-03-05", "05/01/2024"})
    EXPECT_EQ(_iso(bad), "") << bad;
}

TEST(ReportPeriod, RefusesWhatNamesNoPeriod) {
  TodayOverride fixed("2024-03-20");
  const std::string words =
      "period must be day, week or month, or a range with from and to given as YYYY-MM-DD";
  const std::string too_long = "a report covers at most 400 days \u2014 pick a shorter range";
  // The text member is a reference, so words and too_long must outlive the table. Being a
  // std::string, it also makes the check below compare characters, not pointers. The range ending
  // 2024-02-05 is 401 days, one more than the longest accepted above.
  const struct {
    const char* period;
    const char* from;
    const char* to;
    const std::string& text;
  } cases[] = {
      {"last_month", "", "", words},
      {"Day", "", "", words},
      {"custom", "2024-03-01", "", words},
      {"", "", "2024-03-25", words},
      {"custom", "05/01/2024", "2024-05-31", words},
      {"custom", "2024-02-30", "2024-03-05", words},
      {"custom", "2023-01-01", "2024-02-05", too_long},
      {"custom", "1900-01-01", "2100-12-31", too_long},
  };
  for (const auto& c : cases) {
    try {
      resolve_period(c.period, c.from, c.to);
      // Reached only when nothing was thrown; without it a wrongly accepted period would pass
      // unnoticed.
      ADD_FAILURE() << "accepted " << c.period << " " << c.from << " " << c.to;
    } catch (const PeriodRefusal& e) {
      EXPECT_EQ(e.what(), c.text) << c.period << " " << c.from << " " << c.to;
    }
  }
}

TEST(ReportPeriod, MonthOnItsFirstDayIsOneDay) {
  TodayOverride fixed("2024-04-01");
  EXPECT_EQ(resolve_period("month"), std::make_pair(std::string("2024-04-01"), std::string("2024-04-01")));
}

TEST(ReportTime, Readers) {
  EXPECT_EQ(_time_of_day("2024-03-05 08:07:09"), "08:07");
  EXPECT_EQ(_time_of_day("2024-03-05"), "00:00");
  EXPECT_EQ(_time_of_day("2024-03-05T08:07"), "08:07");
  EXPECT_EQ(_time_of_day(Json(nullptr)), "00:00");

  EXPECT_EQ(_hm_min("9:5"), 545);
  EXPECT_EQ(_hm_min(" 09 : 30 "), 570);
  EXPECT_EQ(_hm_min("24:00"), 1440);
  // Hours and minutes are not held to clock ranges: 25 * 60 + 90 = 1590.
  EXPECT_EQ(_hm_min("25:90"), 1590);
  for (const char* bad : {"09:00:00", "", "0900", "9:x", "999999999999999999:00"})
    EXPECT_FALSE(_hm_min(bad)) << bad;
  EXPECT_FALSE(_hm_min(Json(nullptr)));
  EXPECT_FALSE(_hm_min(Json(900)));

  // An end at or before the start belongs to the next day, so 22:00 to 06:00 is 8 hours and 08:00
  // to 08:00 is 24. A missing or null end, or a null record, falls back to 9 hours.
  auto rec = [](Json s, Json e) { return Json{{"shift_start", s}, {"shift_end", e}}; };
  EXPECT_EQ(_shift_hours(rec("09:00", "18:00")), 9.0);
  EXPECT_EQ(_shift_hours(rec("22:00", "06:00")), 8.0);
  EXPECT_EQ(_shift_hours(rec("08:00", "08:00")), 24.0);
  EXPECT_EQ(_shift_hours(rec("09:00", "17:30")), 8.5);
  EXPECT_EQ(_shift_hours(Json{{"shift_start", "09:00"}}), 9.0);
  EXPECT_EQ(_shift_hours(Json(nullptr)), 9.0);
  EXPECT_EQ(_shift_hours(rec("09:00", nullptr)), 9.0);

  using namespace std::chrono;
  // EARLIEST_DT stands for an unreadable time. The readable text "0001-01-01 00:00:00" yields the
  // same value, so callers cannot tell the two apart.
  EXPECT_EQ(_parse_dt(""), EARLIEST_DT);
  EXPECT_EQ(_parse_dt(Json(nullptr)), EARLIEST_DT);
  EXPECT_EQ(_parse_dt("2024-03-05 25:00:00"), EARLIEST_DT);
  EXPECT_EQ(_parse_dt("0001-01-01 00:00:00"), EARLIEST_DT);
  const DateTime base = DateTime{sys_days{2024y / 3 / 5}};
  EXPECT_EQ(_parse_dt("2024-03-05"), base);
  EXPECT_EQ(_parse_dt("2024-03-05T08:07"), base + 8h + 7min);
  EXPECT_EQ(_parse_dt("2024-03-05 08:07:09.5"), base + 8h + 7min + 9s + 500ms);

  EXPECT_FALSE(_is_exempt(Json::object()));
  EXPECT_FALSE(_is_exempt(Json{{"exempt_late", nullptr}}));
  EXPECT_FALSE(_is_exempt(Json{{"exempt_late", 0}}));
  EXPECT_TRUE(_is_exempt(Json{{"exempt_late", 1}}));
}

// Shifts as lists of time texts per group.
std::vector<std::vector<std::string>> cut(std::vector<std::string> stamps, double gap = 6.0) {
  // All rows carry one pin, since these tests are about times alone; the rows keep the order of
  // stamps, which lets a test pass unsorted input.
  Json punches = Json::array();
  for (auto& s : stamps) punches.push_back(Json{{"pin", "7"}, {"timestamp", s}});
  std::vector<std::vector<std::string>> out;
  for (const auto& g : _group_punches_into_shifts(punches, gap)) {
    std::vector<std::string> ts;
    for (const auto& p : g["punches"]) ts.push_back(p["timestamp"].get<std::string>());
    out.push_back(ts);
  }
  return out;
}

TEST(ReportShifts, GroupsByPairsGapAndDay) {
  using V = std::vector<std::vector<std::string>>;
  EXPECT_TRUE(cut({}).empty());
  // Lunch pause inside, fifteen hours after the fourth punch closes it.
  EXPECT_EQ(cut({"2024-03-05 09:00:00", "2024-03-05 13:00:00", "2024-03-05 14:00:00",
                 "2024-03-05 18:00:00", "2024-03-06 09:00:00"}),
            (V{{"2024-03-05 09:00:00", "2024-03-05 13:00:00", "2024-03-05 14:00:00", "2024-03-05 18:00:00"},
               {"2024-03-06 09:00:00"}}));
  // Night shift and a double shift stay one.
  EXPECT_EQ(cut({"2024-03-05 22:00:00", "2024-03-06 06:00:00"}).size(), 1u);
  EXPECT_EQ(cut({"2024-03-05 06:00:00", "2024-03-05 14:00:00", "2024-03-05 14:30:00", "2024-03-05 22:00:00"}).size(),
            1u);
  // A complete pair may take one more punch up to 24 hours after the first punch, not beyond.
  const std::vector<std::string> pairs = {"2024-03-05 09:00:00", "2024-03-06 01:00:00", "2024-03-06 09:00:00"};
  // The third punch comes 8 hours after the second, so the gap is raised to 10 to leave the
  // 24-hour bound as the deciding rule.
  EXPECT_EQ(cut(pairs, 10.0).size(), 1u);
  auto later = pairs;
  later.back() = "2024-03-06 09:00:01";
  EXPECT_EQ(cut(later, 10.0), (V{{pairs[0], pairs[1]}, {"2024-03-06 09:00:01"}}));
  // A gap of exactly the gap hours keeps the shift open, one second more closes it.
  EXPECT_EQ(cut({"2024-03-05 08:00:00", "2024-03-05 10:00:00", "2024-03-05 16:00:00"}).size(), 1u);
  EXPECT_EQ(cut({"2024-03-05 08:00:00", "2024-03-05 10:00:00", "2024-03-05 16:00:01"}).size(), 2u);
  // Unreadable time first: the readable punch after it opens a new shift.
  EXPECT_EQ(cut({"0000-bad", "2024-03-05 08:00:00"}).size(), 2u);
}

TEST(ReportShifts, ABurstOfTapsCountsAsItsFirstPunch) {
  using V = std::vector<std::vector<std::string>>;
  // Each tap is measured from the punch just before it, kept or not; 60 s is still a tap.
  EXPECT_EQ(cut({"2024-03-08 09:00:05", "2024-03-08 09:00:40", "2024-03-08 18:02:00"}),
            (V{{"2024-03-08 09:00:05", "2024-03-08 18:02:00"}}));
  EXPECT_EQ(cut({"2024-03-08 09:00:00", "2024-03-08 09:01:00", "2024-03-08 18:00:00"}),
            (V{{"2024-03-08 09:00:00", "2024-03-08 18:00:00"}}));
  EXPECT_EQ(cut({"2024-03-08 09:00:00", "2024-03-08 09:00:40", "2024-03-08 09:01:20", "2024-03-08 18:00:00"}),
            (V{{"2024-03-08 09:00:00", "2024-03-08 18:00:00"}}));
  // At 61 seconds the second tap is a real punch and completes a pair. The evening punch then
  // follows almost nine hours later, beyond the 6-hour gap, and opens its own shift.
  EXPECT_EQ(cut({"2024-03-08 09:00:00", "2024-03-08 09:01:01", "2024-03-08 18:00:00"}),
            (V{{"2024-03-08 09:00:00", "2024-03-08 09:01:01"}, {"2024-03-08 18:00:00"}}));
  // One punch stored by two terminals counts once.
  EXPECT_EQ(cut({"2024-03-08 18:00:00", "2024-03-08 09:00:00", "2024-03-08 18:00:00"}),
            (V{{"2024-03-08 09:00:00", "2024-03-08 18:00:00"}}));

  using namespace std::chrono;
  const DateTime t0 = _parse_dt("2024-03-08 09:00:00");
  // The result holds indexes of the kept times. The fourth lies 60 seconds after the third and is
  // dropped; the fifth lies 61 seconds after the fourth and is kept.
  EXPECT_EQ(kept_punches({t0, t0 + 20s, t0 + 50s, t0 + 110s, t0 + 171s}), (std::vector<std::size_t>{0, 4}));
  // Two unreadable times are equal, yet both stay: a zero distance between them does not make a
  // tap.
  EXPECT_EQ(kept_punches({EARLIEST_DT, EARLIEST_DT, t0, t0 + 60s}), (std::vector<std::size_t>{0, 1, 2}));
}

TEST(ReportShifts, AnOpenPairWaitsSixteenHoursFromItsOwnInPunch) {
  using V = std::vector<std::vector<std::string>>;
  // The 6-hour gap does not apply while a pair is open, so 08:00 to 20:00 still pairs. Two limits
  // hold then: 16 hours from the open in-punch and 24 from the shift's first punch. In the second
  // case 05:00 is 15 hours after 14:00 and 20 after 09:00, so it joins.
  const struct {
    const char* name;
    std::vector<std::string> punches;
    V shifts;
  } cases[] = {
      {"double shift: the second pair opens 13 hours after the first punch",
       {"2024-04-01 08:00:00", "2024-04-01 20:00:00", "2024-04-01 21:00:00", "2024-04-02 07:00:00"},
       {{"2024-04-01 08:00:00", "2024-04-01 20:00:00", "2024-04-01 21:00:00", "2024-04-02 07:00:00"}}},
      {"after a lunch pair the open pair is measured from its own in-punch",
       {"2024-03-04 09:00:00", "2024-03-04 13:00:00", "2024-03-04 14:00:00", "2024-03-05 05:00:00"},
       {{"2024-03-04 09:00:00", "2024-03-04 13:00:00", "2024-03-04 14:00:00", "2024-03-05 05:00:00"}}},
      {"a punch-out 16 hours after the in-punch still pairs",
       {"2024-03-04 09:00:00", "2024-03-05 01:00:00"},
       {{"2024-03-04 09:00:00", "2024-03-05 01:00:00"}}},
      {"one second later it opens the next shift",
       {"2024-03-04 09:00:00", "2024-03-05 01:00:01"},
       {{"2024-03-04 09:00:00"}, {"2024-03-05 01:00:01"}}},
      {"18 hours after a lone punch",
       {"2024-03-04 08:00:00", "2024-03-05 02:00:00"},
       {{"2024-03-04 08:00:00"}, {"2024-03-05 02:00:00"}}},
      {"a lone punch does not take the next morning's punch",
       {"2024-03-04 08:40:00", "2024-03-05 08:02:00", "2024-03-05 16:05:00"},
       {{"2024-03-04 08:40:00"}, {"2024-03-05 08:02:00", "2024-03-05 16:05:00"}}},
      {"night shifts pair across midnight; a forgotten punch-out stays on its own night",
       {"2024-03-04 21:55:00", "2024-03-05 06:10:00", "2024-03-05 21:58:00", "2024-03-06 21:50:00",
        "2024-03-07 06:05:00"},
       {{"2024-03-04 21:55:00", "2024-03-05 06:10:00"},
        {"2024-03-05 21:58:00"},
        {"2024-03-06 21:50:00", "2024-03-07 06:05:00"}}},
      {"the 24 hours from the shift's first punch still bound an open pair",
       {"2024-03-04 08:00:00", "2024-03-04 13:00:00", "2024-03-04 17:00:00", "2024-03-05 08:00:01"},
       {{"2024-03-04 08:00:00", "2024-03-04 13:00:00", "2024-03-04 17:00:00"}, {"2024-03-05 08:00:01"}}},
      {"a punch exactly 24 hours after the first still joins",
       {"2024-03-04 08:00:00", "2024-03-04 13:00:00", "2024-03-04 17:00:00", "2024-03-05 08:00:00"},
       {{"2024-03-04 08:00:00", "2024-03-04 13:00:00", "2024-03-04 17:00:00", "2024-03-05 08:00:00"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cut(c.punches), c.shifts) << c.name;
}

TEST(ReportShifts, SortsButKeepsTheFirstGivenPin) {
  Json punches = Json::array({Json{{"pin", "b"}, {"timestamp", "2024-03-05 18:00:00"}},
                              Json{{"pin", "a"}, {"timestamp", "2024-03-05 09:00:00"}}});
  // Both pins land in one group: the grouping does not split by employee, so a caller must pass
  // the punches of one employee at a time.
  const auto groups = _group_punches_into_shifts(punches);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["pin"], "b");
  EXPECT_EQ(groups[0]["date"], "2024-03-05");
  EXPECT_EQ(groups[0]["punches"][0]["timestamp"], "2024-03-05 09:00:00");
  EXPECT_EQ(punches[0]["pin"], "b");  // input untouched
}

TEST(ReportVocab, Tables) {
  EXPECT_EQ(priv_label(1), "Admin");
  EXPECT_EQ(priv_label(2), "Admin");
  EXPECT_EQ(priv_label(14), "Super Admin");
  EXPECT_FALSE(priv_label(12));
  EXPECT_EQ(WEEKDAYS[0], "Monday");
  EXPECT_EQ(WEEKDAYS[6], "Sunday");
  // ASSERT, not EXPECT, because the next line dereferences the pointer; an unknown code gives
  // nullptr.
  ASSERT_NE(card_state("N"), nullptr);
  EXPECT_EQ(card_state("N")->label, "Night shift cont.");
  EXPECT_EQ(CARD_STATES.back().code, "-");
  EXPECT_EQ(card_state("X"), nullptr);
}

}  // namespace
}  // namespace talvo::app::service::reports
