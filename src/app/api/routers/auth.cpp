/*
 * Answers the sign-in requests: it turns a username and password into a session token, creates the
 * first administrator, and resets a password by recovery code or by signed ticket. The handlers
 * that take credentials parse the body, apply the rate limit for the client's address, check the
 * fields, and only then open the database. Login and bootstrap both build the token from the
 * server secret and the stored password hash. The break-glass pair shares two settings: the
 * challenge writes a nonce and its time, and the reset reads them back, so a challenge has to come
 * first.
 */
#include "app/api/routers/auth.hpp"

#include "app/api/reply.hpp"
#include "app/api/attempts.hpp"
#include "app/api/access.hpp"
#include "app/api/body_fields.hpp"
#include "app/api/breakglass.hpp"
#include "app/runtime/paths.hpp"
#include "app/api/app_state.hpp"
#include "app/storage/credentials.hpp"
#include "app/storage/db.hpp"
#include "app/storage/settings.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

namespace talvo::app::api::routers::auth {

namespace st = talvo::app::storage;
using web::ordered_json;
using web::Request;
using web::Response;

namespace {

constexpr const char* NO_OPERATORS_HINT =
    "no administrator configured \xE2\x80\x94 create one with this username and password";

// A well-formed stored hash that no password is expected to match.
constexpr const char* DUMMY_HASH =
    "5f0c7a4e9b2d41c38e6a1f0b7d9c2e4a$0000000000000000000000000000000000000000000000000000000000000000";

std::mutex g_clock_mutex;
std::function<double()> g_wall_clock;

// Serialises first-run bootstraps from the operator count to the stored codes.
std::mutex g_bootstrap_mutex;

double wall_now() {
  {
    // A replacement clock runs while this lock is held, so it must not call set_wall_clock or
    // wall_now: the mutex is not recursive.
    std::lock_guard lock(g_clock_mutex);
    if (g_wall_clock) return g_wall_clock();
  }
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

Response reply(const ordered_json& body) { return Response::json(body); }

Response auth_status(Request&) {
  std::int64_t count = 0;
  {
    auto conn = open_db();
    count = st::operator_count(conn);
  }
  return reply(ordered_json{{"ok", true}, {"initialized", count > 0}});
}

Response login(Request& req, const std::function<std::string()>& secret) {
  const auto body = body_object(req, false);  // a malformed body is refused before it counts
  if (_rate_limited(_client_ip(req))) return refuse(TOO_MANY_ATTEMPTS);
  const std::string username(base::trim(body_text(body, "username")));
  const std::string password = body_text(body, "password");
  if (username.empty() || password.empty()) return refuse("username and password are required");

  // The row is copied out so that the connection's scope ends before the password hash is
  // computed.
  std::optional<st::OperatorRow> row;
  {
    auto conn = open_db();
    // Having no operators at all is answered with its own error and hint, apart from a wrong
    // password.
    if (st::operator_count(conn) == 0) {
      return reply(ordered_json{{"ok", false}, {"error", "no_operators"}, {"hint", NO_OPERATORS_HINT}});
    }
    row = st::get_operator(conn, username);
  }
  // The hash is always computed, against a fixed stand-in when there is no such operator, so
  // the time taken does not tell which names exist.
  const bool password_ok = st::verify_password(password, row ? row->password_hash : std::string(DUMMY_HASH));
  // An unknown name, an inactive operator and a wrong password get one and the same answer. The
  // test for a row comes first, since the next one reads through it.
  if (!row || row->active == 0 || !password_ok) return refuse("invalid username or password");
  std::string token = make_session(username, secret(), row->password_hash);
  return reply(ordered_json{{"ok", true}, {"token", token}, {"operator", username}, {"role", row->role}});
}

Response bootstrap(Request& req, const std::function<std::string()>& secret) {
  const auto body = body_object(req, false);  // a malformed body is refused before it counts
  if (_rate_limited(_client_ip(req))) return refuse(TOO_MANY_ATTEMPTS);
  const std::string username(base::trim(body_text(body, "username")));
  const std::string password = body_text(body, "password");
  if (username.empty() || password.empty()) return refuse("username and password are required");
  if (username.find(':') != std::string::npos) return refuse("username cannot contain ':'");
  // Names that start with '<' are kept for identities that are no operator row.
  if (username.front() == '<') return refuse("username cannot start with '<'");
  // _validate_password answers with the text to show the user, empty when the password passes.
  if (auto msg = _validate_password(password); !msg.empty()) return refuse(msg);

  std::vector<std::string> codes;
  std::string password_hash;
  {
    // Of two bootstraps arriving together, the second waits here and then counts one operator, so
    // it is refused instead of creating another administrator.
    std::lock_guard lock(g_bootstrap_mutex);
    auto conn = open_db();
    if (st::operator_count(conn) > 0) return refuse("administrator already configured");
    if (st::get_operator(conn, username)) return refuse("operator already exists");
    st::create_operator(conn, username, password, "admin");
    codes = st::new_recovery_codes(conn);
    // The hash is read back because make_session takes the stored one, as in login;
    // create_operator is given only the plain password.
    password_hash = st::get_operator(conn, username).value().password_hash;
  }
  std::string token = make_session(username, secret(), password_hash);
  return reply(ordered_json{{"ok", true},
                            {"token", token},
                            {"operator", username},
                            {"role", "admin"},
                            {"recovery_codes", codes},
                            {"show_once", true}});
}

Response recover(Request& req) {
  const auto body = body_object(req, false);  // a malformed body is refused before it counts
  if (_rate_limited(_client_ip(req))) return refuse(TOO_MANY_ATTEMPTS);
  const std::string username(base::trim(body_text(body, "username")));
  // Case and outer blanks are evened out before the lookup: " ab12 " becomes "AB12".
  const std::string code = base::upper(base::trim(body_text(body, "code")));
  const std::string new_password = body_text(body, "new_password");
  if (username.empty() || code.empty() || new_password.empty()) {
    return refuse("username, recovery code and new password are required");
  }
  if (auto msg = _validate_password(new_password); !msg.empty()) return refuse(msg);
  {
    auto conn = open_db();
    // The password rule above and this lookup both come before the code is consumed, so a refused
    // password or a mistyped username does not use up a one-time code.
    if (!st::get_operator(conn, username)) return refuse("operator not found");
    if (!st::consume_recovery_code(conn, code)) return refuse("invalid or already-used recovery code");
    st::set_operator_password(conn, username, new_password);
  }
  return reply(ordered_json{{"ok", true}, {"operator", username}});
}

Response regenerate_codes(Request&) {
  std::vector<std::string> codes;
  {
    auto conn = open_db();
    codes = st::new_recovery_codes(conn);
  }
  return reply(ordered_json{{"ok", true}, {"recovery_codes", codes}, {"show_once", true}});
}

// ---- break-glass ---------------------------------------------------------------------

void _store_challenge(const std::string& nonce) {
  auto conn = open_db();
  // Both settings are overwritten, so a new challenge ends the previous one: only the latest nonce
  // can be redeemed.
  st::set_setting(conn, BREAKGLASS_KEY, nonce);
  // Stored in whole seconds, so that _peek_challenge can read the text back as an integer: 1000.7
  // becomes "1000".
  st::set_setting(conn, BREAKGLASS_TS, std::to_string(static_cast<long long>(std::floor(wall_now()))));
}

// Reads the challenge without using it up. A missing nonce or time, or a time that does not parse,
// counts as no challenge, so the reset does not compute an age from half a record.
std::optional<std::pair<std::string, long long>> _peek_challenge() {
  st::Settings settings;
  {
    auto conn = open_db();
    settings = st::get_settings(conn);
  }
  auto nonce = settings.find(BREAKGLASS_KEY);
  if (nonce == settings.end() || nonce->second.empty()) return std::nullopt;
  auto ts = settings.find(BREAKGLASS_TS);
  if (ts == settings.end()) return std::nullopt;
  auto issued = base::parse_int(ts->second);
  if (!issued) return std::nullopt;
  return std::make_pair(nonce->second, *issued);
}

Response breakglass_challenge(Request&) {
  std::string nonce = base::random_hex(12);
  _store_challenge(nonce);
  return reply(ordered_json{{"ok", true}, {"machine_id", machine_id()}, {"nonce", nonce}});
}

Response breakglass_reset(Request& req) {
  const auto body = body_object(req, false);  // a malformed body is refused before it counts
  if (_rate_limited(_client_ip(req))) return refuse(TOO_MANY_ATTEMPTS);
  const std::string username(base::trim(body_text(body, "username")));
  const std::string ticket(base::trim(body_text(body, "ticket")));
  const std::string new_password = body_text(body, "new_password");
  if (username.empty() || ticket.empty() || new_password.empty()) {
    return refuse("username, reset ticket and new password are required");
  }
  if (auto msg = _validate_password(new_password); !msg.empty()) return refuse(msg);

  auto challenge = _peek_challenge();
  if (!challenge) return refuse("no active reset challenge \xE2\x80\x94 request a code first");
  const auto& [nonce, issued] = *challenge;
  // BREAKGLASS_TTL_MIN is 15, so the limit is 900 seconds, and exactly 900 still passes. The issue
  // time was rounded down: a challenge made at 1000.7 counts from 1000, is accepted at 1900.0 and
  // refused at 1900.5.
  if (wall_now() - static_cast<double>(issued) > BREAKGLASS_TTL_MIN * 60) {
    return refuse("reset challenge expired \xE2\x80\x94 request a new code");
  }

  const std::string this_machine = machine_id();
  const auto fields = base::split(ticket, ':');
  // A ticket opens with the machine id and the nonce, parted by colons. This test keeps the two
  // lookups below inside the vector; whatever follows them is left to verify_breakglass_ticket,
  // which gets the whole text.
  if (fields.size() < 2) return refuse("malformed reset ticket");
  if (fields[0] != this_machine || fields[1] != nonce) return refuse("reset ticket does not match this talvo");
  if (!verify_breakglass_ticket(ticket)) return refuse("reset ticket signature invalid");

  {
    auto conn = open_db();
    auto op = st::get_operator(conn, username);
    // Only administrators can be reset this way. The challenge is still stored when this refuses,
    // so the same ticket can be sent again with the right username until the challenge expires.
    if (!op || op->role != "admin") return refuse("operator not found or not an administrator");
    st::set_operator_password(conn, username, new_password);
    st::set_setting(conn, BREAKGLASS_KEY, "");
    st::set_setting(conn, BREAKGLASS_TS, "");
  }
  return reply(ordered_json{{"ok", true}, {"operator", username}});
}

}  // namespace

void set_wall_clock(std::function<double()> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_wall_clock = std::move(clock);
}

web::Router make_router() {
  // The token is read on each request and not once here, so a changed admin_token is followed
  // without rebuilding the router.
  return make_router([] { return app_state().admin_token; });
}

web::Router make_router(std::function<std::string()> secret) {
  web::Router r;
  r.get("/api/auth/status", auth_status);
  r.post("/api/auth/login", [secret](Request& req) { return login(req, secret); });
  r.post("/api/auth/bootstrap", [secret](Request& req) { return bootstrap(req, secret); });
  r.post("/api/auth/recover", recover);
  r.post("/api/auth/recover/codes", regenerate_codes);
  r.post("/api/auth/breakglass/challenge", breakglass_challenge);
  r.post("/api/auth/breakglass/reset", breakglass_reset);
  return r;
}

}  // namespace talvo::app::api::routers::auth
