// The terminal route group under /api/devices.
#pragma once

#include "web/http.hpp"

#include <string>

namespace talvo::app::api::routers::devices {

// The group's routes with their full paths.
web::Router make_router();

}  // namespace talvo::app::api::routers::devices
