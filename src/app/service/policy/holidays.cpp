/*
 * Works out a country's public holidays for one year from rules written as code. country_holidays
 * finds the rule function for the country code, lets it add named days to a YearList, and then
 * calls finish(), which adds the days made up for weekends and so has to run after the last rule.
 * Dates are filtered against the list's own year, because Islamic dates and moved days can land in
 * a neighbouring one. holiday_catalog wraps this for callers that want JSON: it normalises the
 * input, sorts the result and turns exceptions into an error reply.
 */
#include "app/service/policy/holidays.hpp"

#include "base/text.hpp"
#include "base/values.hpp"

#include <date/islamic.h>

#include <ctime>
#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace talvo::app::service::policy {

namespace {

using namespace date;

// Months of the Islamic year the rules below name.
constexpr unsigned MUHARRAM = 1;
constexpr unsigned RABI_AL_AWWAL = 3;
constexpr unsigned RAJAB = 7;
constexpr unsigned SHAWWAL = 10;
constexpr unsigned DHU_AL_HIJJAH = 12;

// How a holiday that falls on a Saturday or Sunday is made up for.
enum class Weekend {
  stays,       // not at all
  nearest,     // a Saturday holiday is kept on the Friday before, a Sunday one on the Monday after
  substitute,  // the next weekday that is not a holiday already
};

// The holidays of one year as the rules of a country add them.
class YearList {
 public:
  explicit YearList(int year) : year_(year) {}
  int year() const { return year_; }

  void add(year_month_day d, std::string name, Weekend weekend = Weekend::stays) {
    // Dates of other years are dropped silently. islamic() relies on this, as it offers the days
    // of four Islamic years and leaves the choice to this test.
    if (d.year() != date::year{year_}) return;
    items_.push_back({{d, std::move(name)}, weekend});
  }
  void fixed(unsigned m, unsigned d, std::string name, Weekend weekend = Weekend::stays) {
    add(date::year{year_} / month{m} / day{d}, std::move(name), weekend);
  }
  // The n-th given weekday of a month (n from 1).
  void nth(unsigned m, weekday wd, unsigned n, std::string name) {
    // wd[n] must exist in the month. The rules pass n from 1 to 4, which every month has; a fifth
    // weekday would be missing in some months.
    add(year_month_day{sys_days{date::year{year_} / month{m} / wd[n]}}, std::move(name));
  }
  void last(unsigned m, weekday wd, std::string name) {
    add(year_month_day{sys_days{date::year{year_} / month{m} / wd[date::last]}}, std::move(name));
  }
  // The last Monday before a date (never the date itself).
  void monday_before(unsigned m, unsigned d, std::string name) {
    // Starting one day early is what excludes the date itself. For 25 May the result lies between
    // 18 and 24 May: in 2026 the 25th is a Monday, so the 18th is taken.
    sys_days day = sys_days{date::year{year_} / month{m} / date::day{d}} - days{1};
    while (weekday{day} != Monday) day -= days{1};
    add(year_month_day{day}, std::move(name));
  }
  // A number of days after Easter Sunday (negative: before it).
  void easter(int offset, std::string name) {
    add(year_month_day{sys_days{easter_sunday(year_)} + days{offset}}, std::move(name));
  }
  // Day `d` (and the `count` - 1 days after it) of an Islamic month, in every Islamic year
  // that reaches into this year. The days after the first carry "Holiday" after the name.
  void islamic(unsigned m, unsigned d, std::string name, unsigned count = 1) {
    // An Islamic year has about 354 days, so 33 of them fill roughly 32 Gregorian ones. For 2024
    // this gives 1402 * 33 / 32 = 1445, less 1 is 1444, and the loop tries 1444 to 1447. The spare
    // years at both ends absorb the rounding.
    const int first = (year_ - 622) * 33 / 32 - 1;
    for (int hy = first; hy <= first + 3; ++hy) {
      const sys_days start{::islamic::year{hy} / ::islamic::month{m} / ::islamic::day{d}};
      for (unsigned i = 0; i < count; ++i) {
        // Each day is added on its own, so a run that crosses New Year keeps just the days inside
        // this year. The same holiday can also appear twice in one year, once in January and again
        // in late December.
        add(year_month_day{start + days{i}}, i == 0 ? name : name + " Holiday");
      }
    }
  }

