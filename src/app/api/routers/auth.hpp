// The sign-in route group under /api/auth.
#pragma once

#include "web/http.hpp"

#include <string>

namespace talvo::app::api::routers::auth {

// The group's routes with their full paths.
web::Router make_router();

}  // namespace talvo::app::api::routers::auth
