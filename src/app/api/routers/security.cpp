/*
 * Tells whether a security PIN is set, sets or replaces it, and exchanges a correct PIN for a
 * proof made from the server secret and the operator's name. The hash lives in a single setting,
 * where an absent and an empty value both mean that no PIN is set. Replacing and verifying share
 * one attempt window per operator, and a correct PIN clears it. The secret is fetched through a
 * function on each request, so no handler holds an old value.
 */
#include "app/api/routers/security.hpp"

#include "app/api/reply.hpp"
#include "app/api/attempts.hpp"
#include "app/api/access.hpp"
#include "app/api/body_fields.hpp"
#include "app/runtime/paths.hpp"
#include "app/runtime/logs.hpp"
#include "app/api/app_state.hpp"
#include "app/storage/credentials.hpp"
#include "app/storage/db.hpp"
#include "app/storage/settings.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace talvo::app::api::routers::security {

namespace st = talvo::app::storage;
using web::ordered_json;
using web::Request;
using web::Response;

namespace {

constexpr const char* TOO_MANY_PIN_ATTEMPTS = "too many PIN attempts \xE2\x80\x94 try again later";

// The stored PIN hash; none when the setting is absent.
std::optional<std::string> _pin_hash(st::Connection& conn) {
  auto settings = st::get_settings(conn);
  auto it = settings.find(PIN_SETTING);
  if (it == settings.end()) return std::nullopt;
  return it->second;
}

// The per-operator window; true: refuse, nothing recorded.
bool _pin_limited(const std::string& key) { return pin_attempts().limited(key); }

Response pin_status(Request&) {
  std::optional<std::string> stored;
  {
    auto conn = open_db();
    stored = _pin_hash(conn);
  }
  return Response::json(ordered_json{{"ok", true}, {"set", stored && !stored->empty()}});
}

Response pin_set(Request& req, const std::function<std::string()>& secret) {
  const auto body = body_object(req, false);
  const std::string pin = body_text(body, "pin");
  // The format is checked first, so a malformed PIN neither opens the database nor uses up an
  // attempt.
  if (auto msg = _valid_pin(pin); !msg.empty()) return refuse(msg);
  const std::string op = caller_name(req);
  {
    auto conn = open_db();
    auto stored = _pin_hash(conn);
    // The first PIN needs no current one; from then on a change requires it.
    if (stored && !stored->empty()) {
      // The current PIN is a guess like any other: it counts in the same
      // window as verification, and a full window refuses it unchecked.
      if (op.empty() || _pin_limited(op)) return refuse(TOO_MANY_PIN_ATTEMPTS);
      const std::string current = body_text(body, "current_pin");
      if (!st::verify_password(current, *stored)) return refuse("current PIN is incorrect");
      pin_attempts().clear(op);
    }
    st::set_setting(conn, PIN_SETTING, st::hash_password(pin));
  }
  runtime::log("api.security")->info("SECURITY PIN updated");
  return Response::json(ordered_json{{"ok", true}, {"proof", make_pin_proof(secret(), op)}});
}

Response pin_verify(Request& req, const std::function<std::string()>& secret) {
  const auto body = body_object(req, false);
  const std::string pin = body_text(body, "pin");
  const std::string op = caller_name(req);
  // This comes before the hash is loaded and compared, so a correct PIN is also refused while the
  // window is full.
  if (op.empty() || _pin_limited(op)) return refuse(TOO_MANY_PIN_ATTEMPTS);
  std::optional<std::string> stored;
  {
    auto conn = open_db();
    stored = _pin_hash(conn);
  }
  if (!stored || stored->empty()) return refuse("no security PIN configured \xE2\x80\x94 set one first");
  // The six-digit rule isn't applied here; a PIN of another shape simply fails to match the hash.
  if (!st::verify_password(pin, *stored)) {
    runtime::log("api.security")->warn("SECURITY PIN verify failed for {}", op);
    return refuse("incorrect PIN");
  }
  pin_attempts().clear(op);
  return Response::json(
      ordered_json{{"ok", true}, {"proof", make_pin_proof(secret(), op)}, {"expires_in", PIN_TTL}});
}

}  // namespace

std::string _valid_pin(const std::string& pin) {
  // The PIN stays a text, so "012345" keeps its leading zero. The direct range test turns down
  // signs, spaces and digits outside ASCII.
  bool ok = pin.size() == 6 && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
  return ok ? std::string() : std::string("PIN must be exactly 6 digits");
}

web::Router make_router() {
  // The token is read inside the lambda, at each call; capturing its value here would fix it when
  // the routes are built.
  return make_router([] { return app_state().admin_token; });
}

web::Router make_router(std::function<std::string()> secret) {
  web::Router r;
  r.get("/api/security/pin/status", pin_status);
  // Each handler keeps its own copy of the function, since the parameter is gone once the router
  // is returned.
  r.post("/api/security/pin/set", [secret](Request& req) { return pin_set(req, secret); });
  r.post("/api/security/pin/verify", [secret](Request& req) { return pin_verify(req, secret); });
  return r;
}

}  // namespace talvo::app::api::routers::security
