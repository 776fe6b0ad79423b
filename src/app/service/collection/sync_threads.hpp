// The registry of the terminals' sync threads: one thread per registered terminal, started
// and stopped by the device routes and the start-up sequence.
#pragma once

#include "app/storage/devices.hpp"
#include "platform/stop_event.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvo::app::service::collection {

// The current row of a registered terminal (none once it is deleted).
using DriverFactory = std::function<std::optional<storage::DeviceRecord>(const std::string&)>;
// Receives the events a sync thread produces: new punches (type "punch") and the terminal's
// offline and back-online notices (type "device").
using OnEvents = std::function<void(const nlohmann::ordered_json& events, const std::string& type)>;

// One registered sync thread.
struct SyncThread {
  std::string dev_sn;
  std::shared_ptr<platform::StopEvent> stop_event;
  std::shared_ptr<std::atomic<bool>> finished;  // set when the thread's loop has returned or failed
};

// Starts a daemon sync thread for the serial unless one is registered and still running.
void start_sync_thread(const std::string& serial, int interval);
// Sets the stop event of the serial's thread and drops it from the registry; does not wait.
void stop_sync_thread(const std::string& serial);
// A copy of the registry, in start order.
std::vector<SyncThread> active_threads();
// Forgets every registered thread without stopping it (a fresh start, and tests).
void reset_sync_threads();

// Where the threads started from now on send their events (the live feed, set at start);
// none: the events go nowhere.
void set_event_sink(OnEvents sink);

// The loop a sync thread runs; `sync_loop` by default. Tests put a stand-in here.
using SyncLoopFn = std::function<void(DriverFactory, std::string db_path, std::string device_sn, int interval_s,
                                      OnEvents on_events, std::shared_ptr<platform::StopEvent> stop_event)>;
void set_sync_loop(SyncLoopFn fn);

// The setting `sync_interval_s` as a whole number (blanks and a sign allowed).
// A missing or malformed value gives 5, with a WARNING on `api`.
int sync_interval();

}  // namespace talvo::app::service::collection
