// The employee route group under /api/users.
#pragma once

#include "web/http.hpp"

namespace talvo::app::api::routers::users {

// The group's routes with their full paths.
web::Router make_router();

}  // namespace talvo::app::api::routers::users
