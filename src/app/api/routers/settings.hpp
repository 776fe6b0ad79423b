// The settings route group: settings, HR policy, backups, restore, firmware, diagnostics and printers.
#pragma once

#include "web/http.hpp"

#include <string>

namespace talvo::app::api::routers::settings {

// The group's routes with their full paths.
web::Router make_router();

// True when a client with this address may use the server. Loopback and address-less
// clients always pass; every other address is refused until the network rule exists.
bool net_allowed(const std::string& host);
}  // namespace talvo::app::api::routers::settings
