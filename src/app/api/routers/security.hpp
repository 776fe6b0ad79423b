// The security PIN route group under /api/security: whether a PIN is set,
// setting or replacing it, and exchanging it for a short-lived PIN proof.
#pragma once

#include "web/http.hpp"

#include <functional>
#include <string>

namespace talvo::app::api::routers::security {

// The setting that holds the PIN's salted hash.
inline constexpr const char* PIN_SETTING = "security_pin_hash";

// The group's routes with their full paths, over the application state's server secret.
web::Router make_router();
// The same routes with the server secret supplied by `secret` on each request.
web::Router make_router(std::function<std::string()> secret);

// "PIN must be exactly 6 digits" unless `pin` is six digits, else "".
std::string _valid_pin(const std::string& pin);

}  // namespace talvo::app::api::routers::security
