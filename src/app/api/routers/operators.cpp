/*
 * Manages the operator accounts: listing, creation, department scope, password and deletion. The
 * handlers validate the body, work on the database in an inner block, and write the log line for a
 * change only after that block has ended, so refused requests log no change. A department scope is
 * optional throughout: no scope and an empty list are different values, shown as null and [] in
 * the listing. Deletions run one at a time under a mutex to keep the last administrator in place.
 */
#include "app/api/routers/operators.hpp"

#include "app/api/reply.hpp"
#include "app/api/access.hpp"
#include "app/api/body_fields.hpp"
#include "app/runtime/paths.hpp"
#include "app/runtime/logs.hpp"
#include "app/storage/credentials.hpp"
#include "app/storage/db.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace talvo::app::api::routers::operators {

namespace st = talvo::app::storage;
using web::json;
using web::ordered_json;
using web::Request;
using web::Response;

namespace {

// Serialises the last-administrator test with the deletion it guards.
std::mutex g_delete_mutex;

// Takes whole numbers, fractions cut toward zero and texts holding a whole number: 7, 7.9 and "7"
// all give 7. Booleans, null and nested values throw.
std::int64_t to_dept_id(const json& item) {
  if (item.is_number_integer()) {
    // The integer test is true for unsigned values as well. 9223372036854775808 would turn
    // negative when read as signed, so it is refused first.
    if (item.is_number_unsigned() && item.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      throw std::invalid_argument("department id out of range");
    }
    return item.get<std::int64_t>();
  }
  if (item.is_number_float()) {
    double d = std::trunc(item.get<double>());
    // Written as a negation so that NaN, which fails every comparison, is refused too. The bound
    // lies just below the 64-bit limit of about 9.223e18, which keeps the cast defined.
    if (!(d >= -9.2e18 && d <= 9.2e18)) throw std::invalid_argument("department id out of range");
    return static_cast<std::int64_t>(d);
  }
  if (item.is_string()) {
    if (auto n = base::parse_whole_number(item.get<std::string>())) return *n;
  }
  throw std::invalid_argument("department id is not a whole number: " + item.dump());
}

}  // namespace

// One bad item throws and discards the whole list, so callers never see part of it. Order and
// duplicates are kept, and an empty list stays empty.
std::vector<std::int64_t> to_dept_ids(const json& value) {
  if (!value.is_array()) throw std::invalid_argument("dept_ids is not a list");
  st::DeptIds ids;
  for (const auto& item : value) ids.push_back(to_dept_id(item));
  return ids;
}

