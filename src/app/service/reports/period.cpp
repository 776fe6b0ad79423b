/*
 * Turns period names, date texts and punch times into calendar values, and cuts one employee's
 * punches into shifts. Readers answer bad text with an empty optional, an empty text or a fixed
 * value; resolve_period and the text constructor of TodayOverride throw instead. The current date
 * comes from one replaceable source guarded by a mutex. Punches are sorted by text, parsed,
 * thinned by kept_punches and only then cut by shift_starts, because the cut counts punches in
 * pairs and a repeated tap would swap in and out.
 */
#include "app/service/reports/period.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>

namespace talvo::app::service::reports {

namespace chr = std::chrono;

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only and checks no overflow; callers test with all_digits first and pass at most
// six characters.
int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::optional<Date> make_date(int y, int m, int d) {
  // Keeping years within 1 to 9999 lets iso_text give four year digits, so its result can be read
  // back by read_iso_date.
  if (y < 1 || y > 9999) return std::nullopt;
  const chr::year_month_day ymd{chr::year{y}, chr::month{static_cast<unsigned>(m)},
                                chr::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return Date{ymd};
}

// ISO week date: year, week 1..53 (53 only where the year has it), day 1..7.
std::optional<Date> week_date(int y, int w, int d) {
  if (y < 1 || y > 9999 || w < 1 || w > 53 || d < 1 || d > 7) return std::nullopt;
  // January 4 always lies in ISO week 1, so stepping back to its Monday gives the start of the
  // week year, possibly in December.
  const Date jan4 = Date{chr::year{y} / 1 / 4};
  const Date monday1 = jan4 - chr::days{weekday_index(jan4)};
  const Date thursday = monday1 + chr::days{(w - 1) * 7 + 3};
  // A week belongs to the year of its Thursday, which settles week 53: for 2020 that Thursday is
  // 2020-12-31 and passes, for 2021 it is 2022-01-06 and is refused.
  if (chr::year_month_day{thursday}.year() != chr::year{y}) return std::nullopt;
  const Date out = monday1 + chr::days{(w - 1) * 7 + (d - 1)};
  // The day itself may fall in a neighbouring year (2020-W53-5 is 2021-01-01), so the year range
  // is checked again on the result.
  const int oy = static_cast<int>(chr::year_month_day{out}.year());
  if (oy < 1 || oy > 9999) return std::nullopt;
  return out;
}

std::mutex g_today_mu;
std::function<Date()>& today_source() {
  static auto* src = new std::function<Date()>();  // never destroyed: read until exit
  return *src;
}

Date local_today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return Date{chr::year{tm.tm_year + 1900} / chr::month{static_cast<unsigned>(tm.tm_mon + 1)} /
              chr::day{static_cast<unsigned>(tm.tm_mday)}};
}

}  // namespace

// ---- dates ----------------------------------------------------------------

std::optional<Date> read_iso_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!all_digits(s.substr(0, 4)) || !all_digits(s.substr(5, 2)) || !all_digits(s.substr(8, 2)))
    return std::nullopt;
  return make_date(num(s.substr(0, 4)), num(s.substr(5, 2)), num(s.substr(8, 2)));
}

