// The attendance route group: /api/attendance, /api/stats/today, /api/events, /api/wipe-all-attendance and the websocket /ws/live.
#pragma once

#include "web/http.hpp"

#include <optional>
#include <string>

namespace talvo::app::api::routers::attendance {

// The group's routes with their full paths.
web::Router make_router();

// The tag of one punch against the employee's own shift times, or none:
// "early-in", "late-in", "late-out", "during-shift-out", "early-out".
// `punch_type` "1" is a punch-out, anything else (none included) a punch-in.
std::optional<std::string> _punch_tag(const std::optional<std::string>& ts, const std::optional<std::string>& punch_type,
                                      const std::optional<std::string>& shift_start,
                                      const std::optional<std::string>& shift_end, long long grace_min,
                                      long long early_grace_min);

// A query value that must be a whole number: none when absent, HttpError 422 when malformed.
std::optional<long long> _int_param(const web::Request& req, const char* name);
// A query value that must be a boolean word: none when absent, HttpError 422 when malformed.
std::optional<bool> _bool_param(const web::Request& req, const char* name);

}  // namespace talvo::app::api::routers::attendance