  // Every holiday with the days made up for weekend ones.
  std::vector<Holiday> finish() {
    // Holidays keep their real dates here even when a day is made up for them; the made-up day is
    // an extra entry. The result is in rule order with the extra days at the end, so callers that
    // need date order must sort.
    std::vector<Holiday> out;
    std::set<sys_days> taken;
    for (const auto& it : items_) {
      out.push_back(it.holiday);
      // All real dates are collected before any day is moved, so a substitute also steps over
      // holidays that come later in the year. With Christmas on Sunday 25 December 2022, Monday
      // the 26th is already Boxing Day and the substitute becomes Tuesday the 27th.
      taken.insert(sys_days{it.holiday.date});
    }
    auto sorted = items_;
    // Substitutes are handed out in date order, whatever order the rules used, so the earlier
    // holiday gets the earlier free weekday. The stable sort keeps holidays on the same date in
    // rule order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Item& a, const Item& b) { return a.holiday.date < b.holiday.date; });
    for (const auto& it : sorted) {
      const sys_days day{it.holiday.date};
      const weekday wd{day};
      if (wd != Saturday && wd != Sunday) continue;
      if (it.weekend == Weekend::nearest) {
        // This move neither looks at the taken days nor adds to them, so a substitute would not
        // step over it. No country here uses both kinds.
        const sys_days moved = wd == Saturday ? day - days{1} : day + days{1};
        add_moved(out, moved, it.holiday.name + " (observed)");
      } else if (it.weekend == Weekend::substitute) {
        sys_days moved = day + days{1};
        while (weekday{moved} == Saturday || weekday{moved} == Sunday || taken.count(moved)) moved += days{1};
        // Reserving the day keeps two holidays from sharing one substitute. In 2021 Christmas is a
        // Saturday and Boxing Day a Sunday: Christmas takes Monday the 27th, then Boxing Day finds
        // it taken and moves on to Tuesday the 28th.
        taken.insert(moved);
        add_moved(out, moved, it.holiday.name + " (substitute day)");
      }
    }
    return out;
  }

 private:
  struct Item {
    Holiday holiday;
    Weekend weekend;
  };
  // Writes straight to the output instead of going through add(), so a made-up day is never itself
  // a candidate for moving. A day pushed out of the year is dropped, as when 1 January is a
  // Saturday and its Friday belongs to the year before.
  void add_moved(std::vector<Holiday>& out, sys_days day, std::string name) const {
    const year_month_day d{day};
    if (d.year() == date::year{year_}) out.push_back({d, std::move(name)});
  }

