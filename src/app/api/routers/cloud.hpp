// The cloud connector route group under /api/cloud.
#pragma once

#include "web/http.hpp"

#include <string>

namespace talvo::app::api::routers::cloud {

// The group's routes with their full paths.
web::Router make_router();

}  // namespace talvo::app::api::routers::cloud
