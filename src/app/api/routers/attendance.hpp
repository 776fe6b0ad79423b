// The attendance route group: /api/attendance, /api/stats/today, /api/events, /api/wipe-all-attendance and the websocket /ws/live.
#pragma once

#include "web/http.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace talvo::app::api::routers::attendance {

// The group's routes with their full paths.
web::Router make_router();

// A query value that must be a whole number: none when absent, HttpError 422 when malformed.
std::optional<long long> _int_param(const web::Request& req, const char* name);
// A query value that must be a boolean word: none when absent, HttpError 422 when malformed.
std::optional<bool> _bool_param(const web::Request& req, const char* name);

// ---- live feed ------------------------------------------------------------------------

// Admitted live-feed clients beyond which a new client's upgrade is refused with HTTP 403.
inline constexpr std::size_t MAX_FEED_CLIENTS = 50;
// How long a client that gave no `token` in the query has to send it as its first message.
inline constexpr std::chrono::milliseconds TOKEN_WAIT{3000};
// Close code for a token that does not resolve, and for a client whose operator was deleted
// or changed (password, role, department scope) while it was connected.
inline constexpr std::uint16_t BAD_TOKEN_CLOSE = 4401;
// Admitted clients one operator may hold at once, so that one operator cannot fill the feed.
inline constexpr std::size_t MAX_FEED_CLIENTS_PER_OPERATOR = 10;
// Close code for a client turned away by the limits (and one that gave up its place to an
// administrator).
inline constexpr std::uint16_t FEED_FULL_CLOSE = 1008;

// The /ws/live handler: refuses the upgrade while MAX_FEED_CLIENTS clients are admitted, takes
// the session token from the query or the first text message, closes with BAD_TOKEN_CLOSE when
// it does not resolve under the signing key `secret()`, and otherwise keeps the socket in the
// live-feed clients with its operator's department scope until the connection ends, however it
// ends. What the client sends afterwards is discarded.
web::WsHandler live_feed(std::function<std::string()> secret);
// The same with the server's own signing key.
web::WsHandler live_feed();
// The wait for a first-message token (TOKEN_WAIT unless changed, e.g. by a test).
void set_token_wait(std::chrono::milliseconds wait);

}  // namespace talvo::app::api::routers::attendance
