// The wire contract with the cloud receiver: request headers and bodies, the size and time
// limits, what counts as an accepted push, and the reaction to every reply (pause, back-off,
// error text). Every request goes through an Opener (opener.hpp).
#pragma once

#include "app/service/cloud/opener.hpp"
#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace talvo::app::service::cloud {

using ordered_json = nlohmann::ordered_json;

inline constexpr const char* PROTOCOL_HEADER = "1";          // X-Connector-Protocol
inline constexpr std::size_t MAX_BODY_BYTES = 2097152;       // largest request body sent
inline constexpr int BATCH_LIMIT = 500;                      // punches per site per cycle
inline constexpr std::int64_t BACKOFF_FLOOR = 2;
inline constexpr std::int64_t BACKOFF_CEILING = 300;
inline constexpr double JITTER_FRACTION = 0.25;
inline constexpr std::int64_t RATE_LIMIT_DEFAULT = 30;
// The longest wait a receiver's 429 may impose; a longer one is cut to this.
inline constexpr std::int64_t RATE_LIMIT_MAX = 86400;

// How the connector reaches the receiver; tests shorten the limits and bring their own resolver.
struct Options {
  Resolver resolve;  // the outbound guard's resolver; the system's when empty
  std::chrono::milliseconds push_timeout{15000};   // each request of a push cycle
  std::chrono::milliseconds probe_timeout{5000};   // the operator's health check
  // When set, a cycle's requests end early once it is set (the caller is stopping).
  const platform::StopEvent* cancel = nullptr;
};
const Options& default_options();

// One setting through an open connection; `fallback` when the key has no row.
std::string get_setting(storage::Connection& conn, const std::string& key, const std::string& fallback = "");
// Upserts one setting and commits at once.
void set_setting(storage::Connection& conn, const std::string& key, const std::string& value);

// The receiver's base address: blanks around it and every trailing "/" removed (an address of
// nothing but blanks and "/" is empty).
std::string trim_base_url(const std::string& url);

// The connector's own headers: Authorization (when a token is given), X-Connector-Protocol and,
// for a push, Content-Type.
HeaderList request_headers(const std::string& token, bool push);

// The exact bytes of a request body: ", " and ": " separators, every non-ASCII character as a
// \u escape (surrogate pairs above U+FFFF).
std::string encode_body(const ordered_json& payload);

// Sends one PUT and applies the reply policy; true only for a 2xx with `ok` truthy and
// `accepted` equal to `expected`. Every failure is recorded in the settings and returns false;
// a failure inside the policy while a refused reply is handled is thrown, and so is Cancelled.
bool push_url(storage::Connection& conn, const Opener& opener, const std::string& url, const std::string& token,
              const ordered_json& payload, std::int64_t expected, std::chrono::milliseconds timeout);
// The same with a body already encoded.
bool push_encoded(storage::Connection& conn, const Opener& opener, const std::string& url, const std::string& token,
                  const std::string& body, std::int64_t expected, std::chrono::milliseconds timeout);

// The status-code policy for one push reply (see push_url). `data` is the reply's JSON body.
bool handle_response(storage::Connection& conn, int code, const nlohmann::json& data, const std::string& site_id,
                     std::int64_t expected = 0, std::int64_t retry_after = 0);
// Enters back-off: the given wait, or the next step of the doubling schedule.
void backoff(storage::Connection& conn, std::optional<std::int64_t> seconds = std::nullopt);
// The Retry-After header's whole seconds; 0 when absent, not an integer or negative.
std::int64_t retry_after(const HeaderList& headers);
// The short error text of a refused push: the status, and " " + error.code when the body has
// an `error` object.
std::string sanitized(int code, const nlohmann::json& body);
// The site id of a push URL (the segment after "/v1/sites/"), "?" without one.
std::string site_of_url(const std::string& url);
// A reply body as JSON: empty, unreadable or not JSON gives an empty object.
nlohmann::json parse_reply(const HttpResponse& res);

// The short name of a failure's kind, for "unexpected error: ...".
std::string failure_kind(const std::exception& e);

// The current time in epoch seconds, with its fraction.
double epoch_now();

}  // namespace talvo::app::service::cloud
