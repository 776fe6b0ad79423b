/*
 * Builds the one web application of the process and runs its start-up. load() reads the
 * configuration and calls make_app(), which stacks the middleware, adds the routes and registers
 * lifespan() as the start-up hook. lifespan() then opens the database, stores the secret and the
 * minimum-version result in app_state(), and starts the background work. The version check and
 * /api/version share one path: fetch_manifest() downloads, parse_manifest() parses, and
 * required_version() compares for the barrier. set_server_loop() has to come before lifespan(),
 * which copies that pointer once.
 */
#include "app/api/main.hpp"
#include "app/api/manifest.hpp"
#include "app/api/config.hpp"
#include "app/runtime/paths.hpp"
#include "app/runtime/logs.hpp"
#include "app/api/live_feed.hpp"
#include "app/service/collection/sync_threads.hpp"

#include "app/api/access.hpp"
#include "app/api/middleware.hpp"
#include "app/api/routers/attendance.hpp"
#include "app/api/routers/auth.hpp"
#include "app/api/routers/cloud.hpp"
#include "app/api/routers/departments.hpp"
#include "app/api/routers/devices.hpp"
#include "app/api/routers/maintenance.hpp"
#include "app/api/routers/operators.hpp"
#include "app/api/routers/reports.hpp"
#include "app/api/routers/security.hpp"
#include "app/api/routers/printing.hpp"
#include "app/api/routers/settings.hpp"
#include "app/api/routers/users.hpp"
#include "app/service/printing/auto_print.hpp"
#include "app/service/terminals/peer_claims.hpp"
#include "app/service/cloud/connector.hpp"
#include "app/service/terminals/driver.hpp"
#include "app/storage/faults.hpp"
#include "app/storage/db.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/schema.hpp"
#include "platform/files.hpp"
#include "platform/stop_event.hpp"
#include "platform/threads.hpp"
#include "base/text.hpp"

#include <cstdlib>
#include <mutex>
#include <cctype>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifndef TALVO_UPDATE_MANIFEST_URL
#define TALVO_UPDATE_MANIFEST_URL ""
#endif

