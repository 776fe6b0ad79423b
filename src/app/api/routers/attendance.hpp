// The attendance route group: /api/attendance, /api/stats/today, /api/events, /api/wipe-all-attendance and the websocket /ws/live.
#pragma once

#include "web/http.hpp"

#include <string>

namespace talvo::app::api::routers::attendance {

// The group's routes with their full paths.
web::Router make_router();

}  // namespace talvo::app::api::routers::attendance
