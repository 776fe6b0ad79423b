// The start-up sequence run before the server listens: its steps, the loop it hands to the
// live feed, and the background work it starts. For the entry point and tests.
#pragma once

#include "app/api/application.hpp"
#include "app/storage/db.hpp"
#include "platform/stop_event.hpp"
#include "web/http.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvo::app::api {

// True when TALVO_SYNC_OFF is set to anything: no terminal is pulled (a demonstration mode).
bool terminal_sync_off();

// The loop the start-up sequence stores as live_feed::main_loop; the entry point gives
// the server here before starting it.
void set_server_loop(web::EventLoop* loop);

// The steps whose work lives in other subsystems; tests replace them to watch the order.
struct StartupSteps {
  std::function<void(storage::Connection&)> seed;           // schema, migrations, first-run rows
  std::function<void(storage::Connection&)> optimize;       // PRAGMA optimize (any failure tolerated)
  std::function<std::string()> load_secret;                 // the server secret
  std::function<void(const std::filesystem::path&)> restrict_db;  // owner-only bits (OS error tolerated)
  std::function<void()> min_version;                        // the manifest check (any failure tolerated)
  std::function<void(storage::Connection&)> prune_backups;
  std::function<std::vector<std::string>(storage::Connection&)> list_devices;  // serials, by name
  std::function<void(const std::string& serial, int interval)> start_sync;
  std::function<int()> sync_interval;
  std::function<void(std::string db_path, std::shared_ptr<platform::StopEvent>)> auto_print_loop;
  std::function<void(const std::string& db_path)> start_cloud;
  std::function<void()> start_claims;
  // Run after prune_backups: what a killed run left unfinished in the server's own folders
  // (left out: skipped).
  std::function<void(storage::Connection&)> remove_leftovers;
};
// The steps of the running system.
StartupSteps default_startup_steps();
// Replaces the steps (none: back to the defaults).
void set_startup_steps(std::optional<StartupSteps> steps);

// Sets the stop event of the auto-print thread that the start-up sequence started, if any;
// the thread ends after the pass it may be in.
void stop_auto_print();

}  // namespace talvo::app::api
