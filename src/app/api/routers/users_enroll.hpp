// Fingerprint enrolment and credential changes of one employee:
// POST /api/users/{user_id}/enroll.
#pragma once

#include "web/http.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace talvo::app::api::routers::users {

// Adds the enrolment route to the employee route group.
void add_enroll_routes(web::Router& r);

// The background enrolment of `pin` on terminal `serial`: at most two attempts, the outcome
// written as an "enroll" event row and sent on the live feed.
void _enroll_finger_bg(const std::string& serial, const std::string& pin);

// Waits for every background enrolment started so far. The server calls it when it stops;
// each enrolment ends by the terminal dialogue's own deadline, so the wait is bounded.
void join_enrolments();

// The pause before another attempt at an unreachable terminal (3 s) and the time the
// enrolment route gives the terminal's port to accept a connection (3 s). Tests shorten them.
struct EnrollWaits {
  std::chrono::milliseconds retry_wait{3000};
  double port_timeout = 3.0;
};
void set_enroll_waits(const EnrollWaits& waits);

// One enrolment attempt: the session's reply ({"ok", "result"} or {"ok", "error"}). By default
// a locked session running the terminal's enrolment dialogue; tests put a stand-in here, and
// an empty function restores the default.
using EnrollAttempt = std::function<nlohmann::ordered_json(const std::string& serial, const std::string& pin)>;
void set_enroll_attempt(EnrollAttempt attempt);

}  // namespace talvo::app::api::routers::users
