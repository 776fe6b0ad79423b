/*
 * Runs the collection loop of one terminal: each pass asks the driver factory for the terminal's
 * row, pulls from it, records the outcome, then pauses. A pass goes from sync_loop through
 * run_pass to run_round, and ends in on_success or on_failure, which write the device status, send
 * events and set the next pause. What a single loop remembers sits in its LoopState, while errors
 * and the times of the last warning, alert and scan are kept per serial in registries shared by
 * the whole process. Clock and network scanner can be replaced through hooks, so time should be
 * read and spent through now_s and sleep_s.
 */
#include "app/service/collection/sync_loop.hpp"
#include "app/runtime/logs.hpp"
#include "app/service/collection/sync_threads.hpp"

#include "app/service/terminals/pull.hpp"
#include "app/service/terminals/discovery.hpp"
#include "app/service/collection/pull_session.hpp"
#include "app/service/terminals/driver.hpp"
#include "app/storage/db.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/settings.hpp"
#include "zk/exception.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

namespace talvo::app::service::collection {

namespace {

// Seconds a terminal's failures are told once in, its offline events sent once in, and
// between two relocation scans.
constexpr double WARN_EVERY_S = 300;
constexpr double ALERT_EVERY_S = 300;
constexpr double RESCAN_EVERY_S = 300;
constexpr double MAX_DELAY_S = 60;
constexpr int DEFAULT_INTERVAL_S = 5;
const char* const DEFAULT_SUBNET = "192.168.1.0/24";

std::shared_ptr<spdlog::logger> log() { return app::runtime::log("sync"); }

// ---- clock and scanner ----

struct Hooks {
  // Guards both hooks. Users copy the function out under it and call the copy after letting go, so
  // a long sleep or scan blocks nobody and a hook may itself set hooks.
  std::mutex mutex;
  Clock clock;
  Scanner scanner;
};
Hooks& hooks() {
  static Hooks* h = new Hooks();  // sync threads may outlive static destruction
  return *h;
}

// The scanner used when none was set. A port that is absent or not an integer leaves Found::port
// empty, and relocate then falls back to the driver's default port.
std::vector<Found> discovery_scan(const std::string& subnet, const std::vector<std::string>& candidate_keys) {
  std::vector<terminals::discovery::CandidateKey> keys;
  for (const auto& k : candidate_keys) keys.emplace_back(service::terminals::CommKey(k));
  std::vector<Found> out;
  for (const auto& info : terminals::discovery::scan_subnet(subnet, terminals::discovery::DEFAULT_PORT, keys)) {
    Found f;
    f.serial = info.value("serial", "");
    f.ip = info.value("ip", "");
    if (auto it = info.find("port"); it != info.end() && it->is_number_integer()) f.port = it->get<int>();
    out.push_back(std::move(f));
  }
  return out;
}

// ---- registries ----

// One map per registry, each behind its own mutex; every single read, write and removal
// is one step under it.
template <typename V>
class Registry {
 public:
  // Hands out a copy, so the caller holds no reference into the map. A get followed by a set is
  // two steps: the checks in on_failure rely on one loop at a time working on a serial.
  std::optional<V> get(const std::string& key) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& key, V value) {
    std::lock_guard<std::mutex> lk(mutex_);
    map_[key] = std::move(value);
  }
  // True when there was an entry.
  bool remove(const std::string& key) {
    std::lock_guard<std::mutex> lk(mutex_);
    return map_.erase(key) > 0;
  }
  std::map<std::string, V> copy() {
    std::lock_guard<std::mutex> lk(mutex_);
    return map_;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mutex_);
    map_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, V> map_;
};

struct EngineState {
  Registry<SyncErrorRecord> last_device_errors;  // error of the latest round, while it failed
  Registry<double> sync_failed;                  // when the failure warning was last logged
  Registry<double> last_offline_alert;           // when the terminal's offline event was last sent
  Registry<double> last_rediscovery;             // when the terminal was last looked for
  Registry<std::string> told_mismatch;           // the other serial logged, until a round succeeds
};
EngineState& state() {
  static EngineState* s = new EngineState();
  return *s;
}

// Cuts fractions of a second: 86399.9 gives "1970-01-01 23:59:59". gmtime_r fills a local buffer,
// as several sync threads may format times at once.
std::string utc_text(double seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A column that is absent and one that is NULL both read as empty text, so callers need a single
// emptiness test.
std::string text_of(const storage::Row& row, const char* column) {
  if (!row.has(column) || row.is_null(column)) return {};
  return row[column].as_text();
}

void send_device_event(const app::service::collection::OnEvents& on_events, const std::string& sn, bool ok,
                       const std::string& text) {
  if (!on_events) return;
  nlohmann::ordered_json event = {{"serial", sn}, {"pin", ""}, {"timestamp", ""}, {"ok", ok}, {"text", text}};
  on_events(nlohmann::ordered_json::array({event}), "device");
}

// Looks for the terminal on the configured network and moves its row to the address where
// it answers. Any failure is dropped: a bad subnet or an unreachable network only means the
// terminal is not found this time.
void relocate(const std::string& db_path, const std::string& sn, const std::string& password, double now) {
  // Noted before the scan, so a scan that fails or finds nothing also counts and the next one
  // waits its full interval.
  state().last_rediscovery.set(sn, now);
  try {
    std::string subnet = DEFAULT_SUBNET;
    {
      // This connection lives only in the inner block, so none is held open during the scan, which
      // can take long.
      auto conn = storage::connect(db_path);
      auto settings = storage::get_settings(conn);
      if (auto it = settings.find("scan_subnet"); it != settings.end()) subnet = it->second;
    }
    std::vector<std::string> keys;
    if (!password.empty()) keys.push_back(password);
    Scanner scanner;
    {
      std::lock_guard<std::mutex> lk(hooks().mutex);
      scanner = hooks().scanner;
    }
    const auto found = scanner ? scanner(subnet, keys) : discovery_scan(subnet, keys);
    auto hit = std::find_if(found.begin(), found.end(), [&](const Found& f) { return f.serial == sn; });
    if (hit == found.end()) return;
    auto conn = storage::connect(db_path);
    // The row may have been deleted while the scan ran. Without this check the first update would
    // still take the address away from other terminals.
    if (!storage::get_device(conn, sn)) return;
    // Any other row holding the address loses it first, so that two serials don't claim one
    // address. Both updates go into the same commit.
    conn.execute("UPDATE device SET ip='', status='offline' WHERE ip=? AND serial!=?", {hit->ip, sn});
    conn.execute("UPDATE device SET ip=?, port=?, status='online', last_seen=datetime('now') WHERE serial=?",
                 {hit->ip, hit->port.value_or(service::terminals::PullDriver::DEFAULT_PORT), sn});
    conn.commit();
    log()->info("auto-located device {} at new IP {}", sn, hit->ip);
  } catch (...) {
  }
}

// The state one loop keeps between its passes.
struct LoopState {
  bool initialized = false;  // a full pull has succeeded in this thread
  bool last_failed = false;  // the previous round of this loop failed
  bool told_no_ip = false;   // the missing address was logged; again only once it was set
  double delay = 0;
};

// The lock is declared before the session, so the session is destroyed first, also when an
// exception leaves the function. The lock covers the pull and the punch callback, but is released
// before on_success or on_failure runs, and so before any relocation scan.
void run_round(const storage::Row& row, const std::string& db_path, const std::string& sn,
               const app::service::collection::OnEvents& on_events, LoopState& ls) {
  terminals::DeviceLockHolder lock(sn);
  PullSession session(row, db_path);
  if (!ls.initialized) {
    PullCounts counts = session.full();
    log()->info("full sync {}: {}", sn, counts.str());
    // Reached only when full() returned. If it throws, the next round does a full pull again
    // rather than an incremental one.
    ls.initialized = true;
  } else {
    auto events = session.incremental();
    if (!events.empty() && on_events) on_events(events, "punch");
  }
}

// Records the error and the failed state before touching the database, so both stand even if the
// status write throws. An exception from here skips the remaining steps and reaches sync_loop,
// which does the doubling of the pause instead.
void on_failure(const storage::Row& row, const std::string& db_path, const std::string& sn, const std::string& name,
                const app::service::collection::OnEvents& on_events, LoopState& ls, const std::string& message,
                const std::string& kind, bool other_terminal) {
  auto& st = state();
  const double now = now_s();
  st.last_device_errors.set(sn, SyncErrorRecord{{"serial", sn},
                                                {"name", name},
                                                {"ip", text_of(row, "ip")},
                                                {"error", message},
                                                {"error_type", kind},
                                                {"timestamp", utc_text(now)}});
  auto warned = st.sync_failed.get(sn);
  if (other_terminal) {
    // Another terminal at the address is told once, not every few minutes while it stays.
    if (st.told_mismatch.get(sn) != message) {
      log()->warn("sync {} failed: {}", sn, message);
      st.told_mismatch.set(sn, message);
    }
    // Set on each mismatch round, logged or not. It lets on_success report the return, and keeps
    // an ordinary failure soon afterwards quiet.
    st.sync_failed.set(sn, now);
  } else if (!warned || now - *warned > WARN_EVERY_S) {
    log()->warn("sync {} failed: {}", sn, message);
    st.sync_failed.set(sn, now);
  }
  ls.last_failed = true;
  _set_status(db_path, sn, "offline", false);
  auto alerted = st.last_offline_alert.get(sn);
  if (!alerted || now - *alerted > ALERT_EVERY_S) {
    // Stored before sending, so a callback that throws isn't called with the same alert again in
    // the next round.
    st.last_offline_alert.set(sn, now);
    send_device_event(on_events, sn, false, name + " offline \u2014 " + message);
  }
  // With no earlier scan the time counts as 0, so on the system clock the first failure scans at
  // once.
  if (now - st.last_rediscovery.get(sn).value_or(0.0) >= RESCAN_EVERY_S)
    relocate(db_path, sn, text_of(row, "password"), now);
  // With an interval of 5 s, failures in a row give pauses of 10, 20, 40, 60 and then 60 s. The
  // next success returns to 5 s.
  ls.delay = std::min(ls.delay * 2, MAX_DELAY_S);
}

void on_success(const std::string& db_path, const std::string& sn, const std::string& name,
                const app::service::collection::OnEvents& on_events, LoopState& ls, int interval_s) {
  auto& st = state();
  _set_status(db_path, sn, "online", true);
  st.last_device_errors.remove(sn);
  st.told_mismatch.remove(sn);
  // The log line depends on the shared registry, the event below on this loop's own last_failed. A
  // loop started anew after a failure can therefore log the return without sending an event.
  if (st.sync_failed.remove(sn)) log()->info("sync {} back online", sn);
  const bool recovered = ls.last_failed;
  ls.last_failed = false;
  if (recovered) send_device_event(on_events, sn, true, name + " back online");
  // Forgotten so that the next outage is alerted at once. The time of the last scan is kept, so a
  // terminal that comes and goes doesn't cause a scan at every failure.
  st.last_offline_alert.remove(sn);
  ls.delay = interval_s;
}

// One pass without its sleep.
void run_pass(const app::service::collection::DriverFactory& driver_factory, const std::string& db_path, const std::string& sn,
              int interval_s, const app::service::collection::OnEvents& on_events, LoopState& ls) {
  std::optional<storage::Row> row = driver_factory(sn);
  // Without a row the pass ends with no status written, and the pause stays as it was.
  if (!row) return;
  if (text_of(*row, "ip").empty()) {
    if (!ls.told_no_ip) log()->warn("sync {} skipped: no IP registered", sn);
    ls.told_no_ip = true;
    _set_status(db_path, sn, "unknown", false);
    return;
  }
  ls.told_no_ip = false;
  std::string name = text_of(*row, "name");
  if (name.empty()) name = sn;
  std::string message, kind;
  bool other_terminal = false;
  try {
    run_round(*row, db_path, sn, on_events, ls);
    // Inside the try on purpose: a failed status write or a throwing callback makes the round
    // count as failed.
    on_success(db_path, sn, name, on_events, ls, interval_s);
    return;
  } catch (const std::exception& e) {
    message = e.what();
    kind = error_type(e);
    other_terminal = dynamic_cast<const terminals::SerialMismatch*>(&e) != nullptr;
  } catch (...) {
    message = "unknown failure";
    kind = "Error";
  }
  // Called after the handlers, with the message copied out of the exception, so that its own
  // exceptions pass up to sync_loop.
  on_failure(*row, db_path, sn, name, on_events, ls, message, kind, other_terminal);
}

}  // namespace

// ---- clock ----

void set_clock(Clock clock) {
  std::lock_guard<std::mutex> lk(hooks().mutex);
  // Taken only as a pair. A clock lacking either function restores the system clock, since a
  // replaced now with a real sleep would let the two drift apart.
  hooks().clock = (clock.now && clock.sleep) ? std::move(clock) : Clock{};
}

double now_s() {
  std::function<double()> now;
  {
    std::lock_guard<std::mutex> lk(hooks().mutex);
    now = hooks().clock.now;
  }
  if (now) return now();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sleep_s(double seconds) {
  std::function<void(double)> sleep;
  {
    std::lock_guard<std::mutex> lk(hooks().mutex);
    sleep = hooks().clock.sleep;
  }
  if (sleep) return sleep(seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void set_scanner(Scanner scanner) {
  std::lock_guard<std::mutex> lk(hooks().mutex);
  hooks().scanner = std::move(scanner);
}

// ---- status, errors ----

void _set_status(const std::string& db_path, const std::string& device_sn, const std::string& status,
                 bool stamp_seen) {
  auto conn = storage::connect(db_path);
  if (stamp_seen)
    conn.execute("UPDATE device SET status=?, last_seen=datetime('now') WHERE serial=?", {status, device_sn});
  else
    conn.execute("UPDATE device SET status=? WHERE serial=?", {status, device_sn});
  conn.commit();
}

std::map<std::string, SyncErrorRecord> get_sync_errors() { return state().last_device_errors.copy(); }

// The order matters: a dynamic_cast to a base class also matches derived types, so the general
// ZKError is tested after the specific ones. A type not listed takes the name of a listed base, or
// "Error".
std::string error_type(const std::exception& e) {
  if (dynamic_cast<const zk::ZKNetworkError*>(&e)) return "ZKNetworkError";
  if (dynamic_cast<const zk::ZKErrorResponse*>(&e)) return "ZKErrorResponse";
  if (dynamic_cast<const zk::ZKErrorConnection*>(&e)) return "ZKErrorConnection";
  if (dynamic_cast<const zk::ZKError*>(&e)) return "ZKError";
  if (dynamic_cast<const storage::DbError*>(&e)) return "DbError";
  if (dynamic_cast<const service::terminals::DriverError*>(&e)) return "DriverError";
  return "Error";
}

// Clears each registry in a separate step. The hooks and the LoopState of a running loop are
// untouched, so such a loop keeps its pause and doesn't repeat its full pull.
void _reset_state() {
  auto& st = state();
  st.last_device_errors.clear();
  st.sync_failed.clear();
  st.last_offline_alert.clear();
  st.last_rediscovery.clear();
  st.told_mismatch.clear();
  _reset_pull_state();
}

// ---- the loop ----

void sync_loop(app::service::collection::DriverFactory driver_factory, std::string db_path, std::string device_sn,
               int interval_s, app::service::collection::OnEvents on_events, std::shared_ptr<platform::StopEvent> stop_event) {
  // A pause of 0 would make the loop spin, and doubling it after failures would still give 0.
  if (interval_s < 1) {
    log()->warn("sync {}: interval {} is below one second — using {}", device_sn, interval_s, DEFAULT_INTERVAL_S);
    interval_s = DEFAULT_INTERVAL_S;
  }
  LoopState ls;
  ls.delay = interval_s;
  // The stop event is looked at only here, so a stop takes effect once the running pass and its
  // pause are over.
  while (!stop_event->is_set()) {
    // Nothing in a pass may end the thread: a failure outside the round is logged and
    // backed off like a failed round.
    try {
      run_pass(driver_factory, db_path, device_sn, interval_s, on_events, ls);
    } catch (const std::exception& e) {
      log()->error("sync {}: pass failed: {}", device_sn, e.what());
      ls.delay = std::min(ls.delay * 2, MAX_DELAY_S);
    } catch (...) {
      log()->error("sync {}: pass failed with an unknown failure", device_sn);
      ls.delay = std::min(ls.delay * 2, MAX_DELAY_S);
    }
    try {
      sleep_s(ls.delay);
    } catch (...) {
      log()->error("sync {}: the pause between passes failed; waiting {} s on the system clock", device_sn, ls.delay);
      // Bypasses the clock hook that just threw; without this wait the passes would follow each
      // other with no pause.
      std::this_thread::sleep_for(std::chrono::duration<double>(ls.delay));
    }
  }
}

}  // namespace talvo::app::service::collection