  int year_;
  // In the order the rules added them, all within year_. Two holidays on one date are both kept.
  std::vector<Item> items_;
};

// The year tests choose the form a holiday had in that year, so a past year is listed by its own
// rules rather than by today's. A Monday or Thursday rule needs no weekend treatment; among the
// fixed dates, those without a Weekend argument are not made up for.
void united_states(YearList& h) {
  const int y = h.year();
  h.fixed(1, 1, "New Year's Day", Weekend::nearest);
  if (y >= 1986) h.nth(1, Monday, 3, "Martin Luther King Jr. Day");
  if (y >= 1971) {
    h.nth(2, Monday, 3, "Washington's Birthday");
    h.last(5, Monday, "Memorial Day");
  } else {
    h.fixed(2, 22, "Washington's Birthday");
    h.fixed(5, 30, "Memorial Day");
  }
  if (y >= 2021) h.fixed(6, 19, "Juneteenth National Independence Day", Weekend::nearest);
  h.fixed(7, 4, "Independence Day", Weekend::nearest);
  h.nth(9, Monday, 1, "Labor Day");
  if (y >= 1971) {
    h.nth(10, Monday, 2, "Columbus Day");
  } else if (y >= 1937) {
    h.fixed(10, 12, "Columbus Day");
  }
  if (y >= 1971 && y <= 1977) {
    h.nth(10, Monday, 4, "Veterans Day");
  } else {
    h.fixed(11, 11, "Veterans Day", Weekend::nearest);
  }
  h.nth(11, Thursday, 4, "Thanksgiving Day");
  h.fixed(12, 25, "Christmas Day", Weekend::nearest);
  // A New Year's Day on a Saturday is kept on the last day of the year before.
  if (weekday{sys_days{date::year{y + 1} / January / 1}} == Saturday) {
    // The list for the next year cannot hold this day, since add_moved drops it there. 1 January
    // 2022 is a Saturday, so the list for 2021 gains Friday 31 December.
    h.fixed(12, 31, "New Year's Day (observed)");
  }
}

// The bank holidays of England and Wales.
void great_britain(YearList& h) {
  const int y = h.year();
  if (y >= 1974) h.fixed(1, 1, "New Year's Day", Weekend::substitute);
  h.easter(-2, "Good Friday");
  h.easter(1, "Easter Monday");
  // In these years the holiday was moved to 8 May, so the fixed date replaces the first Monday and
  // must be tested before the general rule.
  if (y == 1995 || y == 2020) {
    h.fixed(5, 8, "Early May Bank Holiday");
  } else if (y >= 1978) {
    h.nth(5, Monday, 1, "Early May Bank Holiday");
  }
  // The years with a moved spring holiday come first, so that the last Monday of May is not added
  // as well. The extra jubilee days of the same years are in the table below.
  if (y == 2002 || y == 2012) {
    h.fixed(6, 4, "Spring Bank Holiday");
  } else if (y == 2022) {
    h.fixed(6, 2, "Spring Bank Holiday");
  } else if (y >= 1971) {
    h.last(5, Monday, "Spring Bank Holiday");
  }
  if (y >= 1971) h.last(8, Monday, "Summer Bank Holiday");
  h.fixed(12, 25, "Christmas Day", Weekend::substitute);
  h.fixed(12, 26, "Boxing Day", Weekend::substitute);
  // Holidays held in one year only, keyed by year with month, day and name. They are added without
  // weekend treatment, so a new entry should give the day actually kept.
  static const std::map<int, std::vector<std::tuple<unsigned, unsigned, const char*>>> once = {
      {1977, {{6, 7, "Silver Jubilee of Elizabeth II"}}},
      {1981, {{7, 29, "Wedding of Charles and Diana"}}},
      {1999, {{12, 31, "Millennium Celebrations"}}},
      {2002, {{6, 3, "Golden Jubilee of Elizabeth II"}}},
      {2011, {{4, 29, "Wedding of William and Catherine"}}},
      {2012, {{6, 5, "Diamond Jubilee of Elizabeth II"}}},
      {2022, {{6, 3, "Platinum Jubilee of Elizabeth II"}, {9, 19, "State Funeral of Queen Elizabeth II"}}},
      {2023, {{5, 8, "Coronation of Charles III"}}},
  };
  if (const auto it = once.find(y); it != once.end()) {
    for (const auto& [m, d, name] : it->second) h.fixed(m, d, name);
  }
}

// Christmas and Boxing Day share the substitute search in finish(), so they never end up on the
// same weekday. The days added without a Weekend argument stay where they fall, even on a weekend.
void canada(YearList& h) {
  const int y = h.year();
  h.fixed(1, 1, "New Year's Day", Weekend::substitute);
  h.easter(-2, "Good Friday");
  if (y >= 1953) h.monday_before(5, 25, "Victoria Day");
  h.fixed(7, 1, "Canada Day", Weekend::substitute);
  h.nth(9, Monday, 1, "Labour Day");
  if (y >= 2021) h.fixed(9, 30, "National Day for Truth and Reconciliation");
  if (y >= 1957) h.nth(10, Monday, 2, "Thanksgiving Day");
  if (y >= 1931) h.fixed(11, 11, "Remembrance Day");
  h.fixed(12, 25, "Christmas Day", Weekend::substitute);
  h.fixed(12, 26, "Boxing Day", Weekend::substitute);
}

// No day is made up for here, so a holiday on a weekend appears just once. The count of 2 from 9
// Muharram gives "Ashura" on the 9th and "Ashura Holiday" on the 10th.
void pakistan(YearList& h) {
  const int y = h.year();
  if (y >= 1990) h.fixed(2, 5, "Kashmir Solidarity Day");
  if (y >= 1956) h.fixed(3, 23, "Pakistan Day");
  if (y >= 1972) h.fixed(5, 1, "Labour Day");
  if (y >= 2024) h.fixed(5, 28, "Youm-e-Takbeer");
  if (y >= 1947) h.fixed(8, 14, "Independence Day");
  if (y <= 2014 || y >= 2022) h.fixed(11, 9, "Iqbal Day");
  h.fixed(12, 25, "Quaid-e-Azam Day");
  h.islamic(SHAWWAL, 1, "Eid-ul-Fitr", 3);
  h.islamic(DHU_AL_HIJJAH, 10, "Eid-ul-Adha", 3);
  h.islamic(MUHARRAM, 9, "Ashura", 2);
  h.islamic(RABI_AL_AWWAL, 12, "Eid Milad-un-Nabi");
}

void united_arab_emirates(YearList& h) {
  const int y = h.year();
  h.fixed(1, 1, "New Year's Day");
  if (y <= 2018) h.islamic(RAJAB, 27, "Isra and Mi'raj");
  h.islamic(SHAWWAL, 1, "Eid al-Fitr", 3);
  // Arafat Day on the 9th and three days of Eid from the 10th make an unbroken run of four days,
  // split in two calls because the names differ.
  h.islamic(DHU_AL_HIJJAH, 9, "Arafat Day");
  h.islamic(DHU_AL_HIJJAH, 10, "Eid al-Adha", 3);
  h.islamic(MUHARRAM, 1, "Islamic New Year");
  h.islamic(RABI_AL_AWWAL, 12, "Prophet's Birthday");
  if (y >= 2019) {
    h.fixed(12, 1, "Commemoration Day");
  } else if (y >= 2015) {
    h.fixed(11, 30, "Commemoration Day");
  }
  if (y >= 1972) {
    h.fixed(12, 2, "National Day");
    h.fixed(12, 3, "National Day Holiday");
  }
}

// Eid al-Fitr gets a count of 4 here, against 3 in the other rules that have it: 1 to 4 Shawwal.
void saudi_arabia(YearList& h) {
  const int y = h.year();
  if (y >= 2022) h.fixed(2, 22, "Founding Day");
  h.islamic(SHAWWAL, 1, "Eid al-Fitr", 4);
  h.islamic(DHU_AL_HIJJAH, 9, "Arafat Day");
  h.islamic(DHU_AL_HIJJAH, 10, "Eid al-Adha", 3);
  if (y >= 2005) h.fixed(9, 23, "National Day");
}

void qatar(YearList& h) {
  const int y = h.year();
  if (y >= 2012) h.nth(2, Tuesday, 2, "National Sport Day");
  h.islamic(SHAWWAL, 1, "Eid al-Fitr", 3);
  h.islamic(DHU_AL_HIJJAH, 9, "Arafat Day");
  h.islamic(DHU_AL_HIJJAH, 10, "Eid al-Adha", 3);
  if (y >= 2007) h.fixed(12, 18, "National Day");
}

void oman(YearList& h) {
  const int y = h.year();
  if (y >= 2021) h.fixed(1, 11, "Sultan's Accession Day");
  h.islamic(RAJAB, 27, "Isra and Mi'raj");
  h.islamic(SHAWWAL, 1, "Eid al-Fitr", 3);
  h.islamic(DHU_AL_HIJJAH, 9, "Arafat Day");
  h.islamic(DHU_AL_HIJJAH, 10, "Eid al-Adha", 3);
  h.islamic(MUHARRAM, 1, "Islamic New Year");
  h.islamic(RABI_AL_AWWAL, 12, "Prophet's Birthday");
  if (y >= 1971 && y <= 2020) h.fixed(7, 23, "Renaissance Day");
  // The later period is tested first, so 2020 takes 20 November and 1971 to 2019 take the 18th.
  if (y >= 2020) {
    h.fixed(11, 20, "National Day");
  } else if (y >= 1971) {
    h.fixed(11, 18, "National Day");
  }
}

void kuwait(YearList& h) {
  const int y = h.year();
  h.fixed(1, 1, "New Year's Day");
  if (y >= 1962) h.fixed(2, 25, "National Day");
  if (y >= 1992) h.fixed(2, 26, "Liberation Day");
  h.islamic(RAJAB, 27, "Isra and Mi'raj");
  h.islamic(SHAWWAL, 1, "Eid al-Fitr", 3);
  h.islamic(DHU_AL_HIJJAH, 9, "Arafat Day");
  h.islamic(DHU_AL_HIJJAH, 10, "Eid al-Adha", 3);
  h.islamic(MUHARRAM, 1, "Islamic New Year");
  h.islamic(RABI_AL_AWWAL, 12, "Prophet's Birthday");
}

// Adding a country takes a rule function and a row here; holiday_countries and the error text
// follow from the table. std::less<> lets find() take a string_view without building a string, and
// the map's key order makes the list of codes alphabetical.
const std::map<std::string, std::function<void(YearList&)>, std::less<>>& rules() {
  static const std::map<std::string, std::function<void(YearList&)>, std::less<>> table = {
      {"AE", united_arab_emirates}, {"CA", canada}, {"GB", great_britain}, {"KW", kuwait}, {"OM", oman},
      {"PK", pakistan},             {"QA", qatar},  {"SA", saudi_arabia},  {"US", united_states},
  };
  return table;
}

}  // namespace

