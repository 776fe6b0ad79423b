// The settings route group: the settings, the holiday catalogue, leave and the leave ledger,
// attendance rules and shifts. Every route names its whole path.
#pragma once

#include "web/http.hpp"

namespace talvo::app::api::routers::settings {

// The group's routes with their full paths.
web::Router make_router();

}  // namespace talvo::app::api::routers::settings
