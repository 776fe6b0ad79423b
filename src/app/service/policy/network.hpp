// Who may use the server at all: the rule the network gate applies to every request and
// websocket handshake, from the settings `net_access` and `net_allowlist`.
#pragma once

#include "app/storage/settings.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talvo::app::service::policy {

// The settings the gates read, each with the value that applies while it is not stored:
// unset, `net_access` keeps the server to this machine and the two lists are empty.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> GATE_SETTING_DEFAULTS = {{
    {"net_access", ""}, {"net_allowlist", ""}, {"allowed_hosts", ""}}};

// Client addresses that are always admitted without reading anything.
inline constexpr std::array<std::string_view, 3> LOCAL_HOSTS = {"::1", "127.0.0.1", "localhost"};

// True when a client with this address may use the server. The local names always
// pass; any other address, the empty text too, needs `net_access` exactly "lan" and,
// when `net_allowlist` has entries (comma-separated IP addresses and networks, an
// IPv4 network also with a dotted netmask or host mask, host bits allowed, entries
// that do not parse skipped), an entry that holds it. `st` is the settings map when
// the caller has one; otherwise they are read from the database on a connection of
// its own (kept in memory until a setting is written or the file is replaced). A
// failure to read them reaches the caller.
bool net_allowed(const std::string& host, const std::optional<storage::Settings>& st = std::nullopt);

// True when a request's Host header names this server, whoever sends it: a loopback name or
// address, the machine's host name (also without its domain), an address of one of its own
// interfaces, or a name of the setting `allowed_hosts` (comma-separated; a reverse proxy's
// public name). A port after the name is not looked at; letter case does not count. A request
// without the header passes only from a loopback `peer`. The setting is read as net_allowed
// reads its settings, and only when nothing else named the server.
bool host_allowed(const std::optional<std::string>& host_header, const std::string& peer);

}  // namespace talvo::app::service::policy
