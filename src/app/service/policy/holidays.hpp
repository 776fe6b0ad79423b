// The public-holiday calendar: official public holidays of a country in a year, worked out
// offline from rules (fixed dates, n-th or last weekday of a month, the Monday before a date,
// Easter by the Gregorian computus, dates of the arithmetic Islamic calendar) with the
// observed or substitute days a country moves a holiday to when it falls on a weekend.
//
// The Islamic dates come from the arithmetic (tabular) calendar: the days a country announces
// after the sighting of the moon may differ from them by a day or two.
#pragma once

#include <date/date.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::service::policy {

struct Holiday {
  date::year_month_day date;
  std::string name;
};

// A country the calendar does not cover, or a year outside its range; what() says which.
class HolidayCalendarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int HOLIDAY_FIRST_YEAR = 1900;
inline constexpr int HOLIDAY_LAST_YEAR = 2199;

// The ISO 3166-1 codes covered, in alphabetical order.
const std::vector<std::string>& holiday_countries();

// The holidays of `country` (an upper-case ISO code) in `year`, in no particular order.
// Throws HolidayCalendarError for a country not covered or a year outside the range.
std::vector<Holiday> country_holidays(std::string_view country, long long year);

// The catalogue of one country and year as operators ask for it: the code stripped of white
// space and put in capitals ("PK" when nothing is left), year 0 for the current local year.
// Success: {ok: true, country, year, count, holidays: [{date: "YYYY-MM-DD", name}, ...]} sorted
// by date, then name. Any failure: {ok: false, error: "Failed to get holidays for country
// '<code>': <reason>", holidays: []}.
nlohmann::ordered_json holiday_catalog(std::string_view country, std::int64_t year);

// Easter Sunday of a Gregorian year (the anonymous Gregorian computus).
date::year_month_day easter_sunday(int year);

}  // namespace talvo::app::service::policy
