// Sessions and scope: the server secret, operator session tokens, the
// security-PIN proofs, the resolution of a token into the request identity,
// and the path tables the request gate applies.
//
// Session token:  name ":" issued ":" signature
//   signature = hex HMAC-SHA256(secret, SESSION_LABEL + name ":" issued ":" pwtag)
//   where pwtag is a short digest of the operator's current password hash, so a
//   new password ends every token issued before it.
// PIN proof:      name ":" issued ":" signature ":" lifetime
//   signature = hex HMAC-SHA256(secret, PIN_LABEL + name ":" issued)
// The secret is used as key in its text form (its 32 ASCII characters).
#pragma once

#include "web/http.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::api {

inline constexpr std::string_view TOKEN_KEY = "admin_token";
inline constexpr std::int64_t SESSION_TTL = 2592000;
inline constexpr std::int64_t PIN_TTL = 900;
// Name of the session that presents the server secret itself.
inline constexpr std::string_view SHARED_OPERATOR = "<shared>";

// Message labels: neither is a prefix of the other, so no signed session
// message can equal a signed proof message.
inline constexpr std::string_view SESSION_LABEL = "tv.session.1";  // 12 characters
inline constexpr std::string_view PIN_LABEL = "tv.pin.1";          // 8 characters

inline constexpr std::array<std::string_view, 4> PIN_PROTECTED_PREFIXES = {
    "/api/operators", "/api/auth/recover/codes", "/api/database", "/api/diagnostics"};
// Exact paths, no prefix match.
inline constexpr std::array<std::string_view, 8> PUBLIC_API = {
    "/api/auth/login",  "/api/auth/breakglass/reset", "/api/auth/breakglass/challenge", "/api/version",
    "/api/health",      "/api/auth/recover",          "/api/auth/status",               "/api/auth/bootstrap"};
inline constexpr std::array<std::string_view, 13> ADMIN_ONLY_PREFIXES = {
    "/api/operators", "/api/settings", "/api/restore",  "/api/firmware",            "/api/auth",
    "/api/security",  "/api/database", "/api/wipe-all-attendance", "/api/auto-print", "/api/printers",
    "/api/diagnostics", "/api/leave",  "/api/events"};

bool is_public_api(std::string_view path);
bool is_admin_only(std::string_view path);
bool is_pin_protected(std::string_view path);

// Who is calling: attached to the request by the gate.
struct Identity {
  std::string operator_name;                         // the operator, or "<shared>"
  std::string role;                                  // "admin", "manager", "viewer"
  std::optional<std::vector<std::int64_t>> dept_ids;  // none: no limit; empty: no department
  bool server_secret = false;                        // presented the server secret itself
};

// Request::state key under which the gate stores the Identity.
inline constexpr const char* IDENTITY_STATE_KEY = "identity";
void attach_identity(web::Request& req, Identity id);
// The identity the gate attached, or nullptr (public paths, non-API paths).
const Identity* request_identity(const web::Request& req);

// ---- server secret ------------------------------------------------------------------

// Reads the setting admin_token from the database at `db_path`; makes and stores
// 32 lower-case hex characters of secure randomness when it is missing or empty.
std::string load_or_create(const std::string& db_path);
// Same on the configured database file.
std::string load_or_create();

// ---- session tokens ----------------------------------------------------------------

// Short digest of a password hash that session signatures cover.
std::string password_tag(std::string_view password_hash);
// Token for `username` bound to `password_hash` (the operator's stored hash),
// issued now or at `issued`.
std::string make_session(std::string_view username, std::string_view secret, std::string_view password_hash,
                         std::optional<std::int64_t> issued = std::nullopt);
// Token for an existing operator: reads its current password hash from the
// configured database. Throws std::runtime_error when there is no such operator.
std::string make_session(std::string_view username, std::string_view secret);

// A token's fields after the format and age checks (no signature check yet).
struct TokenClaim {
  std::string name;
  std::int64_t issued = 0;
  std::string signature;
  bool server_secret = false;  // the token is the server secret itself
};
// Format and age check against `now` (Unix seconds, fraction kept); the server
// secret gives a claim with server_secret set. No database access.
std::optional<TokenClaim> _read_token(std::string_view token, std::string_view secret, double now);
// Signature check of a claim against the operator's current password hash.
bool _signature_ok(const TokenClaim& claim, std::string_view secret, std::string_view password_hash);
// Both checks; the operator name, "<shared>" for the secret, or none.
std::optional<std::string> _verify_token(std::string_view token, std::string_view secret,
                                         std::string_view password_hash, std::optional<double> now = std::nullopt);

// The name of an existing active operator whose token this is, "<shared>" for
// the secret itself, or none. One database read for an operator token.
std::optional<std::string> resolve(std::string_view token, std::string_view secret);
// The request identity for a token, or none. One database read for an operator token.
std::optional<Identity> resolve_scope(std::string_view token, std::string_view secret,
                                      std::optional<double> now = std::nullopt);

// Employee PINs the request may see: none for no limit, else the PINs of the
// employees in the scope's departments (empty for an empty scope).
std::optional<std::vector<std::string>> scoped_pins(const web::Request& req);

// ---- security-PIN proofs -----------------------------------------------------------------

std::string make_pin_proof(std::string_view secret, std::string_view username, std::int64_t ttl = PIN_TTL,
                           std::optional<std::int64_t> issued = std::nullopt);
// True when the proof was issued for `username` by this server, at most
// min(lifetime, PIN_TTL) seconds ago. Never throws.
bool check_pin_proof(std::string_view token, std::string_view secret, std::string_view username,
                     std::optional<double> now = std::nullopt);

}  // namespace talvo::app::api