namespace talvo::app::api {

namespace fs = std::filesystem;

// One instance for the process, made on the first call. The reference is handed out without a
// lock, so writes belong in the start-up sequence, before requests read it.
AppState& app_state() {
  static AppState state;
  return state;
}

// ---- update manifest -----------------------------------------------------------------------

namespace {

// Guards manifest_ca_file, which a fetch may read on a request's thread while another thread sets
// it.
std::mutex manifest_mu;
std::string manifest_ca_file;  // empty: the system's trusted roots

}  // namespace

void set_manifest_ca_file(const std::string& path) {
  std::lock_guard<std::mutex> lk(manifest_mu);
  manifest_ca_file = path;
}

// The environment is asked on every call. A variable that is set but empty still wins over the
// build's address, since only a null pointer falls through; fetch_manifest() then throws.
std::string update_manifest_url() {
  if (const char* env = std::getenv("TALVO_UPDATE_MANIFEST_URL")) return env;
  return TALVO_UPDATE_MANIFEST_URL;
}

nlohmann::ordered_json fetch_manifest(std::chrono::milliseconds timeout) {
  const std::string url = update_manifest_url();
  if (url.empty()) throw std::runtime_error("no update manifest address");
  // The path is copied out so that the lock is not held during the download, which can last as
  // long as the timeout.
  std::string ca;
  {
    std::lock_guard<std::mutex> lk(manifest_mu);
    ca = manifest_ca_file;
  }
  web::FetchResult res = web::http_get(url, {{"User-Agent", "Talvicor/1.0"}}, timeout, ca);
  // Any status outside 200 to 299 is a failure, so an error page is never parsed as a manifest.
  if (res.status < 200 || res.status >= 300) {
    throw std::runtime_error("update manifest answered with status " + std::to_string(res.status));
  }
  return parse_manifest(res.body);
}

nlohmann::ordered_json parse_manifest(std::string_view body) {
  // A document nested deeper than any manifest is refused before parsing: it would be walked by
  // recursion as deep as the sender chose when /api/version writes it out.
  if (web::json_depth(body) > web::JSON_MAX_DEPTH) throw std::runtime_error("update manifest nested too deeply");
  return nlohmann::ordered_json::parse(body);
}

// Gives the wanted version only when `running` is older. With 1.1.0 running, a min_version of
// "1.2" comes back as "1.2", while "1.1" gives none because the two compare equal. A missing or
// empty min_version sets no barrier; a wrong type or a text that is no version throws.
std::optional<std::string> required_version(const nlohmann::ordered_json& manifest, std::string_view running) {
  if (!manifest.is_object()) throw std::runtime_error("manifest is not an object");
  std::string wanted;
  if (auto it = manifest.find("min_version"); it != manifest.end()) {
    if (!it->is_string()) throw std::runtime_error("min_version is not a text");
    wanted = it->get<std::string>();
  }
  if (!wanted.empty() && version_less(running, wanted)) return wanted;
  return std::nullopt;
}

namespace {

struct ParsedVersion {
  std::vector<long long> release;
  // The numbers follow the sort order: with 3 as the default, a plain release ranks above its own
  // pre-releases.
  int pre_kind = 3;  // 0 a, 1 b, 2 rc, 3 no pre-release
  long long pre_number = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits at `pos`; throws when there is none.
long long read_number(std::string_view t, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < t.size() && is_digit(t[pos])) ++pos;
  // At most 18 digits, because every 18-digit number fits a long long; std::stoll below can
  // therefore not overflow.
  if (pos == start || pos - start > 18) throw std::invalid_argument("not a version");
  return std::stoll(std::string(t.substr(start, pos - start)));
}

// Takes the text apart from left to right: "v1.2RC3" gives release {1, 2}, pre_kind 2 and
// pre_number 3. Surrounding blanks, a leading v and the tag's letter case do not matter. The tag
// must follow the digits directly and carry a number, so "1.2-rc3" and "1.2rc" both throw.
ParsedVersion parse_version(std::string_view text) {
  const std::string_view t = base::trim(text);
  std::size_t pos = 0;
  if (pos < t.size() && (t[pos] == 'v' || t[pos] == 'V')) ++pos;
  ParsedVersion v;
  v.release.push_back(read_number(t, pos));
  // Looks one character past the dot, so a dot without a digit stays unread: "1." leaves "." as
  // the rest, which matches no tag below and throws.
  while (pos + 1 < t.size() && t[pos] == '.' && is_digit(t[pos + 1])) {
    ++pos;
    v.release.push_back(read_number(t, pos));
  }
  if (pos < t.size()) {
    const std::string rest = base::lower(t.substr(pos));
    // rest[0] exists here, as this branch is entered only with text left over.
    std::size_t tag_len = rest.starts_with("rc") ? 2 : (rest[0] == 'a' || rest[0] == 'b') ? 1 : 0;
    if (tag_len == 0) throw std::invalid_argument("not a version: " + std::string(text));
    v.pre_kind = rest[0] == 'a' ? 0 : rest[0] == 'b' ? 1 : 2;
    std::size_t p = tag_len;
    v.pre_number = read_number(rest, p);
    // Nothing may follow the pre-release number: "1.0rc1x" is refused.
    if (p != rest.size()) throw std::invalid_argument("not a version: " + std::string(text));
  }
  return v;
}

}  // namespace

// Compares number by number, then by tag, then by tag number. So 1.10 is above 1.9, 1.2 equals
// 1.2.0, and 1.0rc2 is below 1.0 because kind 2 is less than 3. Either text being no version
// throws.
int compare_versions(std::string_view a, std::string_view b) {
  const ParsedVersion x = parse_version(a), y = parse_version(b);
  const std::size_t n = std::max(x.release.size(), y.release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const long long p = i < x.release.size() ? x.release[i] : 0;
    const long long q = i < y.release.size() ? y.release[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  if (x.pre_kind != y.pre_kind) return x.pre_kind < y.pre_kind ? -1 : 1;
  if (x.pre_number != y.pre_number) return x.pre_number < y.pre_number ? -1 : 1;
  return 0;
}

bool version_less(std::string_view a, std::string_view b) { return compare_versions(a, b) < 0; }

bool terminal_sync_off() {
  const char* v = std::getenv("TALVO_SYNC_OFF");
  // Any non-empty value counts, "0" included; a variable set to nothing does not.
  return v != nullptr && *v != '\0';
}

// Runs the fetch in the calling thread, so start-up waits for the answer or the timeout.
void check_min_version() {
  AppState& st = app_state();
  try {
    if (const auto wanted = required_version(fetch_manifest())) {
      st.min_version_breach = true;
      st.min_version = *wanted;
      runtime::log("api")->warn("MIN_VERSION: running {} < required {} — blocking", VERSION, *wanted);
      return;
    }
    st.min_version_breach = false;
  } catch (const std::exception&) {
    // An unreachable or malformed manifest counts as no minimum, so a network failure does not
    // block the server.
    st.min_version_breach = false;
  }
}

// ---- routes -----------------------------------------------------------------------------------

web::Response health(web::Request&) {
  // The same text every time: made once.
  static const web::Response reply = [] {
    nlohmann::ordered_json body;
    body["ok"] = true;
    body["version"] = VERSION;
    return web::Response::json(body);
  }();
  // Returned by value: what a caller changes in its copy, such as headers, does not reach the
  // shared reply.
  return reply;
}

// Fetches anew for each request, and so may wait on the network; unlike health it is not
// registered as Blocking::never. A failed fetch answers {}.
web::Response check_version(web::Request&) {
  web::Response r;
  try {
    r = web::Response::json(fetch_manifest());
  } catch (const std::exception&) {
    r = web::Response::json(nlohmann::ordered_json::object());
  }
  // Set on both outcomes, so that an empty answer from a passing failure is not kept by a cache.
  r.headers.set("Cache-Control", "no-store");
  return r;
}

// Walks both paths in step. Below /srv/dist, the path /srv/dist2/x fails at "dist2", although a
// comparison of plain text prefixes would accept it.
bool path_within(const fs::path& target, const fs::path& folder) {
  auto t = target.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++t) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (t == target.end() || *t != *f) return false;
  }
  return true;
}

namespace {

web::Response not_found() { return web::Response::json(nlohmann::json{{"detail", "Not Found"}}, 404); }

// The file of `dist` that the path names, when it is a regular file inside `dist`.
std::optional<fs::path> spa_file(const fs::path& dist, const std::string& full_path) {
  // The operating system ends a file name at a NUL, so the name opened could differ from the one
  // checked here.
  if (full_path.empty() || full_path.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(dist, ec);
  if (ec) return std::nullopt;
  // An absolute `full_path` replaces `dist` in this join, and ".." or a symbolic link can lead out
  // of it. The check below therefore compares the resolved target with the resolved root.
  const fs::path target = fs::weakly_canonical(dist / fs::path(full_path), ec);
  if (ec) return std::nullopt;
  // A folder or a missing file gives none as well; the callers then answer with index.html.
  if (!fs::is_regular_file(target, ec) || !path_within(target, root)) return std::nullopt;
  return target;
}

web::Response file_reply(const fs::path& file, const std::string& cache_control) {
  web::Response r = web::Response::send_file(file);
  r.headers.set("Cache-Control", cache_control);
  return r;
}

}  // namespace

web::Response serve_spa(const fs::path& dist, const std::string& full_path) {
  // An unknown API path gets a JSON 404 here instead of the index page with its HTML.
  if (full_path.starts_with("api/") || full_path.starts_with("ws/")) return not_found();
  if (auto file = spa_file(dist, full_path)) {
    // A year of caching without asking again: a file under assets/ has to change its name when its
    // content changes. The rest is checked with the server before reuse.
    return file_reply(*file, full_path.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  }
  // Paths that name no file belong to the web interface, which gets its start page for them.
  return file_reply(dist / "index.html", "no-cache");
}

web::Response serve_spa_fixed(const fs::path& dist, const std::string& full_path, const std::string& cache_control) {
  if (full_path.starts_with("api/") || full_path.starts_with("ws/")) return not_found();
  if (auto file = spa_file(dist, full_path)) return file_reply(*file, cache_control);
  return file_reply(dist / "index.html", cache_control);
}

// ---- application object --------------------------------------------------------------------------

fs::path base_dir() {
  std::error_code ec;
  // The link Linux keeps to the running program. When it cannot be resolved, the working directory
  // serves as the base.
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
}

namespace {
std::atomic<bool> last_app_has_web_route{false};
// Filled once by load() and kept from then on; load() and app() hand out references into it.
std::unique_ptr<web::App> the_app;
std::atomic<web::EventLoop*> server_loop{nullptr};
}  // namespace

bool has_web_route() { return last_app_has_web_route.load(); }

std::unique_ptr<web::App> make_app(const fs::path& web_folder) {
  auto app = std::make_unique<web::App>();
  // Innermost: the uploads' own answer to a body over their limit.
  app->add_middleware(routers::maintenance::upload_refusals);
  // Layers go on from the inside out, so the order of these calls decides which layer sees a
  // request first; the outer ones follow after the routes.
  install_inner_layers(*app);

  auto& r = app->router();
  r.include(routers::devices::make_router());
  r.include(routers::users::make_router());
  r.include(routers::attendance::make_router());
  r.include(routers::reports::make_router());
  r.include(routers::settings::make_router());
  r.include(routers::maintenance::make_router());
  r.include(routers::printing::make_router());
  r.include(routers::cloud::make_router());
  r.include(routers::operators::make_router());
  r.include(routers::security::make_router());
  r.include(routers::auth::make_router());
  r.include(routers::departments::make_router());
  r.get("/api/health", health, web::Blocking::never);
  r.get("/api/version", check_version);

  std::error_code ec;
  // Looked at once, while building: a web folder that appears later gets no route until an
  // application is built again.
  const bool web_route = fs::is_regular_file(web_folder / "index.html", ec);
  if (web_route) {
    const fs::path resolved = fs::weakly_canonical(web_folder, ec);
    // The handler keeps its own copy of this path, resolved when possible, as the locals here are
    // gone when requests arrive.
    const fs::path dist = ec ? web_folder : resolved;
    // Files of the web folder: a look at the disk, never a wait.
    r.get("/{full_path:path}", [dist](web::Request& req) { return serve_spa(dist, req.param("full_path")); },
          web::Blocking::never);
  }
  last_app_has_web_route = web_route;

  install_outer_layers(*app);
  app->on_startup(&lifespan);
  return app;
}

web::App& load(const runtime::Environment& env) {
  static std::once_flag once;
  // Later calls ignore `env` and return the same application. If loading or building throws, the
  // flag stays unset and the next call tries again.
  std::call_once(once, [&] {
    config::load(env);
    the_app = make_app(base_dir() / "web" / "dist");
  });
  return *the_app;
}

web::App& app() {
  if (!the_app) throw std::logic_error("the application is not loaded");
  return *the_app;
}

void set_server_loop(web::EventLoop* loop) { server_loop.store(loop); }

// ---- start-up sequence ------------------------------------------------------------------------------

StartupSteps default_startup_steps() {
  StartupSteps s;
  s.seed = [](storage::Connection& conn) { storage::seed(conn); };
  s.optimize = [](storage::Connection& conn) { conn.execute("PRAGMA optimize"); };
  s.load_secret = [] { return load_or_create(); };
  s.restrict_db = [](const fs::path& db) { platform::restrict_to_owner(db); };
  s.min_version = &check_min_version;
  s.prune_backups = [](storage::Connection& conn) { service::terminals::prune_backups(conn); };
  s.list_devices = [](storage::Connection& conn) {
    std::vector<std::string> serials;
    for (const auto& row : storage::get_devices(conn)) serials.push_back(row.get<std::string>("serial"));
    return serials;
  };
  s.start_sync = &service::collection::start_sync_thread;
  s.sync_interval = &service::collection::sync_interval;
  s.auto_print_loop = [](std::string db, std::shared_ptr<platform::StopEvent> stop) {
    service::printing::auto_print_loop(std::move(db), std::move(stop));
  };
  s.start_cloud = [](const std::string& db) { service::cloud::start_cloud_auto_sync(db); };
  s.start_claims = &service::terminals::peer_claims::start;
  return s;
}

namespace {
// Guards custom_steps; lifespan() copies the steps under it and runs them without it.
std::mutex steps_mu;
std::optional<StartupSteps> custom_steps;
}  // namespace

void set_startup_steps(std::optional<StartupSteps> steps) {
  std::lock_guard<std::mutex> lk(steps_mu);
  custom_steps = std::move(steps);
}

namespace {
std::mutex auto_print_stop_mu;
std::shared_ptr<platform::StopEvent> auto_print_stop;
}  // namespace

// Only signals: it does not wait for the thread, which is detached. Before the start-up sequence
// has made the event it does nothing.
void stop_auto_print() {
  std::lock_guard<std::mutex> lk(auto_print_stop_mu);
  if (auto_print_stop) auto_print_stop->set();
}

// Runs the steps in the calling thread, in an order that matters: the tables exist before the
// terminals are listed, and the background threads come last. An exception outside the three try
// blocks ends the sequence, and later steps do not run.
void lifespan() {
  StartupSteps s;
  {
    std::lock_guard<std::mutex> lk(steps_mu);
    s = custom_steps ? *custom_steps : default_startup_steps();
  }
  auto log = runtime::log("api");
  const std::string db = runtime::DB.string();

  // 1. From here on the broadcast reaches the live-feed clients.
  live_feed::main_loop.store(server_loop.load(), std::memory_order_release);

  // 2-4. Seed and migrate the database, then let SQLite tune itself (may fail quietly).
  {
    auto conn = storage::connect(db);
    // Outside the try: without a seeded database start-up must fail, whereas a failed optimize is
    // harmless.
    s.seed(conn);
    try {
      s.optimize(conn);
    } catch (...) {
    }
  }

  // From now on the database file is only ever opened, never made: a file removed while
  // the server runs is reported, not replaced by an empty one.
  storage::open_existing_only(db);

  // 5. The server secret.
  app_state().admin_token = s.load_secret();

  // 6. Only the owner may read the database; an operating-system refusal is ignored.
  try {
    // File system errors from the standard library derive from std::system_error and are covered
    // too; any other exception still stops start-up.
    s.restrict_db(runtime::DB);
  } catch (const std::system_error&) {
  }

  // 7. The minimum-version barrier; a failed check leaves it off.
  try {
    s.min_version();
  } catch (...) {
    app_state().min_version_breach = false;
  }

  // 8. Old backup archives go; the registered terminals, by name.
  std::vector<std::string> serials;
  {
    // The serials are copied out, so this connection is done with before the sync threads start.
    auto conn = storage::connect(db);
    s.prune_backups(conn);
    serials = s.list_devices(conn);
  }

  // 9. One sync thread per terminal.
  if (terminal_sync_off()) {
    log->info("TALVO_SYNC_OFF set — sync threads not started (demo/marketing stable mode)");
  } else {
    for (const auto& serial : serials) s.start_sync(serial, s.sync_interval());
  }

  // 10. Daily printing.
  {
    auto stop = std::make_shared<platform::StopEvent>();  // set when the server stops
    {
      std::lock_guard<std::mutex> lk(auto_print_stop_mu);
      auto_print_stop = stop;
    }
    // The thread outlives this function, so it gets copies of the step, the database path and the
    // event's shared pointer; a reference to `s` would dangle.
    auto loop = s.auto_print_loop;
    std::thread([loop, db, stop] {
      platform::set_thread_name("auto-print");
      loop(db, stop);
    }).detach();
    log->info("AUTO-PRINT: background thread started");
  }

  // 11. Cloud pushes.
  s.start_cloud(db);
  log->info("CLOUD AUTO-SYNC: background thread started");

  // 12. Peer claims.
  s.start_claims();
  log->info("LAN CLAIMS: listener :{} started (talvo {})", service::terminals::peer_claims::PORT, service::terminals::peer_claims::TALVO_ID);
}

}  // namespace talvo::app::api
