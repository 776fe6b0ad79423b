// The settings route group: settings, HR policy, backups, restore, firmware, diagnostics and printers.
#pragma once

#include "app/storage/settings.hpp"
#include "web/http.hpp"

#include <array>
#include <optional>
#include <string_view>

#include <string>

namespace talvo::app::api::routers::settings {

// The group's routes with their full paths.
web::Router make_router();

// Client addresses that are always admitted without reading anything.
inline constexpr std::array<std::string_view, 3> LOCAL_HOSTS = {"::1", "127.0.0.1", "localhost"};

// True when a client with this address may use the server. The local names always
// pass; any other address, the empty text too, needs `net_access` exactly "lan" and,
// when `net_allowlist` has entries (comma-separated IP addresses and networks, an
// IPv4 network also with a dotted netmask or host mask, host bits allowed, entries
// that do not parse skipped), an entry that holds it. `st` is the settings map when
// the caller has one; otherwise they are read from the database on a connection of
// its own. A failure to read them reaches the caller.
bool net_allowed(const std::string& host, const std::optional<storage::Settings>& st = std::nullopt);
}  // namespace talvo::app::api::routers::settings