std::string iso_text(Date d) {
  const chr::year_month_day ymd{d};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// ISO encoding runs from Monday 1 to Sunday 7; adding 6 modulo 7 maps these to 0 and 6.
unsigned weekday_index(Date d) { return (chr::weekday{d}.iso_encoding() + 6) % 7; }

// ---- today ----------------------------------------------------------------

Date today() {
  // The source is copied under the lock and called after its release, so a slow source blocks
  // nobody and one that calls set_today_source does not deadlock.
  std::function<Date()> src;
  {
    std::lock_guard lock(g_today_mu);
    src = today_source();
  }
  return src ? src() : local_today();
}

std::string today_iso() { return iso_text(today()); }

void set_today_source(std::function<Date()> source) {
  std::lock_guard lock(g_today_mu);
  today_source() = std::move(source);
}

TodayOverride::TodayOverride(Date d) {
  set_today_source([d] { return d; });
}

TodayOverride::TodayOverride(std::string_view iso) {
  auto d = read_iso_date(iso);
  // Thrown before the source is replaced, so a bad text leaves "today" as it was.
  if (!d) throw std::invalid_argument("not a YYYY-MM-DD date: " + std::string(iso));
  const Date v = *d;
  set_today_source([v] { return v; });
}

// Goes back to the local clock, not to whatever source was set before the object was made.
TodayOverride::~TodayOverride() { set_today_source({}); }

// ---- period ---------------------------------------------------------------

std::string _iso(std::string_view s) {
  std::optional<Date> d;
  // The four shapes are told apart by length and separators alone; digits and ranges are checked
  // afterwards. For example, 2024-W05-3 starts from Monday 2024-01-01, adds 28 + 2 days and gives
  // 2024-01-31.
  if (s.size() == 10 && s[4] == '-' && s[7] == '-') {
    d = read_iso_date(s);
  } else if (s.size() == 8 && all_digits(s)) {
    d = make_date(num(s.substr(0, 4)), num(s.substr(4, 2)), num(s.substr(6, 2)));
  } else if (s.size() == 10 && s[4] == '-' && s[5] == 'W' && s[8] == '-') {
    if (all_digits(s.substr(0, 4)) && all_digits(s.substr(6, 2)) && all_digits(s.substr(9, 1)))
      d = week_date(num(s.substr(0, 4)), num(s.substr(6, 2)), num(s.substr(9, 1)));
  } else if (s.size() == 8 && s[4] == 'W') {
    if (all_digits(s.substr(0, 4)) && all_digits(s.substr(5, 3)))
      d = week_date(num(s.substr(0, 4)), num(s.substr(5, 2)), num(s.substr(7, 1)));
  }
  return d ? iso_text(*d) : std::string();
}

std::pair<std::string, std::string> resolve_period(std::string_view period, std::string_view from_d,
                                                   std::string_view to_d) {
  const Date t = today();
  if (period == "day") return {iso_text(t), iso_text(t)};
  // Six days back plus today makes seven days.
  if (period == "week") return {iso_text(t - chr::days{6}), iso_text(t)};
  if (period == "month") {
    const chr::year_month_day ymd{t};
    return {iso_text(Date{ymd.year() / ymd.month() / 1}), iso_text(t)};
  }
  const std::string f = _iso(from_d), e = _iso(to_d);
  if (f.empty() || e.empty())
    throw PeriodRefusal("period must be day, week or month, or a range with from and to given as YYYY-MM-DD");
  // Both dereferences hold because _iso returns either the empty text, refused above, or a date in
  // the exact form read_iso_date accepts. The + 1 counts both end days: 2024-01-01 to 2025-02-03
  // is 399 days apart, 400 counted, and still passes.
  if ((*read_iso_date(e) - *read_iso_date(f)).count() + 1 > MAX_PERIOD_DAYS)
    throw PeriodRefusal("a report covers at most " + std::to_string(MAX_PERIOD_DAYS) +
                        " days — pick a shorter range");
  return {f, e};
}

// ---- time readers ---------------------------------------------------------

std::string _time_of_day(std::string_view ts) {
  return ts.size() >= 16 ? std::string(ts.substr(11, 5)) : std::string("00:00");
}

std::optional<std::int64_t> _hm_min(std::string_view hm) {
  const auto colon = hm.find(':');
  // A second colon is refused, so a time with seconds such as "08:30:00" gives none.
  if (colon == std::string_view::npos || hm.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  const auto h = base::parse_int(base::trim(hm.substr(0, colon)));
  const auto m = base::parse_int(base::trim(hm.substr(colon + 1)));
  if (!h || !m) return std::nullopt;
  std::int64_t out = 0;
  // The builtins return true on overflow, so huge hour values give none instead of a wrapped
  // number. "08:30" gives 8 * 60 + 30 = 510.
  if (__builtin_mul_overflow(*h, 60, &out) || __builtin_add_overflow(out, *m, &out))
    return std::nullopt;
  return out;
}

std::optional<std::int64_t> _hm_min(const Json& hm) {
  if (!hm.is_string()) return std::nullopt;
  return _hm_min(std::string_view(hm.get_ref<const std::string&>()));
}

// Returns a reference into the record or to one shared null, so the record must outlive the use of
// the result.
const Json& record_member(const Json& record, const char* key) {
  static const Json null_value;
  if (!record.is_object()) return null_value;
  auto it = record.find(key);
  return it == record.end() ? null_value : *it;
}

std::string record_text(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

bool is_primary(const Json& u) {
  const Json& l = record_member(u, "linked_to");
  if (l.is_null()) return true;
  if (l.is_number()) return l.get<double>() == 0.0;
  if (l.is_string()) return l.get_ref<const std::string&>().empty();
  return false;
}

double _shift_hours(const Json& user) {
  const auto start = _hm_min(record_member(user, "shift_start"));
  const auto end = _hm_min(record_member(user, "shift_end"));
  if (!start || !end) return 9.0;
  // Operator-typed texts may hold huge numbers; keep the arithmetic in doubles.
  const double s = static_cast<double>(*start), e = static_cast<double>(*end);
  // Adds a day for a shift past midnight: 22:00 to 06:00 is (360 + 1440 - 1320) / 60 = 8 hours.
  if (e <= s) return (e + 1440.0 - s) / 60.0;
  return (e - s) / 60.0;
}

std::optional<DateTime> read_date_time(std::string_view ts) {
  if (ts.size() < 10) return std::nullopt;
  const auto d = read_iso_date(ts.substr(0, 10));
  if (!d) return std::nullopt;
  DateTime out{*d};
  if (ts.size() == 10) return out;
  if (ts[10] != ' ' && ts[10] != 'T') return std::nullopt;
  std::string_view t = ts.substr(11);
  if (t.size() < 5 || t[2] != ':' || !all_digits(t.substr(0, 2)) || !all_digits(t.substr(3, 2)))
    return std::nullopt;
  const int hh = num(t.substr(0, 2)), mm = num(t.substr(3, 2));
  int ss = 0;
  long us = 0;
  if (t.size() > 5) {
    if (t.size() < 8 || t[5] != ':' || !all_digits(t.substr(6, 2))) return std::nullopt;
    ss = num(t.substr(6, 2));
    if (t.size() > 8) {
      std::string_view frac = t.substr(9);
      if (t[8] != '.' || frac.empty() || frac.size() > 6 || !all_digits(frac)) return std::nullopt;
      us = num(frac);
      // Scales the fraction to microseconds by its digit count: ".5" reads as 5 and is multiplied
      // by ten five times to 500000.
      for (std::size_t i = frac.size(); i < 6; ++i) us *= 10;
    }
  }
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  return out + chr::hours{hh} + chr::minutes{mm} + chr::seconds{ss} + chr::microseconds{us};
}

DateTime _parse_dt(std::string_view ts) { return read_date_time(ts).value_or(EARLIEST_DT); }

DateTime _parse_dt(const Json& ts) {
  return ts.is_string() ? _parse_dt(std::string_view(ts.get_ref<const std::string&>())) : EARLIEST_DT;
}

bool flag_of(const Json& record, const char* key, bool absent) {
  const Json& v = record_member(record, key);
  if (v.is_null()) return absent;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  // Any non-empty text counts as set, "0" and "false" included.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

bool _is_exempt(const Json& user) { return flag_of(user, "exempt_late", false); }

// ---- shifts ---------------------------------------------------------------

namespace {
double hours_between(DateTime a, DateTime b) {
  const double secs = static_cast<double>((b - a).count()) / 1e6;
  // Negative spans become 0, so an unreadable time (EARLIEST_DT) that sorts after a readable one
  // does not exceed the 24-hour or pause limits.
  return std::max(0.0, secs / 3600.0);
}

}  // namespace

std::vector<std::size_t> kept_punches(const std::vector<DateTime>& times) {
  std::vector<std::size_t> kept;
  kept.reserve(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (i > 0 && times[i] != EARLIEST_DT) {
      // Compares with the punch directly before, even if that one was dropped, so a burst can
      // outlast the window: taps at 0, 50 and 100 seconds keep only the first. A gap of exactly 60
      // seconds still joins.
      const DateTime prev = times[i - 1];
      if (prev != EARLIEST_DT && times[i] >= prev && times[i] - prev <= BURST_WINDOW) continue;
    }
    kept.push_back(i);
  }
  return kept;
}

// Walks forward from each shift's first punch, with the parity of `count` telling whether a pair
// is open. With a 6-hour gap, punches at 08:00, 12:00, 13:00 and 17:00 stay together, and 08:00
// the next day starts a new shift because the 15-hour pause follows an even count.
std::vector<std::size_t> shift_starts(const std::vector<DateTime>& times, double gap_hours) {
  std::vector<std::size_t> starts;
  std::size_t i = 0;
  const std::size_t n = times.size();
  while (i < n) {
    starts.push_back(i);
    const DateTime first = times[i];
    std::size_t count = 1;
    // Starting one past `i` gives every shift at least one punch, so the outer loop always
    // advances.
    std::size_t j = i + 1;
    while (j < n) {
      if (hours_between(first, times[j]) > 24.0) break;
      // An open pair waits for its punch-out only so long after its own
      // in-punch; a later punch starts the next shift instead of closing it.
      const DateTime in = times[j - 1];
      if (count % 2 == 1 && in != EARLIEST_DT && times[j] > in + OPEN_PAIR_LIMIT) break;
      ++count;
      ++j;
      // Runs after the punch is added, so times[j - 1] is the punch-out that just closed a pair
      // and times[j] is the next candidate.
      if (count % 2 == 0 && j < n && hours_between(times[j - 1], times[j]) > gap_hours) break;
    }
    i = j;
  }
  return starts;
}

std::vector<Json> _group_punches_into_shifts(const Json& punches, double gap_hours) {
  std::vector<Json> out;
  if (!punches.is_array() || punches.empty()) return out;
  const Json pin = record_member(punches.front(), "pin");
  std::vector<std::size_t> order(punches.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto ts_of = [&](std::size_t i) -> std::string {
    const Json& t = record_member(punches[i], "timestamp");
    return t.is_string() ? t.get<std::string>() : std::string();
  };
  // Sort keys are extracted once; a timestamp that is no text becomes "" and sorts first.
  std::vector<std::string> texts(punches.size());
  for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = ts_of(i);
  // Text order matches time order only for timestamps written in one fixed-width form; equal texts
  // keep their given order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return texts[a] < texts[b]; });
  std::vector<DateTime> times;
  times.reserve(order.size());
  for (std::size_t i : order) times.push_back(_parse_dt(record_member(punches[i], "timestamp")));
  const auto kept = kept_punches(times);
  // Both vectors must be thinned by the same positions, since the indices from shift_starts are
  // used on `order` below.
  keep_only(order, kept);
  keep_only(times, kept);
  const auto starts = shift_starts(times, gap_hours);
  for (std::size_t s = 0; s < starts.size(); ++s) {
    const std::size_t b = starts[s], e = s + 1 < starts.size() ? starts[s + 1] : order.size();
    Json group = Json::object();
    group["pin"] = pin;
    // The shift takes the date of its first punch, so a night shift counts for the day it began.
    group["date"] = texts[order[b]].substr(0, 10);
    Json list = Json::array();
    for (std::size_t k = b; k < e; ++k) list.push_back(punches[order[k]]);
    group["punches"] = std::move(list);
    out.push_back(std::move(group));
  }
  return out;
}

}  // namespace talvo::app::service::reports
