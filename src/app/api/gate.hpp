// The request gate: session, role and security-PIN rules for every API request.
// On a valid session it attaches the caller's Identity (see access.hpp) to the
// request; refusals are 401 {"error":"unauthorized"}, 403 {"error":"forbidden"}
// and 403 {"error":"security pin required"}.
#pragma once

#include "web/http.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace talvo::app::api {

// A gate refusal: the status and a JSON object with the one key "error".
web::Response gate_error(int status, std::string_view error);

// The gate with the server secret supplied by `secret` on each request.
web::Middleware make_require_session(std::function<std::string()> secret);

// The gate over the application state's server secret.
web::Response require_session(web::Request& req, const web::Next& next);

}  // namespace talvo::app::api
