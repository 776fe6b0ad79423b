/*
 * Prints the attendance summary of the current day once that day's print time has come. The loop
 * calls _pass at each interval; a pass reads the settings afresh, asks should_print_at, prints
 * through print_day and notes the outcome in the day state. A success, or MAX_ATTEMPTS failures,
 * ends the attempts for that day. _do_print shares print_day but leaves the day state alone. That
 * state lives in memory only, so a restart forgets it.
 */
#include "app/service/printing/auto_print.hpp"

#include "app/service/reports/generate.hpp"
#include "app/storage/db.hpp"
#include "app/runtime/logs.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

namespace talvo::app::service::printing {

namespace chr = std::chrono;
using base::split;
using base::trim;

namespace {

std::shared_ptr<spdlog::logger> log() { return runtime::log("auto_print"); }

// Guards the two replaceable hooks below. An empty clock or a null service stands for the
// machine's own.
std::mutex g_hooks_mu;
LocalClock g_clock;
std::shared_ptr<platform::PrintService> g_service;

chr::local_seconds machine_local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // std::tm counts years from 1900 and months from 0, hence the two corrections.
  const chr::local_days day{chr::year{tm.tm_year + 1900} / chr::month(tm.tm_mon + 1) / chr::day(tm.tm_mday)};
  return day + chr::hours{tm.tm_hour} + chr::minutes{tm.tm_min} + chr::seconds{tm.tm_sec};
}

// The clock is copied under the lock and called after its release, so a clock that itself calls
// set_clock does not deadlock.
chr::local_seconds local_now() {
  LocalClock clock;
  {
    std::lock_guard lk(g_hooks_mu);
    clock = g_clock;
  }
  return clock ? clock() : machine_local_now();
}

// The returned shared pointer keeps the service alive through a print even if set_print_service
// replaces it meanwhile.
std::shared_ptr<platform::PrintService> print_service() {
  std::lock_guard lk(g_hooks_mu);
  return g_service ? g_service : platform::system_print_service();
}

std::string day_text(chr::local_seconds t) {
  const chr::year_month_day ymd{chr::floor<chr::days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Seconds are dropped: 18:05:59 gives 18 * 60 + 5 = 1085.
int minute_of_day(chr::local_seconds t) {
  return static_cast<int>(chr::duration_cast<chr::minutes>(t - chr::floor<chr::days>(t)).count());
}

// c_encoding counts from Sunday as 0, which fixes the order of the table. The names are always
// English, whatever the locale, because they are compared with `auto_print_days`.
const char* weekday_abbreviation(chr::local_seconds t) {
  static constexpr const char* names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return names[chr::weekday{chr::floor<chr::days>(t)}.c_encoding()];
}

// The fallback serves an absent key only. A stored empty text is returned as it is, so an empty
// `auto_print_days` means no day and not Monday to Friday.
std::string setting(const storage::Settings& s, const char* key, const char* fallback = "") {
  const auto it = s.find(key);
  return it == s.end() ? std::string(fallback) : it->second;
}

storage::Settings read_settings(const std::string& db_path) {
  auto conn = storage::connect(db_path);
  return storage::get_settings(conn);
}

// The schedule's record of the current day, guarded by its own mutex. Moving on to
// another day forgets the last one.
struct DayState {
  std::mutex mu;
  DayRecord rec;
  std::set<std::string> warned_times;  // unreadable print times already reported today

  // Call with `mu` held. Any other day counts as new, also an earlier one after the clock was set
  // back.
  void roll_to(const std::string& day) {
    if (rec.day == day) return;
    rec = DayRecord{day};
    warned_times.clear();
  }
};

DayState& day_state() {
  static DayState s;
  return s;
}

// May change the day state and log, so it is more than a query: it rolls the record to the day of
// `now` and remembers unreadable times.
bool should_print_at(const storage::Settings& settings, chr::local_seconds now) {
  const std::string day = day_text(now);
  const std::string time_text = setting(settings, "auto_print_time", "18:00");
  {
    auto& st = day_state();
    std::lock_guard lk(st.mu);
    st.roll_to(day);
    if (st.rec.printed || st.rec.failures >= MAX_ATTEMPTS) return false;
    if (!read_print_time(time_text)) {
      // insert reports true only for a text not yet seen today, so passes repeating the same bad
      // time log it once, while a different bad time gets its own warning.
      if (st.warned_times.insert(time_text).second)
        log()->warn("auto-print: print time \"{}\" is not a time of day (HH:MM); nothing is printed", time_text);
      return false;
    }
  }
  // Compared as at or after, so a pass that comes late still prints: for 18:00 (1080) a pass at
  // 18:07 (1087) qualifies. The value is present here because an unreadable time returned above.
  if (minute_of_day(now) < *read_print_time(time_text)) return false;
  const std::string today = weekday_abbreviation(now);
  const std::string days = setting(settings, "auto_print_days", "Mon,Tue,Wed,Thu,Fri");
  for (const auto part : split(days, ',')) {
    // An exact match: "Mon" counts, "mon" or "Monday" does not.
    if (trim(part) == today) return true;
  }
  return false;
}

// Notes the outcome of one automatic attempt on `day`.
void record_attempt(const std::string& day, bool printed) {
  auto& st = day_state();
  int failures = 0;
  {
    std::lock_guard lk(st.mu);
    // `day` is the day the pass began with, so a print that ends after midnight is still counted
    // for the day it covers.
    st.roll_to(day);
    if (printed) {
      st.rec.printed = true;
      return;
    }
    // Copied out so that the logging below runs without the lock.
    failures = ++st.rec.failures;
  }
  if (failures < MAX_ATTEMPTS) {
    log()->warn("auto-print: attempt {} of {} for {} failed; trying again on a later pass", failures, MAX_ATTEMPTS,
                day);
  } else {
    log()->warn("auto-print: attempt {} of {} for {} failed; no more attempts today", failures, MAX_ATTEMPTS, day);
  }
}

// The PINs of a comma list, trimmed, empty items dropped.
std::vector<std::string> pin_list(const std::string& raw) {
  // PINs stay texts, so leading zeros survive: "0012, ,7" gives "0012" and "7".
  std::vector<std::string> pins;
  for (const auto part : split(raw, ',')) {
    const auto pin = trim(part);
    if (!pin.empty()) pins.emplace_back(pin);
  }
  return pins;
}

// Builds one placeholder for each PIN, "(?,?,?)" for three. PINs that match no employee are simply
// absent from the result. print_day calls it only with a non-empty list.
std::vector<std::int64_t> employee_ids(const std::string& db_path, const std::vector<std::string>& pins) {
  std::string sql = "SELECT id FROM user WHERE pin IN (";
  storage::Params params;
  for (std::size_t i = 0; i < pins.size(); ++i) {
    sql += i ? ",?" : "?";
    params.emplace_back(pins[i]);
  }
  sql += ")";
  auto conn = storage::connect(db_path);
  std::vector<std::int64_t> ids;
  for (const auto& row : conn.query(sql, params)) ids.push_back(row.get<std::int64_t>(0));
  return ids;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Hands the file to the print service; a refusal is logged.
platform::PrintResult send_file(const std::string& pdf_path, const std::string& printer) {
  const std::string title = std::filesystem::path(pdf_path).filename().string();
  platform::PrintResult r = print_service()->print(pdf_path, printer, title);
  if (!r.accepted) log()->warn("auto-print failed: {}", r.error);
  return r;
}

PrintOutcome refused(std::string why) { return PrintOutcome{false, std::move(why)}; }

// An argument without a value takes its setting, while a given empty text overrides the setting:
// empty pins select no particular employees. Exceptions become a refused outcome, which lets _pass
// count them as failed attempts.
PrintOutcome print_day(const std::string& db_path, const std::string& day, std::optional<std::string> printer,
                       std::optional<std::string> pins_raw, std::optional<std::string> device_serial) {
  try {
    const storage::Settings settings = read_settings(db_path);
    if (!printer) printer = setting(settings, "auto_print_printer");
    if (!pins_raw) pins_raw = setting(settings, "auto_print_pins");
    if (!device_serial) device_serial = setting(settings, "auto_print_device");
    if (device_serial->empty()) device_serial.reset();

    // Without a value the report is not limited to particular employees, so this must stay
    // distinct from a list of PINs that matched nobody.
    std::optional<std::vector<std::int64_t>> user_ids;
    const auto pins = pin_list(*pins_raw);
    if (!pins.empty()) {
      user_ids = employee_ids(db_path, pins);
      // Stops only when none of the PINs is known; if some are, the report goes on with those.
      if (user_ids->empty()) {
        const std::string why = "no employee has the PIN(s) " + joined(pins) + "; nothing printed";
        log()->warn("auto-print: {}", why);
        return refused(why);
      }
    }

    // The same day as start and end makes the custom range one day long.
    const auto report = reports::generate(db_path, "attendance_summary", "pdf", "custom", day, day, user_ids,
                                          device_serial, std::nullopt, "admin");
    const auto path_it = report.find("file_path");
    const std::string file =
        path_it != report.end() && path_it->is_string() ? path_it->get<std::string>() : std::string();
    std::error_code ec;
    // With the error code, exists returns false on a failed lookup and does not throw, so that
    // case is reported as a missing file too.
    if (file.empty() || !std::filesystem::exists(file, ec)) {
      log()->warn("auto-print: {}", "the summary's file is missing");
      return refused("the summary's file is missing");
    }

    const platform::PrintResult sent = send_file(file, *printer);
    if (sent.accepted) {
      log()->info("auto-print: sent {} to {}", file, printer->empty() ? std::string("default") : *printer);
      return PrintOutcome{true, ""};
    }
    log()->warn("auto-print: printer rejected {}", file);
    return refused(sent.error.empty() ? "the printer rejected the job" : sent.error);
  } catch (const std::exception& e) {
    log()->warn("auto-print error: {}", e.what());
    return refused(e.what());
  } catch (...) {
    log()->warn("auto-print error: {}", "unknown failure");
    return refused("unknown failure");
  }
}

}  // namespace

void _pass(const std::string& db_path) {
  const storage::Settings settings = read_settings(db_path);
  // Only the exact text "1" enables the schedule.
  if (setting(settings, "auto_print_enabled") != "1") return;
  // Read once, so the day that was judged is also the day printed, even when midnight falls in
  // between.
  const chr::local_seconds now = local_now();
  if (!should_print_at(settings, now)) return;
  const std::string day = day_text(now);
  // Only print_day's outcome counts as an attempt; an exception from reading the settings above
  // leaves the count unchanged.
  record_attempt(day, print_day(db_path, day, std::nullopt, std::nullopt, std::nullopt).accepted);
}

// An empty function brings back the machine's clock.
void set_clock(LocalClock clock) {
  std::lock_guard lk(g_hooks_mu);
  g_clock = std::move(clock);
}

void set_print_service(std::shared_ptr<platform::PrintService> service) {
  std::lock_guard lk(g_hooks_mu);
  g_service = std::move(service);
}

// Minutes after midnight for H:MM or HH:MM, blanks around it allowed. "9:05" has its colon at 1
// and length 4 = 1 + 3, and gives 545; "9:5" and "24:00" give none.
std::optional<int> read_print_time(std::string_view text) {
  const std::string_view t = trim(text);
  const auto colon = t.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || t.size() != colon + 3) return std::nullopt;
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view h = t.substr(0, colon), m = t.substr(colon + 1);
  // Checked first because stoi alone would accept a sign, as in "+5"; one or two digits also
  // cannot make it throw.
  if (!digits(h) || !digits(m)) return std::nullopt;
  const int hour = std::stoi(std::string(h)), minute = std::stoi(std::string(m));
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

// The first pass runs at once, before any wait. A pass that throws is logged and the loop goes on,
// so one failure does not end the schedule.
void auto_print_loop(std::string db_path, std::shared_ptr<platform::StopEvent> stop_event,
                     std::chrono::milliseconds interval) {
  while (!stop_event->is_set()) {
    try {
      _pass(db_path);
    } catch (const std::exception& e) {
      log()->warn("auto-print loop error: {}", e.what());
    } catch (...) {
      log()->warn("auto-print loop error: {}", "unknown failure");
    }
    // A true result means that stopping was asked for during the wait, so the loop ends without
    // sitting out the interval.
    if (stop_event->wait_for(interval)) break;
  }
}

// Leaves `auto_print_enabled` to _pass and does not look at it.
bool _should_print(const storage::Settings& settings) { return should_print_at(settings, local_now()); }

// Prints without regard to the schedule and records nothing, so the automatic print of the day
// still takes place. The clock is read outside print_day's own handler, hence the separate try for
// a set clock that throws.
PrintOutcome _do_print(const std::string& db_path, const std::optional<std::string>& printer,
                       const std::optional<std::string>& pins_raw, const std::optional<std::string>& device_serial) {
  std::string day;
  try {
    day = day_text(local_now());
  } catch (const std::exception& e) {
    log()->warn("auto-print error: {}", e.what());
    return refused(e.what());
  }
  return print_day(db_path, day, printer, pins_raw, device_serial);
}

bool _print_file(const std::string& pdf_path, const std::string& printer) { return send_file(pdf_path, printer).accepted; }

// A failing service gives an empty list, which the caller cannot tell from a machine without
// printers.
std::vector<std::string> list_printers() {
  try {
    return print_service()->list();
  } catch (...) {
    return {};
  }
}

// Returns a copy taken under the lock. It may still describe an earlier day, since reading does
// not roll it over.
DayRecord day_record() {
  auto& st = day_state();
  std::lock_guard lk(st.mu);
  return st.rec;
}

// Afterwards the schedule may print again on the same day, with the full number of attempts.
void _reset_day_record() {
  auto& st = day_state();
  std::lock_guard lk(st.mu);
  st.rec = DayRecord{};
  st.warned_times.clear();
}

}  // namespace talvo::app::service::printing
