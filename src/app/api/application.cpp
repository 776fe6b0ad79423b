/*
 * Assembles the web application and keeps the process's single instance. load() reads the
 * configuration first, then has make_app() register the middleware, the route groups and, when the
 * web folder has an index page, a catch-all route for its files. app() hands out that same
 * instance and throws until load() has built it.
 */
#include "app/api/application.hpp"

#include "app/api/config.hpp"
#include "app/api/manifest.hpp"
#include "app/api/middleware.hpp"
#include "app/api/version.hpp"
#include "app/api/web_files.hpp"
#include "app/runtime/paths.hpp"
#include "app/storage/faults.hpp"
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

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace talvo::app::api {

namespace fs = std::filesystem;

// ---- routes -----------------------------------------------------------------------------------

web::Response health(web::Request&) {
  // A monitor must see a database file that was taken away: the same 503 as every route.
  if (storage::database_missing(runtime::DB.string())) throw storage::DatabaseMissing(runtime::DB.string());
  // The same text every time: made once.
  static const web::Response reply = [] {
    nlohmann::ordered_json body;
    body["ok"] = true;
    body["version"] = VERSION;
    return web::Response::json(body);
  }();
  // Returned by value, so each request gets its own copy and the shared reply stays unchanged.
  return reply;
}

web::Response check_version(web::Request&) {
  web::Response r;
  try {
    // A standard exception from the fetch becomes an empty JSON object, so the client gets a
    // normal reply rather than an error.
    r = web::Response::json(fetch_manifest());
  } catch (const std::exception&) {
    r = web::Response::json(nlohmann::ordered_json::object());
  }
  r.headers.set("Cache-Control", "no-store");
  return r;
}

// ---- application object --------------------------------------------------------------------------

namespace {
std::atomic<bool> last_app_has_web_route{false};
std::unique_ptr<web::App> the_app;
}  // namespace

bool has_web_route() { return last_app_has_web_route.load(); }

std::unique_ptr<web::App> make_app(const fs::path& web_folder) {
  auto app = std::make_unique<web::App>();
  // Innermost: the uploads' own answer to a body over their limit.
  app->add_middleware(routers::maintenance::upload_refusals);
  // Middleware added earlier sits further in, so these layers must follow the upload refusals and
  // precede the outer layers.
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
  // With the error code, a failed look at the disk counts as no index page instead of throwing.
  // The check runs once per build: an index.html added later gets no route.
  const bool web_route = fs::is_regular_file(web_folder / "index.html", ec);
  if (web_route) {
    const fs::path resolved = fs::weakly_canonical(web_folder, ec);
    // If the path cannot be resolved, the folder is used as it was given.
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
  // Later calls ignore their env argument and return the first application. If loading or building
  // throws, the flag stays unset and the next call tries again.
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

}  // namespace talvo::app::api
