/*
 * Small helpers shared by the route handlers: opening the database, giving the plain answers and
 * reading the caller. The caller helpers look up the request's identity anew and handle its
 * absence themselves, so a handler may call them on a request that carries none.
 */
#include "app/api/reply.hpp"

#include "app/api/access.hpp"
#include "app/api/gate.hpp"
#include "app/runtime/paths.hpp"
#include "app/storage/server_db.hpp"

#include <nlohmann/json.hpp>

namespace talvo::app::api {

storage::Connection open_db() { return storage::connect_server_db(); }

web::Response ok() { return web::Response::json(nlohmann::ordered_json{{"ok", true}}); }

web::Response refuse(const std::string& error) {
  return web::Response::json(nlohmann::ordered_json{{"ok", false}, {"error", error}});
}

std::string caller_name(const web::Request& req) {
  const Identity* id = request_identity(req);
  return id ? id->operator_name : std::string();
}

bool is_admin(const web::Request& req) {
  const Identity* id = request_identity(req);
  return id && id->role == "admin";
}

std::optional<std::vector<std::int64_t>> caller_departments(const web::Request& req) {
  const Identity* id = request_identity(req);
  if (!id) return std::nullopt;
  return id->dept_ids;
}

std::optional<web::Response> limited_refusal(const web::Request& req, const std::string& what) {
  const Identity* id = request_identity(req);
  // Tests whether a list is present, not its length: an operator with an empty department list
  // still counts as limited.
  if (!id || !id->dept_ids) return std::nullopt;
  return gate_error(403, "department-limited operators cannot change " + what);
}

}  // namespace talvo::app::api