const std::vector<std::string>& holiday_countries() {
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> out;
    for (const auto& [code, fn] : rules()) out.push_back(code);
    return out;
  }();
  return codes;
}

// Follows the computus in integer arithmetic. For 2024, a = 10, h = 4, l = 5 and m = 0, so the sum
// is 4 + 5 + 114 = 123; 123 / 31 = 3 is the month and 123 % 31 + 1 = 31 the day: 31 March.
date::year_month_day easter_sunday(int year) {
  const int a = year % 19;
  const int b = year / 100;
  const int c = year % 100;
  const int d = b / 4;
  const int e = b % 4;
  const int f = (b + 8) / 25;
  const int g = (b - f + 1) / 3;
  const int h = (19 * a + b - d - g + 15) % 30;
  const int i = c / 4;
  const int k = c % 4;
  // The 32 keeps the dividend from going negative, as h is at most 29 and k at most 3. In C++ the
  // remainder of a negative number would be negative too.
  const int l = (32 + 2 * e + 2 * i - h - k) % 7;
  const int m = (a + 11 * h + 22 * l) / 451;
  const int month = (h + l - 7 * m + 114) / 31;
  const int day = (h + l - 7 * m + 114) % 31 + 1;
  return date::year{year} / date::month{static_cast<unsigned>(month)} / date::day{static_cast<unsigned>(day)};
}

