/*
 * Checks the holiday catalogue and the Easter calculation behind some of its dates. The tests call
 * holiday_catalog with a country and a year and read the JSON reply: known dates by name, then the
 * order and layout of the list, the run of Eid days, and how default or refused input is answered.
 * Each test builds its own replies and shares no state, so they can run in any order. Two small
 * helpers turn dates into ISO text and look up a name by date.
 */
#include "app/service/policy/holidays.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <string>

namespace policy = talvo::app::service::policy;
using nlohmann::ordered_json;

namespace {

std::string iso(const date::year_month_day& d) { return date::format("%F", d); }

// The name listed on a date, or "" when the date holds none.
std::string name_on(const ordered_json& reply, const std::string& day) {
  for (const auto& h : reply["holidays"]) {
    // The first match wins. Where two holidays share a date, only the one listed first can be seen
    // through this helper.
    if (h["date"] == day) return h["name"];
  }
  return "";
}

}  // namespace

TEST(HolidayCatalog, FixedDatesPerCountry) {
  struct Case {
    const char* country;
    int year;
    const char* date;
    const char* name;  // "" : no holiday on that date
  };
  // Moved days are looked up on the day they move to: 4 July 2021 is a Sunday, so the row expects
  // Monday the 5th, and 1 July 2018 is a Sunday, so Canada Day is expected on the 2nd.
  const Case cases[] = {
      {"US", 2024, "2024-07-04", "Independence Day"},
      {"US", 2024, "2024-11-28", "Thanksgiving Day"},
      {"US", 2024, "2024-05-27", "Memorial Day"},
      {"US", 2021, "2021-12-31", "New Year's Day (observed)"},  // 2022-01-01 is a Saturday
      {"US", 2021, "2021-07-05", "Independence Day (observed)"},
      {"US", 2020, "2020-06-19", ""},  // Juneteenth is a holiday from 2021
      {"PK", 2025, "2025-08-14", "Independence Day"},
      {"PK", 2025, "2025-03-23", "Pakistan Day"},
      {"PK", 2025, "2025-12-25", "Quaid-e-Azam Day"},
      {"GB", 2024, "2024-12-25", "Christmas Day"},
      {"GB", 2024, "2024-12-26", "Boxing Day"},
      {"GB", 2024, "2024-05-06", "Early May Bank Holiday"},
      {"GB", 2024, "2024-08-26", "Summer Bank Holiday"},
      // Christmas on a Sunday: Boxing Day keeps the Monday, Christmas moves to the Tuesday.
      {"GB", 2022, "2022-12-27", "Christmas Day (substitute day)"},
      // Christmas on a Saturday, Boxing Day on the Sunday: Monday and Tuesday.
      {"GB", 2021, "2021-12-27", "Christmas Day (substitute day)"},
      {"GB", 2021, "2021-12-28", "Boxing Day (substitute day)"},
      {"GB", 2022, "2022-01-03", "New Year's Day (substitute day)"},
      {"CA", 2024, "2024-05-20", "Victoria Day"},
      {"CA", 2025, "2025-05-19", "Victoria Day"},
      {"CA", 2026, "2026-05-18", "Victoria Day"},  // the Monday before 25 May, never the 25th
      {"CA", 2024, "2024-07-01", "Canada Day"},
      {"CA", 2018, "2018-07-02", "Canada Day (substitute day)"},
      {"CA", 2024, "2024-10-14", "Thanksgiving Day"},
      {"AE", 2024, "2024-12-02", "National Day"},
      {"SA", 2024, "2024-09-23", "National Day"},
      {"SA", 2024, "2024-02-22", "Founding Day"},
      {"QA", 2024, "2024-12-18", "National Day"},
      {"QA", 2024, "2024-02-13", "National Sport Day"},
      {"OM", 2024, "2024-11-20", "National Day"},
      {"KW", 2024, "2024-02-25", "National Day"},
      {"KW", 2024, "2024-02-26", "Liberation Day"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.country) + " " + c.date);
    const ordered_json reply = policy::holiday_catalog(c.country, c.year);
    // A refused reply carries an empty list, so without this check the row expecting "" would pass
    // on a failed call. ASSERT also ends the whole test, leaving later rows unchecked.
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    EXPECT_EQ(name_on(reply, c.date), c.name);
  }
}

TEST(HolidayCatalog, EasterFollowsTheComputus) {
  // 25 April, in 1943 and 2038, is the latest date Easter can take, and 23 March 2008 is one day
  // after the earliest.
  const std::pair<int, const char*> known[] = {{2000, "2000-04-23"}, {2008, "2008-03-23"}, {2011, "2011-04-24"},
                                               {2019, "2019-04-21"}, {2024, "2024-03-31"}, {2025, "2025-04-20"},
                                               {2038, "2038-04-25"}, {1943, "1943-04-25"}};
  for (const auto& [year, day] : known) EXPECT_EQ(iso(policy::easter_sunday(year)), day) << year;

  // The feasts tied to Easter are checked through the catalogue: 31 March 2024 less two days gives
  // 29 March, and plus one day crosses into April.
  const ordered_json gb = policy::holiday_catalog("GB", 2024);
  EXPECT_EQ(name_on(gb, "2024-03-29"), "Good Friday");
  EXPECT_EQ(name_on(gb, "2024-04-01"), "Easter Monday");
  EXPECT_EQ(name_on(policy::holiday_catalog("CA", 2025), "2025-04-18"), "Good Friday");
}

