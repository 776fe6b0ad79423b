// Attendance collection: one pull of one registered terminal, full or incremental.
#pragma once

#include "app/storage/devices.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo::app::service::collection {

// Least time between two template reads of one terminal by incremental pulls.
inline constexpr int META_REFRESH_S = 60;
// While a terminal's record count stays the same, its punch log is read again only after this.
inline constexpr int RECORD_RECHECK_S = 60;
// Least time between two warnings about the same employee refused by the same terminal.
inline constexpr int PUSH_WARN_S = 300;

// What a full pull read: users (each adopted), templates (each offered to the template
// store) and punches (each offered for insertion).
struct PullCounts {
  std::int64_t users = 0;
  std::int64_t templates = 0;
  std::int64_t attendance = 0;
  // {"users": n, "templates": n, "attendance": n}
  nlohmann::ordered_json to_json() const;
  // "{'users': n, 'templates': n, 'attendance': n}", as the log line shows it.
  std::string str() const;
};

// The throttle state of one terminal, as the pulls keep it (none: never set).
struct Throttle {
  std::optional<double> last_meta;
  std::optional<std::int64_t> last_records;
  std::optional<double> last_record_pull;
};
Throttle throttle_of(const std::string& serial);
// Forgets every throttle entry and refusal-warning time (tests).
void _reset_pull_state();

// One pull of one terminal. The caller holds the terminal's lock for the whole call and
// makes a new session for every pull. Each pull opens its own terminal session and
// database connection and closes both before it returns or fails (the database first).
class PullSession {
 public:
  PullSession(storage::DeviceRecord device, std::string db_path);

  // Reads the terminal's information, users, templates and whole punch log, stores them in
  // one transaction and returns the counts. Touches no mirror and returns no events.
  PullCounts full();

  // Mirrors and adopts the terminal's users, refreshes its templates at most once a minute,
  // pushes the employees it lacks (with their templates) and stores the new punches of the
  // last seven days before the newest stored one. Returns one punch event
  // {"serial", "pin", "timestamp", "verify", "punch"} per newly stored punch, in log order.
  nlohmann::ordered_json incremental();

  const storage::DeviceRecord device;
  const std::string db_path;

 private:
  std::string serial() const;
};

}  // namespace talvo::app::service::collection
