#include "app/api/gate.hpp"

#include "app/api/access.hpp"
#include "app/api/app_state.hpp"
#include "app/api/session_cache.hpp"
#include "app/api/storage_faults.hpp"
#include "app/storage/kept.hpp"

#include <nlohmann/json.hpp>

namespace talvo::app::api {

web::Response gate_error(int status, std::string_view error) {
  nlohmann::ordered_json body;
  body["error"] = std::string(error);
  return web::Response::json(body, status);
}

namespace {

web::Response gate(web::Request& req, const web::Next& next, const std::string& secret) {
  // The threads that serve requests keep their database connections between requests:
  // the session look-up below and the handler after it use the same one.
  storage::keep_connections_on_this_thread();
  // Preflights, non-API paths and the public paths need no session.
  if (req.method == "OPTIONS" || !req.path.starts_with("/api") || is_public_api(req.path)) return next(req);

  std::string token = req.header("x-admin-token").value_or("");
  if (token.empty()) token = req.query_param("token").value_or("");
  std::optional<Identity> id;
  try {
    // A session whose answer is still known needs no database read: it is decided here, on
    // whichever thread the request is; any other is looked up in the database.
    if (auto known = cached_scope(token, secret)) {
      id = std::move(*known);
    } else {
      web::may_block(req);
      id = resolve_scope(token, secret);
    }
  } catch (const std::exception& e) {
    // The session is read from the database: a full, read-only or missing one is said so.
    if (auto reply = storage_fault_reply(req, e)) return std::move(*reply);
    throw;
  }
  if (!id) return gate_error(401, "unauthorized");
  const std::string op = id->operator_name;
  const std::string role = id->role;
  attach_identity(req, std::move(*id));

  if (is_admin_only(req.path)) {
    if (role != "admin") return gate_error(403, "forbidden");
    if (is_pin_protected(req.path) &&
        !check_pin_proof(req.header("x-security-pin").value_or(""), secret, op)) {
      return gate_error(403, "security pin required");
    }
    return next(req);
  }
  if (req.method == "GET" || req.method == "HEAD" || role == "admin" || role == "manager") return next(req);
  return gate_error(403, "forbidden");
}

}  // namespace

web::Middleware make_require_session(std::function<std::string()> secret) {
  return [secret = std::move(secret)](web::Request& req, const web::Next& next) {
    return gate(req, next, secret());
  };
}

web::Response require_session(web::Request& req, const web::Next& next) {
  return gate(req, next, app_state().admin_token);
}

}  // namespace talvo::app::api