std::vector<Holiday> country_holidays(std::string_view country, long long year) {
  // The match is exact, so the code must already be in capitals; holiday_catalog sees to that. The
  // country is tested before the year, so when both are wrong the error names the country.
  const auto it = rules().find(country);
  if (it == rules().end()) {
    std::string covered;
    for (const auto& code : holiday_countries()) covered += (covered.empty() ? "" : ", ") + code;
    throw HolidayCalendarError("the holiday calendar does not cover this country (it covers " + covered + ")");
  }
  // This has to come before the cast to int below, which could otherwise change a very large year
  // into one that looks valid.
  if (year < HOLIDAY_FIRST_YEAR || year > HOLIDAY_LAST_YEAR) {
    throw HolidayCalendarError("year " + std::to_string(year) + " is outside the holiday calendar's range " +
                               std::to_string(HOLIDAY_FIRST_YEAR) + "-" + std::to_string(HOLIDAY_LAST_YEAR));
  }
  YearList list(static_cast<int>(year));
  it->second(list);
  return list.finish();
}

namespace {

int local_year_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

}  // namespace

nlohmann::ordered_json holiday_catalog(std::string_view country_text, std::int64_t year) {
  using nlohmann::ordered_json;
  // Resolved before the look-up, so the reply carries the actual year and not 0.
  if (year == 0) year = local_year_today();
  std::string country = base::upper(base::trim_white(country_text));
  if (country.empty()) country = "PK";
  try {
    auto list = country_holidays(country, year);
    // The name breaks ties between holidays on one date, which makes the order the same on every
    // call.
    std::sort(list.begin(), list.end(), [](const Holiday& a, const Holiday& b) {
      return a.date != b.date ? a.date < b.date : a.name < b.name;
    });
    ordered_json items = ordered_json::array();
    for (const auto& h : list) items.push_back(ordered_json{{"date", date::format("%F", h.date)}, {"name", h.name}});
    // Taken before items is moved into the reply. It counts entries, so a holiday and its made-up
    // day count as two.
    const std::size_t count = items.size();
    return ordered_json{{"ok", true}, {"country", country}, {"year", year}, {"count", count}, {"holidays", std::move(items)}};
  } catch (const std::exception& e) {
    return ordered_json{{"ok", false},
                        {"error", "Failed to get holidays for country '" + country + "': " + e.what()},
                        {"holidays", ordered_json::array()}};
  }
}

}  // namespace talvo::app::service::policy
