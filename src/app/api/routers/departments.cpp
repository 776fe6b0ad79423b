/*
 * Lists, creates, changes and deletes departments. The three routes that write check is_admin
 * first, then the input, then make one storage call, and log the change only once it has gone
 * through. A duplicate name is not looked up beforehand: the database's own uniqueness error is
 * caught and turned into a refusal.
 */
#include "app/api/routers/departments.hpp"

#include "app/api/reply.hpp"
#include "app/api/access.hpp"
#include "app/api/body_fields.hpp"
#include "app/api/body_values.hpp"
#include "app/runtime/paths.hpp"
#include "app/runtime/logs.hpp"
#include "base/text.hpp"
#include "app/storage/db.hpp"
#include "app/storage/departments.hpp"

#include <algorithm>

namespace talvo::app::api::routers::departments {

namespace st = talvo::app::storage;
using web::json;
using web::ordered_json;
using web::Request;
using web::Response;

namespace {

std::string already_exists(const std::string& name) { return "department '" + name + "' already exists"; }

// The failure is recognised only by its message text, so this depends on the database's wording;
// the match is case-sensitive.
bool is_unique_failure(const std::exception& e) { return std::string(e.what()).find("UNIQUE") != std::string::npos; }

// Name and colour of a create or update body: both trimmed, the colour
// replaced by the default when it is not one of ours.
std::pair<std::string, std::string> name_and_color(const json& body) {
  auto field = [&](const char* key, const char* fallback) {
    auto it = body.find(key);
    if (it == body.end()) return std::string(fallback);
    return trim_white(value_text(*it));
  };
  std::string name = field("name", "");
  std::string color = field("color", DEFAULT_COLOR);
  // The comparison is exact: " teal " is trimmed and kept, while "Teal" or "pink" becomes
  // "indigo". An update that sends no colour also ends at "indigo", not at the colour stored
  // before.
  if (std::find(COLORS.begin(), COLORS.end(), color) == COLORS.end()) color = DEFAULT_COLOR;
  return {name, color};
}

std::int64_t path_id(const Request& req) {
  auto id = base::parse_whole_number(req.param("dept_id"));
  if (!id) throw web::HttpError(422, std::string("dept_id must be an integer"));
  return *id;
}

Response list_depts(Request&) {
  ordered_json list = ordered_json::array();
  {
    auto conn = open_db();
    for (const auto& d : st::list_departments(conn)) list.push_back(d.to_json());
  }
  return Response::json(ordered_json{{"ok", true}, {"departments", list}});
}

Response create(Request& req) {
  if (!is_admin(req)) return refuse("admin only");
  auto [name, color] = name_and_color(body_object(req, true));
  if (name.empty()) return refuse("department name is required");
  std::int64_t id = 0;
  try {
    auto conn = open_db();
    id = st::create_department(conn, name, color);
  } catch (const st::DbError& e) {
    // This also covers two requests creating the same name at once, since the database decides.
    // Other database errors are thrown on.
    if (is_unique_failure(e)) return refuse(already_exists(name));
    throw;
  }
  runtime::log("api.departments")->info("DEPARTMENT created: {}", name);
  // The colour sent back is the one handed to storage, so the caller can see when the default took
  // its place.
  return Response::json(ordered_json{{"ok", true}, {"id", id}, {"name", name}, {"color", color}});
}

Response update(Request& req) {
  if (!is_admin(req)) return refuse("admin only");
  // The id is parsed before the body is read, so a bad id is a 422 whatever the body holds.
  const std::int64_t dept_id = path_id(req);
  auto [name, color] = name_and_color(body_object(req, true));
  if (name.empty()) return refuse("department name is required");
  bool found = false;
  try {
    auto conn = open_db();
    found = st::update_department(conn, dept_id, name, color);
  } catch (const st::DbError& e) {
    if (is_unique_failure(e)) return refuse(already_exists(name));
    throw;
  }
  if (!found) return refuse("department not found");
  runtime::log("api.departments")->info("DEPARTMENT updated: {} \xE2\x86\x92 {}", dept_id, name);
  return ok();
}

Response remove(Request& req) {
  if (!is_admin(req)) return refuse("admin only");
  const std::int64_t dept_id = path_id(req);
  std::pair<bool, std::string> result;
  {
    auto conn = open_db();
    result = st::delete_unreported_department(conn, dept_id);
  }
  // Storage decides whether the department may go: first tells whether it was deleted, second is
  // the reason shown when it was not.
  if (!result.first) return refuse(result.second);
  runtime::log("api.departments")->info("DEPARTMENT deleted: {}", dept_id);
  return ok();
}

}  // namespace

web::Router make_router() {
  web::Router r;
  r.get("/api/departments", list_depts);
  r.post("/api/departments", create);
  r.put("/api/departments/{dept_id}", update);
  r.del("/api/departments/{dept_id}", remove);
  return r;
}

}  // namespace talvo::app::api::routers::departments
