/*
 * Answers the employee routes: listing, creating, editing and removing employees, and grouping
 * identities. The handlers check ids and bodies, then pass the work to the employee service
 * together with the caller or the caller's departments, so that the scope can be applied there.
 * Identity groups are the exception: the service gets no caller, and the admin check in the
 * handler decides. Calls that change data run inside `answer`. The enrolment and import routes are
 * added to the same router by their own functions.
 */
#include "app/api/routers/users.hpp"
#include "app/api/routers/users_answer.hpp"
#include "app/api/routers/users_enroll.hpp"
#include "app/api/routers/users_import.hpp"

#include "app/api/reply.hpp"
#include "app/api/access.hpp"
#include "app/api/body_fields.hpp"
#include "app/api/body_values.hpp"
#include "app/service/employees/employees.hpp"
#include "app/service/employees/identity_groups.hpp"

#include <algorithm>
#include <vector>

namespace talvo::app::api::routers::users {

namespace emp = talvo::app::service::employees;
using web::json;
using web::ordered_json;
using web::Request;
using web::Response;

namespace {

std::int64_t query_int(const Request& req, const char* name, std::int64_t fallback) {
  auto v = req.query_param(name);
  if (!v) return fallback;
  auto n = parse_int_text(*v);
  if (!n) throw web::HttpError(422, std::string(name) + " must be an integer");
  return *n;
}

std::int64_t path_user_id(const Request& req) {
  auto n = parse_int_text(req.param("user_id"));
  if (!n) throw web::HttpError(422, std::string("user_id must be an integer"));
  return *n;
}

// "pick at least one device" when `device_serials` is given, not null and not a non-empty list.
bool bad_device_list(const json& body) {
  auto it = body.find("device_serials");
  return it != body.end() && !it->is_null() && (!it->is_array() || it->empty());
}

Response list_users(Request& req) {
  const std::string device = req.query_param("device").value_or("");
  // Without `dept_id` the service receives 0; a text that isn't a whole number ends in 422.
  const std::int64_t dept_id = query_int(req, "dept_id", 0);
  return Response::json(emp::list_employees(device, dept_id, caller_departments(req)));
}

Response device_users(Request& req) {
  const auto pins = scoped_pins(req);
  return Response::json(emp::terminal_users(pins));
}

Response create_user(Request& req) {
  const json body = body_object(req, true);
  // Returns a pointer into `body`, or null when the member is absent. The pointer holds only while
  // `body` lives unchanged.
  auto field = [&](const char* key) -> const json* {
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  };
  // A list or an object has to be stopped here, since the conversion to text below would otherwise
  // decide what PIN it stands for.
  if (const json* p = field("pin"); p && (p->is_array() || p->is_object())) {
    throw web::HttpError(422, std::string("pin: Input should be a valid string"));
  }
  const std::string pin = field("pin") ? trim_white(value_text(*field("pin"))) : std::string();
  const std::string name = field("name") ? trim_white(value_text(*field("name"))) : std::string();
  // Tested after trimming, so a name of spaces counts as missing.
  if (pin.empty() || name.empty()) return refuse("pin and name are required");
  if (bad_device_list(body)) return refuse("pick at least one device");
  // The lambda uses the locals by reference, so it must run before this handler returns.
  return answer([&] {
    emp::create_employee(body, pin, name, caller_of(req));
    return ok();
  });
}

Response edit_user(Request& req) {
  const std::int64_t user_id = path_user_id(req);
  const json body = body_object(req, true);
  if (bad_device_list(body)) return refuse("pick at least one device");
  return answer([&] {
    const auto push = emp::edit_employee(user_id, body, caller_of(req));
    // A warning travels beside `ok: true`: the edit itself went through, and the client has to
    // look at `warning` separately.
    return Response::json(ordered_json{{"ok", true}, {"pushed", push.pushed}, {"warning", push.warning}});
  });
}

Response save_identity_group(Request& req) {
  // Tested before the body is read, so other operators get the same refusal whatever they send.
  if (!is_admin(req)) return refuse("only an admin can manage identity groups");
  const json body = body_object(req, true);
  std::int64_t primary = 0;
  // An absent or empty `primary_id` stays 0 and is passed on as such; only a value that fails to
  // convert is refused here.
  if (body.contains("primary_id") && !value_empty(body["primary_id"])) {
    try {
      primary = value_int(body["primary_id"]);
    } catch (const ConversionError&) {
      return refuse("primary_id must be a user id");
    }
  }
  json members_in = json::array();
  if (body.contains("member_ids") && !value_empty(body["member_ids"])) members_in = body["member_ids"];
  if (!members_in.is_array()) return refuse("member_ids must be a list");
  std::vector<std::int64_t> members;
  for (const auto& m : members_in) {
    std::int64_t id = 0;
    try {
      id = value_int(m);
    } catch (const ConversionError&) {
      // One item that fails to convert rejects the whole list, so a group is never saved with part
      // of the members sent.
      return refuse("member_ids must be user ids");
    }
    // The primary is left out of its own member list.
    if (id != primary) members.push_back(id);
  }
  std::sort(members.begin(), members.end());
  // `unique` removes only neighbouring repeats, so the sort has to come first. With primary 4, the
  // list [7, 4, 2, 7] becomes [2, 7].
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return answer([&] {
    emp::save_identity_group(primary, members);
    // The answer shows the cleaned list that was saved, not the one that was sent.
    ordered_json ids = ordered_json::array();
    for (auto id : members) ids.push_back(id);
    return Response::json(ordered_json{{"ok", true}, {"primary_id", primary}, {"member_ids", ids}});
  });
}

Response remove_user(Request& req) {
  const std::int64_t user_id = path_user_id(req);
  return answer([&] {
    // A returned text means failure and goes out as `error`; `device` has the same value as `ok`
    // in both answers.
    if (auto error = emp::remove_employee(user_id, caller_departments(req))) {
      return Response::json(ordered_json{{"ok", false}, {"device", false}, {"error", *error}});
    }
    return Response::json(ordered_json{{"ok", true}, {"device", true}});
  });
}

Response remove_from_device(Request& req) {
  const std::int64_t user_id = path_user_id(req);
  const std::string serial = req.param("serial");
  return answer([&] {
    emp::remove_from_terminal(user_id, serial, caller_departments(req));
    return ok();
  });
}

}  // namespace

web::Router make_router() {
  web::Router r;
  // Among the routes written here, the `{user_id}` patterns serve PUT and DELETE only, so
  // `device-users` under GET and `groups` under POST can't be taken for a user id.
  r.get("/api/users/device-users", device_users);
  r.get("/api/users", list_users);
  r.post("/api/users", create_user);
  r.post("/api/users/groups", save_identity_group);
  r.put("/api/users/{user_id}", edit_user);
  add_enroll_routes(r);
  r.del("/api/users/{user_id}", remove_user);
  r.del("/api/users/{user_id}/devices/{serial}", remove_from_device);
  add_import_routes(r);
  return r;
}

}  // namespace talvo::app::api::routers::users
