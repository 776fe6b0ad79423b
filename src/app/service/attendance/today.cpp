#include "app/service/attendance/today.hpp"

#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/interrupt.hpp"
#include "app/storage/kept.hpp"
#include "app/storage/settings.hpp"
#include "base/text.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

namespace talvo::app::service::attendance {

namespace st = talvo::app::storage;

namespace {

constexpr long long DEFAULT_GRACE = 15;

// Python-style slice [from, to) of a text: the characters that exist, possibly none.
std::string slice(std::string_view s, std::size_t from, std::size_t to) {
  if (from >= s.size()) return {};
  return std::string(s.substr(from, std::min(to, s.size()) - from));
}

std::optional<long long> minutes(const std::string& hours, const std::string& mins) {
  auto h = base::parse_whole_number(hours);
  auto m = base::parse_whole_number(mins);
  if (!h || !m) return std::nullopt;
  return *h * 60 + *m;
}

// HH:MM as minutes of the day; none for null or a piece that is not a whole number.
std::optional<long long> hm(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return minutes(slice(*v, 0, 2), slice(*v, 3, 5));
}

// A grace setting: 15 when the key is absent or its value is not a whole number.
long long grace(const st::Settings& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end()) return DEFAULT_GRACE;
  auto n = base::parse_whole_number(it->second);
  if (!n) {
    runtime::log("api.attendance")->warn("setting {} is not a whole number; using {}", key, DEFAULT_GRACE);
    return DEFAULT_GRACE;
  }
  return *n;
}

// Today's counts for the dashboard, kept between requests: every request read and tagged
// each of today's punches again, and a busy day's punches make that the slowest of the
// routes polled most. Kept per day, scope and grace minutes, with the newest punch id they
// cover; the punches added since are read by the key's range alone and added in. Counted
// afresh when punches were changed otherwise than by adding (punch_rewrite_generation()),
// when an employee or terminal row changed (their shift times decide "late"), when the file
// at the path is another file, when the newest id went down, and at the latest after
// MAX_AGE, which bounds how long another program's changes stay unseen. One request at a
// time brings a day's counts up to date; the others wait for it.
class TodayCounts {
 public:
  struct Counts {
    long long punched = 0;
    long long punches = 0;
    long long late = 0;
  };
  using Stamp = PunchStamp;

