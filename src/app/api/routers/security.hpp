// The security PIN route group under /api/security.
#pragma once

#include "web/http.hpp"

#include <string>

namespace talvo::app::api::routers::security {

// The group's routes with their full paths.
web::Router make_router();

}  // namespace talvo::app::api::routers::security
