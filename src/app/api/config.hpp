// Shared runtime configuration: the data root and data paths, the process-wide
// logging, and the state several subsystems share while the server runs (live-feed
// clients, the server's event loop, the per-terminal sync-thread registry).
//
// `load()` does the load-time work once at start (the entry point calls it before
// anything else); tests call it again with their own environment.
#pragma once

#include "app/storage/devices.hpp"
#include "platform/stop_event.hpp"
#include "web/http.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace talvo::app::api::config {

namespace fs = std::filesystem;

// ---- data paths (fixed by load()) ------------------------------------------
// Never destroyed: background threads read them until the process is gone.

inline fs::path& BASE_DIR = *new fs::path();  // the data root (also holds the server log)
inline fs::path& DATA_DIR = *new fs::path();  // BASE_DIR/data, created by load()
inline fs::path& DB = *new fs::path();        // DATA_DIR/app.db
inline fs::path& LOG_FILE = *new fs::path();  // DATA_DIR/app.log

// The environment variables that decide the data root. Unset members count as unset.
struct Environment {
  std::optional<std::string> programdata;    // machine-wide root lives in $PROGRAMDATA/Talvicor
  std::optional<std::string> localappdata;   // older per-user root: $LOCALAPPDATA/Talvicor
  std::optional<std::string> xdg_data_home;  // machine-wide root when PROGRAMDATA is unset
  std::optional<std::string> home;           // ~/.local/share/Talvicor as the last fallback
  static Environment from_process();
};

// The older per-user root (none on Linux unless LOCALAPPDATA is set).
std::optional<fs::path> per_user_root(const Environment& env);
// The machine-wide root.
fs::path machine_root(const Environment& env);

// One-time move of an older per-user root into the machine-wide one; returns the root to use.
fs::path _migrate(const fs::path& old_root, const fs::path& new_root);

// Load-time work: resolve and migrate the data root, create DATA_DIR, set DB and
// LOG_FILE, attach the rotating application log, hand the report, backup and
// firmware folders to their subsystems, reset the shared state.
// Throws when DATA_DIR cannot be created or the log cannot be opened.
void load(const Environment& env = Environment::from_process());

// ---- logging ------------------------------------------------------------------

// Rotation of app.log: a record that would take the file to this size or beyond
// starts a new file first; three older files are kept (app.log.1 .. app.log.3).
inline constexpr std::size_t LOG_MAX_BYTES = 3145728;
inline constexpr std::size_t LOG_BACKUPS = 3;

// The logger of an area ("api", "api.devices", "sync", "connector", "auto_print", ...).
// Every logger writes INFO and above to app.log as
// "%Y-%m-%d %H:%M:%S [LEVEL] [name] message" (LEVEL: INFO, WARNING, ERROR).
std::shared_ptr<spdlog::logger> log(const std::string& name = "api");

// ---- shared runtime state -------------------------------------------------------

// The departments a live-feed client may see: none for no limit, else the department ids
// (possibly none at all).
using FeedScope = std::optional<std::vector<std::int64_t>>;

// The live-feed websocket clients, each with its operator's department scope. The live feed
// adds a connection once it is authorised and removes it when it ends, under `mutex`.
struct FeedClients {
  std::mutex mutex;
  std::map<web::WsPtr, FeedScope> clients;
  void add(const web::WsPtr& ws, FeedScope scope = std::nullopt);
  void remove(const web::WsPtr& ws);
  std::size_t size();
};
FeedClients& feed_clients();

// The server's event loop; null until the start-up sequence stores it.
inline std::atomic<web::EventLoop*> main_loop{nullptr};

// Sends {"type": type, "events": events} to every live-feed client via main_loop,
// without waiting. Does nothing before main_loop is known. Never throws.
// A client limited to departments gets only the events without a `pin` and those whose
// `pin` belongs to an employee of its departments, looked up now in one read in the calling
// thread (only while such a client is connected); a client left with no event gets nothing.
// A client whose send finds it closed leaves the set.
void broadcast(const nlohmann::ordered_json& events, const std::string& type = "punch");
// The compact text of one live-feed message (non-ASCII kept as UTF-8).
std::string live_message(const nlohmann::ordered_json& events, const std::string& type);

// A terminal row of the `device` table, every column, unmasked.
using DeviceRecord = storage::DeviceRecord;

// The registered terminal with this serial, or none. Opens and closes its own connection;
// a database failure reaches the caller.
std::optional<DeviceRecord> driver_factory(const std::string& serial);

// The row as JSON with the comm key `password` replaced by "<set>" when it is a non-empty
// text, else by "". The only form in which terminal rows leave the server.
nlohmann::ordered_json mask_device(const DeviceRecord& dev);
// The same for a row already in JSON form; the argument is left unchanged.
nlohmann::ordered_json mask_device(const nlohmann::ordered_json& dev);

// ---- sync-thread registry -------------------------------------------------------------

using DriverFactory = std::function<std::optional<DeviceRecord>(const std::string&)>;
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

// The loop a sync thread runs; the attendance collection's `sync_loop` by default.
// Tests put a stand-in here.
using SyncLoopFn = std::function<void(DriverFactory, std::string db_path, std::string device_sn, int interval_s,
                                      OnEvents on_events, std::shared_ptr<platform::StopEvent> stop_event)>;
void set_sync_loop(SyncLoopFn fn);

// The setting `sync_interval_s` as a whole number (blanks and a sign allowed).
// A missing or malformed value gives 5, with a WARNING on `api`.
int sync_interval();

// Parses a decimal whole number with optional surrounding blanks and sign; none otherwise.
std::optional<long long> parse_whole_number(const std::string& text);

}  // namespace talvo::app::api::config
