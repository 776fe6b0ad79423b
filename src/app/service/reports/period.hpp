// Calendar dates, "today", the report period and the time and shift helpers.
// None of these touches the database; each has a fixed answer for a text it
// cannot read.
#pragma once

#include "app/service/reports/common.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo::app::service::reports {

using Date = std::chrono::sys_days;
// A local wall-clock date-time in microseconds (no time zone).
using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

// ---- dates ----------------------------------------------------------------

// A date written exactly YYYY-MM-DD (year 1 to 9999, a real calendar day).
std::optional<Date> read_iso_date(std::string_view s);
// The date as YYYY-MM-DD.
std::string iso_text(Date d);
// Monday 0 ... Sunday 6.
unsigned weekday_index(Date d);

// ---- today ----------------------------------------------------------------

// The server's local calendar date, or the date the current override gives.
// Every report function asks here, once per call.
Date today();
std::string today_iso();

// Replaces the source of "today" (an empty function restores the local clock).
// For tests; not meant to change while reports are being made.
void set_today_source(std::function<Date()> source);

// Fixes "today" for the life of the object.
class TodayOverride {
 public:
  explicit TodayOverride(Date d);
  explicit TodayOverride(std::string_view iso);  // must be YYYY-MM-DD
  ~TodayOverride();
  TodayOverride(const TodayOverride&) = delete;
  TodayOverride& operator=(const TodayOverride&) = delete;
};

// ---- period ---------------------------------------------------------------

// A period that names no report: its text says what is accepted.
class PeriodRefusal : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The longest report period, in days (first and last day included).
inline constexpr int MAX_PERIOD_DAYS = 400;

// The (from, to) dates of a report as YYYY-MM-DD texts. `period` "day",
// "week" and "month" (exact names) end today, whatever the bounds; any other
// name is the custom range of the two bounds, in the order given. Bounds are
// read as YYYY-MM-DD, YYYYMMDD, YYYY-Www-D or YYYYWwwD. Throws PeriodRefusal
// for another name when a bound is missing or not a date, and for a range of
// more than MAX_PERIOD_DAYS days.
std::pair<std::string, std::string> resolve_period(std::string_view period,
                                                   std::string_view from_d = "",
                                                   std::string_view to_d = "");

// A bound as resolve_period reads it: the date written YYYY-MM-DD, or the
// empty text.
std::string _iso(std::string_view s);

// ---- time readers ---------------------------------------------------------

// The "HH:MM" of a punch time text (characters 12 to 16), "00:00" when the
// text is shorter than 16 characters.
std::string _time_of_day(std::string_view ts);
inline std::string _time_of_day(const std::string& ts) { return _time_of_day(std::string_view(ts)); }
inline std::string _time_of_day(const char* ts) { return _time_of_day(std::string_view(ts)); }
inline std::string _time_of_day(const Json& ts) {
  return ts.is_string() ? _time_of_day(std::string_view(ts.get_ref<const std::string&>()))
                        : std::string("00:00");
}

// "H:M" to minutes past midnight: exactly two whole numbers separated by ":"
// (blanks and a sign allowed, no range check). None otherwise.
std::optional<std::int64_t> _hm_min(std::string_view hm);
inline std::optional<std::int64_t> _hm_min(const std::string& hm) { return _hm_min(std::string_view(hm)); }
inline std::optional<std::int64_t> _hm_min(const char* hm) { return _hm_min(std::string_view(hm)); }
std::optional<std::int64_t> _hm_min(const Json& hm);  // none for a value that is no text

// The employee's scheduled shift in hours from `shift_start` and `shift_end`;
// 9.0 when either is missing or unreadable; an end not after the start runs
// past midnight (an equal end gives 24.0). `user` may be null or an object.
double _shift_hours(const Json& user);

// A local date-time written YYYY-MM-DD, optionally followed by a blank or "T"
// and HH:MM, HH:MM:SS or HH:MM:SS.ffffff. None when it does not read.
std::optional<DateTime> read_date_time(std::string_view ts);
// The same, with 0001-01-01 00:00:00 for anything it cannot read.
DateTime _parse_dt(std::string_view ts);
DateTime _parse_dt(const Json& ts);
inline DateTime _parse_dt(const std::string& ts) { return _parse_dt(std::string_view(ts)); }
inline DateTime _parse_dt(const char* ts) { return _parse_dt(std::string_view(ts)); }
inline const DateTime EARLIEST_DT{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

// Whether the employee record's `exempt_late` is set (a null record, a
// missing key, null and 0 are no).
bool _is_exempt(const Json& user);

// The member `key` of a record; null when the record is no object or lacks the key.
const Json& record_member(const Json& record, const char* key);
// A record value as text: null gives "", a text itself, anything else its JSON text.
std::string record_text(const Json& v);
// Whether the employee record heads its identity group (`linked_to` null, 0 or empty).
bool is_primary(const Json& user);

// Truth of a stored flag: numbers non-zero, booleans as they are, texts
// non-empty; null and a missing key give `absent`.
bool flag_of(const Json& record, const char* key, bool absent);

// ---- shifts ---------------------------------------------------------------

// Taps of one employee at most this long after the punch before them (kept
// or not) form a burst with it: they stay stored and listed, but the burst
// counts as its first punch in pairing.
inline constexpr std::chrono::seconds BURST_WINDOW{60};
// How long after its own in-punch an open pair waits for its punch-out at the
// most; a later punch leaves it without one and opens the next shift.
inline constexpr std::chrono::hours OPEN_PAIR_LIMIT{16};

// The positions of the punches that pairing uses, out of `times` sorted
// ascending: the first punch of each burst (see BURST_WINDOW). Unreadable
// times (EARLIEST_DT) are always kept and never join a burst.
std::vector<std::size_t> kept_punches(const std::vector<DateTime>& times);

// Keeps the elements at the positions `kept` (ascending), in that order.
template <class T>
void keep_only(std::vector<T>& v, const std::vector<std::size_t>& kept) {
  if (kept.size() == v.size()) return;
  std::vector<T> out;
  out.reserve(kept.size());
  for (std::size_t k : kept) out.push_back(std::move(v[k]));
  v.swap(out);
}

// One employee's punches (objects with at least `pin` and `timestamp`) cut
// into shifts, each burst counted once (see kept_punches): sorted by
// timestamp text (stable); a punch joins the shift when it is at most 24
// hours after the shift's first punch; while a pair is open (an odd number
// of punches) it joins only up to OPEN_PAIR_LIMIT after that pair's
// in-punch, else the shift closes with its punch-out missing; after an even
// number of punches a pause of more than `gap_hours` before the next punch
// closes the shift. Each ShiftGroup is {pin, date, punches}, pin from the
// first punch as given, punches the kept ones. The list itself is not
// changed.
std::vector<Json> _group_punches_into_shifts(const Json& punches, double gap_hours = 6.0);

// The same cut over bare times: `times` sorted ascending, one per burst; the
// result is the index where each shift starts.
std::vector<std::size_t> shift_starts(const std::vector<DateTime>& times, double gap_hours);

}  // namespace talvo::app::service::reports
