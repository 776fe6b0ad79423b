// The employee CSV import routes of the /api/users group: template, preview and import.
#pragma once

#include "web/http.hpp"

#include <cstddef>

namespace talvo::app::api::routers::users {

// Body cap of the two upload routes: a little above the largest file read, so that a file one
// byte too large still reaches the route and gets its own refusal.
inline constexpr std::size_t IMPORT_BODY_LIMIT = 5242880 + 64 * 1024;

// Adds the three routes to the employee group.
void add_import_routes(web::Router& r);

}  // namespace talvo::app::api::routers::users
