#include "app/api/routers/users_enroll.hpp"
#include "app/api/routers/users_answer.hpp"

#include "app/api/reply.hpp"
#include "app/api/body_fields.hpp"
#include "app/api/body_values.hpp"
#include "app/api/live_feed.hpp"
#include "app/service/employees/enroll_requests.hpp"

#include <optional>
#include <string>

namespace talvo::app::api::routers::users {

namespace emp = talvo::app::service::employees;
using web::json;
using web::ordered_json;
using web::Request;
using web::Response;

namespace {

// A body value that must be text (a number counts in its decimal form); absent or null: none.
// Anything else is a malformed request.
std::optional<std::string> text_value(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (it->is_string() || it->is_number()) return value_text(*it);
  throw web::HttpError(422, std::string(key) + " must be text");
}

// The outcome of a background enrolment goes out on the live feed.
void to_live_feed(const ordered_json& events, const std::string& type) { live_feed::broadcast(events, type); }

Response enroll_user(Request& req) {
  const auto user_id = parse_int_text(req.param("user_id"));
  if (!user_id) throw web::HttpError(422, std::string("user_id must be an integer"));
  const json body = body_object(req, true);
  emp::EnrollRequest request;
  request.type = text_value(body, "type").value_or("None");
  request.value = text_value(body, "value").value_or("");
  request.device_serial = trim_white(text_value(body, "device_serial").value_or(""));
  return answer([&] {
    return Response::json(emp::enroll(*user_id, caller_departments(req), request, to_live_feed));
  });
}

}  // namespace

void add_enroll_routes(web::Router& r) { r.post("/api/users/{user_id}/enroll", enroll_user); }

}  // namespace talvo::app::api::routers::users