  // `cond` and `cond_params`: the scope's condition on `a.pin` (empty for everyone), part of
  // `key`. `stamp` is taken before anything is read.
  Counts counts(st::Connection& conn, const std::string& key, const Stamp& stamp, const std::string& today,
                const std::string& cond, const st::Params& cond_params, const Graces& graces, Gone gone) {
    std::unique_lock lock(m_);
    for (;;) {
      Entry& e = entries_[key];
      if (e.busy) {
        cv_.wait_for(lock, std::chrono::milliseconds(50));
        if (gone()) st::throw_stopped();
        continue;
      }
      // While busy, the entry is this request's alone (other requests only wait, and
      // trim() leaves it be); a reference into the map stays valid while others are added.
      e.busy = true;
      e.used = Clock::now();
      const bool fresh = !(e.kept && e.stamp == stamp && Clock::now() - e.counted <= MAX_AGE);
      lock.unlock();
      Counts out;
      try {
        bring_up_to_date(conn, e, fresh, stamp, today, cond, cond_params, graces);
        out = Counts{static_cast<long long>(e.pins.size()), e.punches, e.late};
      } catch (...) {
        lock.lock();
        e.kept = false;
        e.busy = false;
        cv_.notify_all();
        throw;
      }
      lock.lock();
      e.busy = false;
      trim(key);
      cv_.notify_all();
      return out;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto MAX_AGE = std::chrono::seconds(5);
  static constexpr std::size_t MAX_ENTRIES = 64;
  struct Entry {
    bool kept = false;
    bool busy = false;
    Stamp stamp;
    long long newest = 0;
    long long punches = 0;
    long long late = 0;
    std::set<std::string> pins;
    Clock::time_point counted, used;
  };

  // Counts the day again when `fresh` or when the newest id went down, else adds the
  // punches above the newest id counted. The entry is the caller's alone meanwhile.
  static void bring_up_to_date(st::Connection& conn, Entry& e, bool fresh, const Stamp& stamp,
                               const std::string& today, const std::string& cond, const st::Params& cond_params,
                               const Graces& graces) {
    const long long newest = only_row(conn, "SELECT COALESCE(MAX(id), 0) FROM attendance", {}).get<long long>(0);
    const bool again = fresh || newest < e.newest;
    if (again) {
      e.kept = false;
      e.newest = e.punches = e.late = 0;
      e.pins.clear();
      e.counted = Clock::now();
    }
    if (!again && newest <= e.newest) return;
    e.kept = false;  // until the update is whole
    // A first count reads the day through the index on the day of each punch; an
    // update reads only the rows above the newest id already counted.
    std::string sql = "SELECT a.pin, a.timestamp, a.punch_type, u.shift_start, u.shift_end FROM attendance a" +
                      std::string(again ? "" : " NOT INDEXED") +
                      " LEFT JOIN user u ON u.pin = a.pin WHERE date(a.timestamp) = ? AND a.id > ? AND a.id <= ?" + cond;
    st::Params params{today, e.newest, newest};
    params.insert(params.end(), cond_params.begin(), cond_params.end());
    auto rows = conn.prepare(sql);
    rows.bind_all(params);
    while (rows.step()) {
      const st::Row r = rows.row();
      ++e.punches;
      if (!r[0].is_null()) e.pins.insert(r[0].as_text());
      auto tag = _punch_tag(opt_text(r[1]), opt_text(r[2]), opt_text(r[3]), opt_text(r[4]), graces.late, graces.early);
      if (tag && *tag == "late-in") ++e.late;
    }
    e.newest = newest;
    if (again) e.stamp = stamp;
    e.kept = true;
  }

  void trim(const std::string& keep) {
    trim_least_used(entries_, MAX_ENTRIES, keep, [](const Entry& e) { return !e.busy; });
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Entry> entries_;
};

TodayCounts& today_counts() {
  static auto* counts = new TodayCounts;  // outlives the worker threads at exit
  return *counts;
}

}  // namespace

std::optional<std::string> _punch_tag(const std::optional<std::string>& ts, const std::optional<std::string>& punch_type,
                                      const std::optional<std::string>& shift_start,
                                      const std::optional<std::string>& shift_end, long long grace_min,
                                      long long early_grace_min) {
  if (!ts || ts->empty() || ts->find(':') == std::string::npos) return std::nullopt;
  const auto at = minutes(slice(*ts, 11, 13), slice(*ts, 14, 16));
  if (!at) return std::nullopt;
  if (punch_type && *punch_type == "1") {
    const auto end = hm(shift_end);
    if (!end) return std::nullopt;
    if (*at > *end) return "late-out";
    if (*at < *end - early_grace_min) return "during-shift-out";
    return "early-out";
  }
  const auto start = hm(shift_start);
  if (!start) return std::nullopt;
  if (*at < *start) return "early-in";
  if (reports::is_late(*at, *start, grace_min)) return "late-in";
  return std::nullopt;
}

Graces read_graces(st::Connection& conn, const std::string& date, reports::DayGraces* days) {
  try {
    return days ? days->on(date) : reports::graces_on(conn, date);
  } catch (const reports::ReportDataError& e) {
    runtime::log("api.attendance")->warn("the rule in force on {} does not read ({}); grace minutes from the settings",
                                         date, e.what());
  }
  const auto settings = st::get_settings(conn);
  Graces g;
  g.late = grace(settings, "salary_grace_min");
  g.early = grace(settings, "salary_early_grace_min");
  return g;
}

TodayStats today_stats(const std::optional<std::vector<std::string>>& scope, Gone gone) {
  TodayStats out;
  if (scope && scope->empty()) return out;
  std::string c_joined, c_where;
  st::Params scope_params;
  if (scope) {
    const std::string ph = placeholders(scope->size());
    c_joined = " AND a.pin IN (" + ph + ")";
    c_where = " WHERE pin IN (" + ph + ")";
    for (const auto& p : *scope) scope_params.emplace_back(p);
  }
  const std::string db_path = runtime::DB.string();
  const PunchStamp stamp{st::punch_rewrite_generation(), st::name_generation(), st::file_identity(db_path)};
  auto conn = st::connect(db_path);
  st::StopWhen stop(conn, gone);
  const std::string today = only_row(conn, "SELECT date('now', 'localtime')", {}).get<std::string>(0);
  out.users = only_row(conn, "SELECT COUNT(*) FROM user" + c_where, scope_params).get<long long>(0);
  const Graces graces = read_graces(conn, today);
  std::string key = db_path + '\0' + today + '\0' + std::to_string(graces.late) + '\0' + std::to_string(graces.early);
  for (const auto& p : scope_params) key += '\0' + p.as_text();
  const auto counts = today_counts().counts(conn, key, stamp, today, c_joined, scope_params, graces, gone);
  out.punched = counts.punched;
  out.punches = counts.punches;
  out.late = counts.late;
  for (const auto& dev : st::get_devices(conn)) {
    if (dev.value_or<std::string>("status", "") != "online") ++out.offline;
    out.devices.push_back(st::mask_device(dev));
  }
  return out;
}

}  // namespace talvo::app::service::attendance
