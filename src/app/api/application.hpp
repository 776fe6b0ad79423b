// The web application: the one App that the server runs, with its middleware chain, route
// groups, health and version routes and the web-interface route.
#pragma once

#include "app/runtime/paths.hpp"
#include "web/http.hpp"

#include <filesystem>
#include <memory>

namespace talvo::app::api {

// ---- routes --------------------------------------------------------------------------------

web::Response health(web::Request& req);
web::Response check_version(web::Request& req);

// ---- application object -----------------------------------------------------------------------

// Builds an application: middleware chain, route groups in order, /api/health,
// /api/version, and the web route when `web_folder`/index.html exists now. The application
// runs lifespan() when its server starts.
std::unique_ptr<web::App> make_app(const std::filesystem::path& web_folder);
// True when the application built by the last make_app() has its own web route.
bool has_web_route();

// Loads the configuration and builds the process's application (once).
web::App& load(const runtime::Environment& env = runtime::Environment::from_process());
// The application built by load().
web::App& app();

// The start-up sequence; throws when a step that does not tolerate failure fails. Its steps,
// and what the entry point and tests set about it, are in startup.hpp.
void lifespan();

}  // namespace talvo::app::api
