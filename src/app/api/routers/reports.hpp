// The report route group under /api/reports.
#pragma once

#include "web/http.hpp"

#include <string>

namespace talvo::app::api::routers::reports {

// The group's routes with their full paths.
web::Router make_router();

}  // namespace talvo::app::api::routers::reports
