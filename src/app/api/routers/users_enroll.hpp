// Fingerprint enrolment and credential changes of one employee:
// POST /api/users/{user_id}/enroll.
#pragma once

#include "web/http.hpp"

namespace talvo::app::api::routers::users {

// Adds the enrolment route to the employee route group.
void add_enroll_routes(web::Router& r);

}  // namespace talvo::app::api::routers::users