namespace {

// The `dept_ids` member: none when absent or null.
std::optional<json> dept_field(const json& body) {
  auto it = body.find("dept_ids");
  if (it == body.end() || it->is_null()) return std::nullopt;
  return *it;
}

Response list_ops(Request&) {
  ordered_json list = ordered_json::array();
  {
    auto conn = open_db();
    for (const auto& op : st::list_operators(conn)) {
      ordered_json row = st::to_json(op);
      auto scope = st::get_operator_dept_ids(conn, op.username);
      row["dept_ids"] = scope ? ordered_json(*scope) : ordered_json(nullptr);
      list.push_back(std::move(row));
    }
  }
  return Response::json(ordered_json{{"operators", list}});
}

Response create(Request& req) {
  const auto body = body_object(req, true);
  const std::string username(base::trim(body_text(body, "username")));
  // Unlike the username and the role, the password is not trimmed: spaces around it belong to it.
  const std::string password = body_text(body, "password");
  std::string role = base::lower(base::trim(body_text(body, "role")));
  // A blank role becomes admin before the checks below, so the scope rule for administrators
  // applies to it as well.
  if (role.empty()) role = "admin";
  const auto dept = dept_field(body);

  // This test must come before the one on the first character, since `front()` needs a name that
  // is not empty.
  if (username.empty() || password.empty()) return refuse("username and password are required");
  if (username.find(':') != std::string::npos) return refuse("username cannot contain ':'");
  // Names that start with '<' are kept for identities that are no operator row.
  if (username.front() == '<') return refuse("username cannot start with '<'");
  // An empty message means the password is accepted.
  if (auto msg = _validate_password(password); !msg.empty()) return refuse(msg);
  if (std::find(ROLES.begin(), ROLES.end(), role) == ROLES.end()) return refuse("unknown role");

  {
    auto conn = open_db();
    if (st::get_operator(conn, username)) return refuse("operator already exists");
    // Converted before the operator row is written, so a bad list leaves nothing behind.
    std::optional<st::DeptIds> scope;
    // For an administrator `dept_ids` is ignored without being converted, so even a malformed list
    // does not stop the creation.
    if (dept && role != "admin") scope = to_dept_ids(*dept);
    st::create_operator(conn, username, password, role, scope);
  }
  runtime::log("api.operators")->info("OPERATOR created locally: {} ({})", username, role);
  return Response::json(ordered_json{{"ok", true}, {"operator", username}, {"role", role}});
}

// Replaces the scope with the list sent, or with none when `dept_ids` is null or missing. The list
// is converted before the write, so a bad item leaves the stored scope as it was.
Response update_dept_scope(Request& req) {
  const std::string username = req.param("username");
  const auto body = body_object(req, true);
  const auto dept = dept_field(body);
  {
    auto conn = open_db();
    auto op = st::get_operator(conn, username);
    if (!op) return refuse("operator not found");
    if (op->role == "admin") return refuse("admins always have full access \xE2\x80\x94 dept scope not applicable");
    std::optional<st::DeptIds> scope;
    if (dept) scope = to_dept_ids(*dept);
    st::set_operator_dept_ids(conn, username, scope);
  }
  runtime::log("api.operators")
      ->info("OPERATOR dept scope updated: {} \xE2\x86\x92 {}", username, dept ? dept->dump() : std::string("null"));
  return ok();
}

Response reset_password(Request& req) {
  const std::string username = req.param("username");
  const auto body = body_object(req, true);
  const std::string password = body_text(body, "password");
  if (auto msg = _validate_password(password); !msg.empty()) return refuse(msg);
  {
    auto conn = open_db();
    // The update itself tells whether the operator exists, so no lookup is made first.
    if (!st::set_operator_password(conn, username, password)) return refuse("operator not found");
  }
  runtime::log("api.operators")->info("OPERATOR password reset: {}", username);
  return ok();
}

Response drop(Request& req) {
  const std::string username = req.param("username");
  const Identity* id = request_identity(req);
  {
    // Held from the count to the deletion. Otherwise two requests deleting the last two
    // administrators could both count 2 and both go ahead.
    std::lock_guard lock(g_delete_mutex);
    auto conn = open_db();
    auto op = st::get_operator(conn, username);
    if (!op) return refuse("operator not found");
    // The server secret is no operator account, so its holder has no account of its own to protect
    // here.
    if (id && !id->server_secret && id->operator_name == username) {
      return refuse("you cannot delete your own account");
    }
    if (op->role == "admin") {
      auto all = st::list_operators(conn);
      auto admins = std::count_if(all.begin(), all.end(), [](const auto& o) { return o.role == "admin"; });
      // The count includes the operator being deleted: with two administrators one may go, and the
      // one left is then refused. Other roles skip the count.
      if (admins <= 1) return refuse("cannot delete the last administrator");
    }
    st::delete_operator(conn, username);
  }
  runtime::log("api.operators")->info("OPERATOR deleted: {}", username);
  return ok();
}

}  // namespace

// The handlers read the name through `req.param("username")`, so the placeholder in these paths
// has to keep that spelling.
web::Router make_router() {
  web::Router r;
  r.get("/api/operators", list_ops);
  r.post("/api/operators", create);
  r.patch("/api/operators/{username}/departments", update_dept_scope);
  r.post("/api/operators/{username}/password", reset_password);
  r.del("/api/operators/{username}", drop);
  return r;
}

}  // namespace talvo::app::api::routers::operators
