// Attendance collection: the per-terminal sync loop and the engine state it shares with
// the pull session (sync_pull.hpp) and the store operations (sync_store.hpp).
#pragma once

#include "app/service/collection/sync_threads.hpp"
#include "platform/stop_event.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvo::app::service::collection {

// ---- clock -------------------------------------------------------------------------------

// Wall-clock seconds since the epoch (with fraction) and a plain sleep. The loop and the
// pull throttles read time only through these, so tests can run minutes in milliseconds.
struct Clock {
  std::function<double()> now;
  std::function<void(double seconds)> sleep;
};
// Replaces the clock (both members required); an empty Clock restores the system clock.
void set_clock(Clock clock);
double now_s();
void sleep_s(double seconds);

// ---- relocation scanner -----------------------------------------------------------------

// One terminal a subnet scan found.
struct Found {
  std::string serial;
  std::string ip;
  std::optional<int> port;
};
// Probes the hosts of `subnet` on the terminal port, trying comm key 0 and then each of
// `candidate_keys`; the terminals that answered, in host order.
using Scanner = std::function<std::vector<Found>(const std::string& subnet,
                                                 const std::vector<std::string>& candidate_keys)>;
// Replaces the scanner of the relocation; an empty function restores the discovery scan.
void set_scanner(Scanner scanner);

// ---- sync loop ---------------------------------------------------------------------------

// Body of a terminal's sync thread. Each pass reads the terminal row, runs a pull under the
// terminal's lock (a full pull until one has succeeded in this thread, then incremental
// ones), hands new punches to `on_events`, writes the terminal's status and keeps the error
// registry; after a failed round it backs off (doubling up to 60 s) and at most every 300 s
// looks for the terminal on the `scan_subnet` network. Returns once it finds `stop_event`
// set at the top of a pass (after its current sleep); never ends through an error.
// An `interval_s` below 1 counts as 5.
void sync_loop(DriverFactory driver_factory, std::string db_path, std::string device_sn,
               int interval_s, OnEvents on_events, std::shared_ptr<platform::StopEvent> stop_event);

// Writes the terminal's status. `stamp_seen` also sets `last_seen` to the database's UTC
// time now: only when the terminal answered.
void _set_status(const std::string& db_path, const std::string& device_sn, const std::string& status,
                 bool stamp_seen);

// The error that ended a terminal's latest round: serial, name, ip, error, error_type and
// timestamp (UTC "%Y-%m-%d %H:%M:%S"), all text, in this order.
using SyncErrorRecord = nlohmann::ordered_json;

// A copy of the error registry: serial to the record of the terminals whose latest round
// failed.
std::map<std::string, SyncErrorRecord> get_sync_errors();

// The kind name of a failure: the protocol client's own kind names, `DbError`, the
// driver's `DriverError`, else `Error`.
std::string error_type(const std::exception& e);

// Forgets every registry, throttle and warning time of the engine (tests).
void _reset_state();

}  // namespace talvo::app::service::collection
