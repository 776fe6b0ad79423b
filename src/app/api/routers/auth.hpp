// The sign-in route group under /api/auth: sign-in status, login, first-run
// bootstrap, recovery with a one-time code, rotation of the code set, and the
// break-glass challenge and reset.
#pragma once

#include "web/http.hpp"

#include <functional>
#include <string>

namespace talvo::app::api::routers::auth {

// Minutes during which a break-glass challenge can be redeemed.
inline constexpr int BREAKGLASS_TTL_MIN = 15;
inline constexpr const char* BREAKGLASS_KEY = "breakglass_nonce";
inline constexpr const char* BREAKGLASS_TS = "breakglass_ts";

// The group's routes with their full paths, over the application state's server secret.
web::Router make_router();
// The same routes with the server secret supplied by `secret` on each request.
web::Router make_router(std::function<std::string()> secret);

// Unix time in seconds (with its fraction) used for the challenge age; tests
// replace it, an empty function restores the system clock.
void set_wall_clock(std::function<double()> clock);

}  // namespace talvo::app::api::routers::auth