TEST(HolidayCatalog, EveryCountryListsItsYearSortedAndCounted) {
  for (const auto& country : {"PK", "AE", "US", "SA", "GB", "CA", "QA", "OM", "KW"}) {
    // 2000 is a leap year while 2100 is not, so both century rules are passed through.
    for (const int year : {1990, 2000, 2024, 2025, 2100}) {
      SCOPED_TRACE(std::string(country) + " " + std::to_string(year));
      const ordered_json reply = policy::holiday_catalog(country, year);
      ASSERT_TRUE(reply["ok"]) << reply.dump();
      std::vector<std::string> keys;
      for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
      // ordered_json keeps insertion order, so this fixes the order of the keys as well as their
      // names.
      EXPECT_EQ(keys, (std::vector<std::string>{"ok", "country", "year", "count", "holidays"}));
      EXPECT_EQ(reply["country"], country);
      EXPECT_EQ(reply["year"], year);
      EXPECT_EQ(reply["count"], reply["holidays"].size());
      EXPECT_GE(reply["holidays"].size(), 3u);
      // Starts as two empty strings, which sort before any date, so the first entry passes the
      // comparison below.
      std::pair<std::string, std::string> prev;
      for (const auto& h : reply["holidays"]) {
        ASSERT_EQ(h.size(), 2u);
        const std::pair<std::string, std::string> cur{h["date"], h["name"]};
        // An observed day belongs to the year it falls in: the day off for 1 January 2022 is
        // listed under 2021, as 2021-12-31.
        EXPECT_EQ(cur.first.substr(0, 4), std::to_string(year));
        EXPECT_LT(prev, cur);  // by date, then name; no entry twice
        prev = cur;
      }
    }
  }
}

TEST(HolidayCatalog, IslamicFeastsHaveTheirShape) {
  // Dates of the arithmetic calendar: only their shape is checked, not the announced days.
  for (const auto& country : {"PK", "AE", "SA", "QA", "OM", "KW"}) {
    SCOPED_TRACE(country);
    const ordered_json reply = policy::holiday_catalog(country, 2025);
    // sys_days counts days, so subtracting two of them gives a plain day difference even across a
    // month end.
    std::vector<date::sys_days> fitr;
    for (const auto& h : reply["holidays"]) {
      const std::string name = h["name"];
      if (name.find("Fitr") == std::string::npos) continue;
      std::istringstream in(h["date"].get<std::string>());
      date::sys_days d;
      in >> date::parse("%F", d);
      fitr.push_back(d);
    }
    // With fewer than two dates the loop below would compare nothing and pass.
    ASSERT_GE(fitr.size(), 3u);
    // This holds because 2025 contains a single Eid al-Fitr; in a year with two, the gap between
    // them would fail it.
    for (std::size_t i = 1; i < fitr.size(); ++i) EXPECT_EQ(fitr[i] - fitr[i - 1], date::days{1});
  }
  // The Islamic year is shorter than the solar one: a year can hold one feast twice.
  std::size_t first_days = 0;
  const ordered_json sa = policy::holiday_catalog("SA", 2000);
  // The exact name is compared, unlike the "Fitr" search above, so further days of the feast under
  // longer names are not counted.
  for (const auto& h : sa["holidays"]) first_days += h["name"] == "Eid al-Fitr";
  EXPECT_EQ(first_days, 2u);
}

TEST(HolidayCatalog, CountryAndYearAsGiven) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900. Year 0 is expected to mean the current year in local time.
  const int this_year = local.tm_year + 1900;

  const ordered_json us = policy::holiday_catalog("  us \t", 2024);
  EXPECT_EQ(us["country"], "US");
  EXPECT_EQ(policy::holiday_catalog("", 0)["country"], "PK");
  EXPECT_EQ(policy::holiday_catalog("   ", 2024)["country"], "PK");
  EXPECT_EQ(policy::holiday_catalog("PK", 0)["year"], this_year);

  struct Refusal {
    std::string country;
    // Wide enough to hold the largest 64-bit row below, whose digits must come back unchanged in
    // the error text.
    std::int64_t year;
    std::string error_start;
  };
  // The country is echoed in upper case, but the two bytes of the accented letter are expected
  // back as they were given.
  const Refusal refusals[] = {
      {"xx", 2024, "Failed to get holidays for country 'XX': "},
      {"Pakistan", 2024, "Failed to get holidays for country 'PAKISTAN': "},
      {"P\xC3\xA9", 2024, "Failed to get holidays for country 'P\xC3\xA9': "},
      {"US", 1899, "Failed to get holidays for country 'US': year 1899 is outside"},
      {"US", -5, "Failed to get holidays for country 'US': year -5 is outside"},
      {"US", 9223372036854775807LL, "Failed to get holidays for country 'US': year 9223372036854775807 is outside"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.country + " " + std::to_string(r.year));
    const ordered_json reply = policy::holiday_catalog(r.country, r.year);
    std::vector<std::string> keys;
    for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "error", "holidays"}));
    EXPECT_EQ(reply["ok"], false);
    // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
    // the message is left free.
    EXPECT_EQ(reply["error"].get<std::string>().rfind(r.error_start, 0), 0u) << reply["error"];
    EXPECT_TRUE(reply["holidays"].empty());
  }
}
