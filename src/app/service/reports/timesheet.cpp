/*
 * Turns raw punches into one judged row per shift. The punches are grouped by PIN, put in time
 * order, thinned of repeats and cut into shifts, and each shift is then measured for hours,
 * lateness, early leave and overtime. Within a group, list and times run in parallel and share
 * their indexes, so whatever changes one must change the other in the same way. The JSON rows are
 * made from the typed ones, and both overnight helpers go through add_bleed, so they follow the
 * same rule.
 */
#include "app/service/reports/timesheet.hpp"

#include "app/service/reports/access.hpp"
#include "app/service/reports/late.hpp"
#include "app/service/reports/numbers.hpp"
#include "app/service/reports/period.hpp"
#include "app/service/reports/rule.hpp"
#include "app/storage/settings.hpp"
#include "app/storage/users.hpp"

#include <algorithm>
#include <unordered_map>

namespace talvo::app::service::reports {

namespace detail {

namespace {

// Callers subtract in 128 bits, so the difference of two 64-bit values cannot overflow before it
// is checked here.
std::int64_t narrow(__int128 v, const char* what) {
  if (v > INT64_MAX || v < INT64_MIN) throw ReportDataError(std::string(what) + " is out of range");
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::int64_t rule_whole(const Json& rule, const char* key, std::int64_t fallback) {
  auto it = rule.find(key);
  if (it == rule.end()) return fallback;
  const Json& v = *it;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return narrow(v.get<std::uint64_t>(), key);
  if (v.is_number_float()) return trunc_whole(v.get<double>(), key);
  if (v.is_string()) {
    if (auto w = read_whole(v.get<std::string>())) return *w;
  }
  throw ReportDataError(std::string("rule value ") + key + " is not a whole number: " + v.dump());
}

double rule_decimal(const Json& rule, const char* key, double fallback) {
  auto it = rule.find(key);
  if (it == rule.end()) return fallback;
  const Json& v = *it;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto d = read_decimal(v.get<std::string>())) return *d;
  }
  throw ReportDataError(std::string("rule value ") + key + " is not a number: " + v.dump());
}

std::vector<TimesheetRow> timesheet(storage::Connection& db, const std::string& from_d,
                                    const std::string& to_d, const Pins& user_pins,
                                    const std::string& device_serial) {
  // Taken once for to_d, so a rule that changed in mid-period also judges the shifts before the
  // change.
  const PeriodPolicy policy = period_policy(db, to_d);
  const auto& settings = policy.settings;
  const auto& holidays = policy.holidays;
  const Json& rule = policy.rule;
  const Graces graces = graces_of(rule);
  const std::int64_t late_grace = graces.late;
  const std::int64_t early_grace = graces.early;
  const std::int64_t threshold = rule_whole(rule, "overtime_min_threshold", 0);
  // Six hours apply only when the setting is absent; a setting that cannot be read fails the call
  // instead of falling back.
  double gap = 6.0;
  if (auto it = settings.find("salary_shift_gap_hours"); it != settings.end()) {
    auto g = read_decimal(it->second);
    if (!g) throw ReportDataError("setting salary_shift_gap_hours is not a number: '" + it->second + "'");
    gap = *g;
  }

  const auto punches = detail::punches(db, from_d, to_d, user_pins, device_serial, 1);

  std::unordered_map<std::string, Json> users;
  for (const auto& row : storage::get_users_all(db)) {
    Json u = row.to_json();
    std::string pin = record_text(u["pin"]);
    // emplace keeps the first record if a PIN occurs twice.
    users.emplace(std::move(pin), std::move(u));
  }
  // Stands in for an employee without a record, so that the lookups below work on an object and
  // yield their defaults. It is static, so references to it stay valid.
  static const Json empty_user = Json::object();

  // Punches per canonical PIN; the final sort fixes the order of the rows.
  std::vector<std::pair<std::string, std::vector<const Punch*>>> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  for (const auto& p : punches) {
    auto [it, fresh] = group_of.emplace(p.pin, groups.size());
    if (fresh) groups.emplace_back(p.pin, std::vector<const Punch*>{});
    // The pointers refer into punches, which is const and outlives the groups.
    groups[it->second].second.push_back(&p);
  }

  std::vector<TimesheetRow> rows;
  std::vector<DateTime> times;
  for (auto& [pin, list] : groups) {
    // Stable, so punches with the same timestamp keep the order in which they were fetched. The
    // timestamps are compared as text, which matches time order as long as they share one format.
    std::stable_sort(list.begin(), list.end(),
                     [](const Punch* a, const Punch* b) { return a->timestamp < b->timestamp; });
    times.clear();
    for (const Punch* p : list) times.push_back(_parse_dt(std::string_view(p->timestamp)));
    // Every punch of a burst stays in the punch log; the shifts count its first.
    const auto kept = kept_punches(times);
    // Both lists are cut with the same selection; otherwise times[k] would no longer belong to
    // list[k].
    keep_only(list, kept);
    keep_only(times, kept);

    // Each entry is the index of a shift's first punch. With 7 punches and starts 0 and 4, the
    // shifts are 0 to 3 and 4 to 6.
    const auto starts = shift_starts(times, gap);
    auto uit = users.find(pin);
    const Json& user = uit == users.end() ? empty_user : uit->second;
    const bool exempt = flag_of(user, "exempt_late", false);
    const bool eligible = flag_of(user, "eligible_overtime", true);
    const double sh = _shift_hours(user);
    const std::string record_name = record_text(record_member(user, "name"));
    const std::string department = record_text(record_member(user, "dept_name"));
    // When no start time can be read this stays empty, and none of the employee's shifts is marked
    // late.
    std::optional<std::int64_t> start_min;
    {
      const Json& ss = record_member(user, "shift_start");
      if (ss.is_null() || (ss.is_string() && ss.get_ref<const std::string&>().empty()))
        start_min = _hm_min(std::string_view("09:00"));
      else
        start_min = _hm_min(ss);
    }

    for (std::size_t s = 0; s < starts.size(); ++s) {
      const std::size_t b = starts[s], e = s + 1 < starts.size() ? starts[s + 1] : list.size();
      const std::string date = list[b]->timestamp.substr(0, 10);
      // A shift belongs to the date of its first punch. One that began before from_d is dropped
      // whole, while one begun on to_d keeps its punches after midnight. ISO dates compare
      // correctly as text.
      if (date < from_d || date > to_d) continue;
      const std::size_t n = e - b;
      const std::string& t1 = list[b]->timestamp;
      const std::string& tn = list[e - 1]->timestamp;

      auto secs = [](DateTime x, DateTime y) {
        return std::max(0.0, static_cast<double>((y - x).count()) / 1e6);
      };
      double span = round2(secs(times[b], times[e - 1]) / 3600.0);
      double worked = 0.0;
      // Punches are taken in pairs of in and out. For 08:00, 12:00, 13:00 and 17:30 the pairs give
      // 4 + 4.5 = 8.5 hours worked out of a span of 9.5, which leaves a break of 1. With an odd
      // count the last punch has no partner and adds nothing.
      for (std::size_t k = b; k + 1 < e; k += 2) worked += secs(times[k], times[k + 1]);
      double office = round2(worked / 3600.0);
      const double brk = round2(std::max(0.0, span - office));

      TimesheetRow r;
      r.pin = pin;
      const std::string first_name = list[b]->name.value_or("");
      // The name carried by the shift's first punch wins over the employee record, and the PIN is
      // the last resort.
      r.name = !first_name.empty() ? first_name : !record_name.empty() ? record_name : pin;
      r.department = department;
      r.date = date;
      r.in = t1;
      r.n = static_cast<std::int64_t>(n);
      r.holiday = holidays.count(date) > 0;
      // An odd count means one punch has no partner; equal first and last timestamps mean no time
      // passed. Holidays and exempt employees are not held to this.
      const bool missing = !r.holiday && !exempt && (n % 2 == 1 || t1 == tn);
      // An exempt employee with no measured time is credited with the full shift. This must follow
      // the test for missing, and it comes after the break was worked out, so the break is
      // unaffected.
      if (exempt && office == 0.0) {
        office = sh;
        span = sh;
      }
      if (!r.holiday && !exempt) {
        const auto t_in = _hm_min(_time_of_day(std::string_view(t1)));
        if (t_in && start_min && is_late(*t_in, *start_min, late_grace)) {
          r.late = true;
          // Counted from the scheduled start, not from the end of the grace: if 09:25 is late for
          // a 09:00 start, it is 25 minutes late.
          r.late_min = narrow(static_cast<__int128>(*t_in) - *start_min, "late minutes");
        }
      }
      if (!missing && !r.holiday && !exempt) {
        // Early leave is judged by hours worked, not by the clock. With a shift of 8 hours and a
        // grace of 15 minutes the limit is 7.75; 7.5 hours worked falls below it and gives 30
        // early minutes, the grace not deducted.
        if (office < sh - static_cast<double>(early_grace) / 60.0) {
          r.early = true;
          r.early_min = std::max<std::int64_t>(0, round_whole((sh - office) * 60.0, "early minutes"));
        }
      }
      // Either figure alone must reach 60; 40 late and 40 early minutes do not add up to a half
      // day.
      r.half_day = r.late_min >= 60 || r.early_min >= 60;
      if (eligible && !missing) {
        const std::int64_t worked_min = round_whole(office * 60.0, "worked minutes");
        const std::int64_t scheduled_min = round_whole(sh * 60.0, "shift minutes");
        // The threshold is deducted, not just used as a gate: 9.5 hours are 570 minutes, and a
        // shift of 480 plus a threshold of 30 leaves 60 minutes of overtime. Holidays are measured
        // the same way.
        const __int128 limit = static_cast<__int128>(scheduled_min) + threshold;
        if (worked_min > limit) r.overtime_min = narrow(worked_min - limit, "overtime minutes");
      }
      r.missing_punchout = missing;
      // Without a punch-out the hours are unknown and shown as zero, but a late arrival found
      // above stays on the row.
      if (missing) {
        r.out.clear();
        r.office_hours = r.break_hours = r.hours = 0.0;
      } else {
        r.out = tn;
        r.office_hours = office;
        r.break_hours = brk;
        // This is the whole span from first to last punch, breaks included; office_hours has the
        // time worked.
        r.hours = span;
      }
      rows.push_back(std::move(r));
    }
  }
  // Sort by (date, pin), stable; move each row once.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Several shifts of one employee on the same date stay in time order, because they were appended
  // that way and the sort is stable.
  std::stable_sort(order.begin(), order.end(), [&rows](std::size_t a, std::size_t b) {
    const int c = rows[a].date.compare(rows[b].date);
    return c != 0 ? c < 0 : rows[a].pin < rows[b].pin;
  });
  std::vector<TimesheetRow> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  return sorted;
}

// The key names are a contract: _overnight_bleed reads pin, date, in and out back from such rows.
Json to_json(const TimesheetRow& r) {
  Json j = Json::object();
  j["pin"] = r.pin;
  j["name"] = r.name;
  j["department"] = r.department;
  j["date"] = r.date;
  j["in"] = r.in;
  j["out"] = r.out;
  j["office_hours"] = r.office_hours;
  j["break_hours"] = r.break_hours;
  j["hours"] = r.hours;
  j["n"] = r.n;
  j["holiday"] = r.holiday;
  j["late"] = r.late;
  j["late_min"] = r.late_min;
  j["early"] = r.early;
  j["early_min"] = r.early_min;
  j["half_day"] = r.half_day;
  j["overtime_min"] = r.overtime_min;
  j["missing_punchout"] = r.missing_punchout;
  return j;
}

namespace {
// A shift dated the 4th that ends at 06:00 on the 5th adds the 5th; one that ends on the 4th or
// the 6th adds nothing. Rows without an end or with unreadable dates are skipped, and the set
// merges repeated dates.
void add_bleed(std::map<std::string, std::set<std::string>>& out, const std::string& pin,
               const std::string& date, const std::string& in, const std::string& out_ts) {
  if (in.empty() || out_ts.empty()) return;
  const auto d0 = read_iso_date(date);
  const auto d1 = read_date_time(out_ts);
  if (!d0 || !d1) return;
  const Date next = std::chrono::floor<std::chrono::days>(*d1);
  if (next == *d0 + std::chrono::days{1}) out[pin].insert(iso_text(next));
}
}  // namespace

std::map<std::string, std::set<std::string>> overnight_bleed(const std::vector<TimesheetRow>& ts) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& r : ts) add_bleed(out, r.pin, r.date, r.in, r.out);
  return out;
}

}  // namespace detail

ReportRows fetch_timesheet(storage::Connection& db, const std::string& from_d, const std::string& to_d,
                           const Pins& user_pins, const std::string& device_serial) {
  ReportRows out;
  for (const auto& r : detail::timesheet(db, from_d, to_d, user_pins, device_serial))
    out.push_back(detail::to_json(r));
  return out;
}

std::map<std::string, std::set<std::string>> _overnight_bleed(const ReportRows& ts) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& r : ts) {
    // A member that is absent or not text reads as empty, which makes add_bleed skip the row.
    auto text = [&](const char* k) {
      auto it = r.find(k);
      return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto pin_it = r.find("pin");
    // A PIN stored as a number is written out as its digits, so 42 and "42" share one entry.
    const std::string pin =
        pin_it == r.end() ? std::string() : pin_it->is_string() ? pin_it->get<std::string>() : pin_it->dump();
    detail::add_bleed(out, pin, text("date"), text("in"), text("out"));
  }
  return out;
}

}  // namespace talvo::app::service::reports
