// The department route group under /api/departments.
#pragma once

#include "web/http.hpp"

#include <string>

namespace talvo::app::api::routers::departments {

// The group's routes with their full paths.
web::Router make_router();

}  // namespace talvo::app::api::routers::departments
