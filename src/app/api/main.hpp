// The web application: the one App that the server runs, with its middleware chain,
// route groups, health and version routes and the web-interface route, its shared
// application state and the start-up sequence run before the server listens.
#pragma once

#include "app/runtime/paths.hpp"
#include "app/api/live_feed.hpp"
#include "app/storage/db.hpp"
#include "platform/stop_event.hpp"
#include "web/http.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <memory>

namespace talvo::app::api {

// The program version.
inline constexpr const char* VERSION = "1.1.0";

// Written by the start-up sequence before the first request; only read afterwards.
struct AppState {
  std::string admin_token;                 // the server secret
  std::optional<bool> min_version_breach;  // absent reads as false
  std::string min_version;                 // set only with a breach
  bool breach() const { return min_version_breach.value_or(false); }
};
AppState& app_state();

// ---- update manifest -------------------------------------------------------------------

// The manifest address: the environment's TALVO_UPDATE_MANIFEST_URL when set, else the
// build's UPDATE_MANIFEST_URL. Empty: no manifest, so no barrier and /api/version gives {}.
std::string update_manifest_url();

// Fetches and parses the manifest (User-Agent "Talvicor/1.0", redirects followed,
// certificates verified, `timeout` for connecting and reading). Throws on any failure,
// including an empty address and an HTTP error status.
// Trusted roots for the manifest fetch (a PEM file); empty: the system's own. For tests.
void set_manifest_ca_file(const std::string& path);

nlohmann::ordered_json fetch_manifest(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Version order: dot-separated whole numbers (missing parts count as 0), optionally
// followed by a pre-release tag a, b or rc and a number, which orders before the release.
// Throws std::invalid_argument for a text that is no version.
int compare_versions(std::string_view a, std::string_view b);
bool version_less(std::string_view a, std::string_view b);

// The start-up check: sets min_version_breach (and min_version on a breach); any failure
// leaves the barrier off and logs nothing.
void check_min_version();

// True when TALVO_SYNC_OFF is set to anything: no terminal is pulled (a demonstration mode).
bool terminal_sync_off();

// ---- routes --------------------------------------------------------------------------------

web::Response health(web::Request& req);
web::Response check_version(web::Request& req);

// Serves a file of `dist` for the path (without its leading "/"), or index.html;
// 404 for "api/" and "ws/". `asset_cache` true: files under assets/ get the long-lived
// cache header, everything else "no-cache"; false: every answer gets `fixed_cache`.
web::Response serve_spa(const std::filesystem::path& dist, const std::string& full_path);
web::Response serve_spa_fixed(const std::filesystem::path& dist, const std::string& full_path,
                              const std::string& cache_control);

// True when `target` (already resolved) is `folder` (already resolved) or lies below it,
// compared by whole path components.
bool path_within(const std::filesystem::path& target, const std::filesystem::path& folder);

// ---- application object -----------------------------------------------------------------------

// The program's base directory: the folder holding the running executable.
std::filesystem::path base_dir();

// Builds an application: middleware chain, route groups in order, /api/health,
// /api/version, and the web route when `web_folder`/index.html exists now.
std::unique_ptr<web::App> make_app(const std::filesystem::path& web_folder);
// True when the application built by the last make_app() has its own web route.
bool has_web_route();

// Loads the configuration and builds the process's application (once).
web::App& load(const runtime::Environment& env = runtime::Environment::from_process());
// The application built by load().
web::App& app();

// The loop the start-up sequence stores as live_feed::main_loop; the entry point gives
// the server here before starting it.
void set_server_loop(web::EventLoop* loop);

// ---- start-up sequence -------------------------------------------------------------------------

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
};
// The steps of the running system.
StartupSteps default_startup_steps();
// Replaces the steps (none: back to the defaults).
void set_startup_steps(std::optional<StartupSteps> steps);

// The start-up sequence; throws when a step that does not tolerate failure fails.
void lifespan();

// Sets the stop event of the auto-print thread that the start-up sequence started, if any;
// the thread ends after the pass it may be in.
void stop_auto_print();

}  // namespace talvo::app::api
