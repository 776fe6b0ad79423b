// The operator account route group under /api/operators.
#pragma once

#include "web/http.hpp"

#include <string>

namespace talvo::app::api::routers::operators {

// The group's routes with their full paths.
web::Router make_router();

}  // namespace talvo::app::api::routers::operators
