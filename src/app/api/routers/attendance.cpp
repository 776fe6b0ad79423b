/*
 * Turns query parameters or a JSON body into calls on the attendance service and shapes the
 * results as replies. The three reads build their query first, then run inside unless_gone and
 * hand web::client_gone to the service, so that work for a departed client can stop early. The
 * wipe runs outside that wrapper. make_router ties the handlers to their paths and adds the live
 * feed's websocket.
 */
#include "app/api/routers/attendance.hpp"

#include "app/api/reply.hpp"
#include "app/api/access.hpp"
#include "app/api/body_fields.hpp"
#include "app/service/attendance/events.hpp"
#include "app/service/attendance/punch_list.hpp"
#include "app/service/attendance/today.hpp"
#include "app/service/attendance/wipe.hpp"
#include "app/storage/db.hpp"
#include "app/storage/interrupt.hpp"
#include "base/text.hpp"
#include "web/client_gone.hpp"

#include <utility>

namespace talvo::app::api::routers::attendance {

namespace st = talvo::app::storage;
namespace svc = talvo::app::service::attendance;
using web::HttpError;
using web::ordered_json;
using web::Request;
using web::Response;

namespace {

// An absent parameter and an empty one look the same to the handlers, which lets the date
// fallbacks below test for emptiness alone.
std::string text_param(const Request& req, const char* name) { return req.query_param(name).value_or(""); }

// Answers an abandoned request: nobody reads it, the request's audit record shows it.
Response client_went_away() { return Response::text("Client Closed Request", 499); }

// The reply of a read that stops once its client has gone; nobody is left to answer then.
template <class Work>
Response unless_gone(Work&& work) {
  try {
    return work();
  } catch (const st::DbError& e) {
    // Both conditions are needed: a stopped query whose client is still connected, like any other
    // database error, is rethrown so that the layers outside can answer it.
    if (st::stopped(e) && web::client_gone()) return client_went_away();
    throw;
  }
}

svc::PunchQuery punch_query(const Request& req) {
  svc::PunchQuery query;
  query.limit = _int_param(req, "limit").value_or(50);
  query.offset = _int_param(req, "offset").value_or(0);
  query.with_total = _bool_param(req, "with_total").value_or(true);
  query.q = text_param(req, "q");
  query.pin = text_param(req, "pin");
  query.from = text_param(req, "from_d");
  // The second name is read only when the first gives nothing: with from_d=2024-01-01 and
  // date_from=2024-02-01 the query starts on 2024-01-01. The end date follows the same rule.
  if (query.from.empty()) query.from = text_param(req, "date_from");
  query.to = text_param(req, "to_d");
  if (query.to.empty()) query.to = text_param(req, "date_to");
  query.device_serial = text_param(req, "device_serial");
  query.punch_type = text_param(req, "punch_type");
  query.scope = scoped_pins(req);
  return query;
}

Response attendance_list(Request& req) {
  const svc::PunchQuery query = punch_query(req);
  return unless_gone([&] {
    // Rows go straight into the reply text: a negative limit lists every stored punch.
    std::string body = "{\"rows\":[";
    bool first = true;
    const long long total = svc::list_punches(
        query,
        [&](std::string_view item) {
          // The comma goes before each item except the first, so the list needs no trimming at the
          // end and stays valid JSON with no rows at all.
          if (!first) body += ',';
          first = false;
          body += item;
        },
        web::client_gone);
    // The total is known only once list_punches has returned, so it follows the rows. Two items
    // {"a":1} and {"a":2} with a total of 7 give {"rows":[{"a":1},{"a":2}],"total":7}.
    body += "],\"total\":" + std::to_string(total) + "}";
    return Response::text(std::move(body), 200, "application/json");
  });
}

Response stats_today(Request& req) {
  const auto scope = scoped_pins(req);
  return unless_gone([&] {
    auto s = svc::today_stats(scope, web::client_gone);
    return Response::json(ordered_json{{"punched", s.punched},
                                       {"punches", s.punches},
                                       {"users", s.users},
                                       {"late", s.late},
                                       {"devices", std::move(s.devices)},
                                       {"offline", s.offline}});
  });
}

Response events(Request& req) {
  svc::EventQuery query;
  query.limit = _int_param(req, "limit").value_or(50);
  query.offset = _int_param(req, "offset").value_or(0);
  query.status = _int_param(req, "status").value_or(0);
  query.method = text_param(req, "method");
  query.page = text_param(req, "page");
  query.q = text_param(req, "q");
  query.from = text_param(req, "from_d");
  query.to = text_param(req, "to_d");
  return unless_gone([&] {
    auto page = svc::read_events(query, web::client_gone);
    return Response::json(ordered_json{{"rows", std::move(page.rows)}, {"total", page.total}});
  });
}

// A body member as text; a member of another type counts as missing.
std::string member_text(const web::json& body, const char* key) {
  auto it = body.find(key);
  // Checking the type first avoids the exception get would throw: {"confirm":5} yields an empty
  // text, which is passed on to the service.
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Response wipe_all_attendance(Request& req) {
  const auto body = body_object(req, true);
  const auto outcome = svc::wipe_all_attendance(member_text(body, "confirm"), member_text(body, "username"),
                                                member_text(body, "password"));
  // A refusal goes out with status 200, so a client has to read the ok member to learn whether the
  // wipe took place.
  if (outcome.refusal) return refuse(*outcome.refusal);
  return Response::json(ordered_json{{"ok", true}, {"talvo_cleared", true}, {"device_results", outcome.device_results}});
}

}  // namespace

std::optional<long long> _int_param(const web::Request& req, const char* name) {
  auto v = req.query_param(name);
  if (!v) return std::nullopt;
  auto n = base::parse_whole_number(*v);
  // The callers' value_or defaults cover only an absent parameter: limit=abc ends here with 422
  // and does not fall back to 50.
  if (!n) throw HttpError(422, std::string("query parameter '") + name + "' must be a whole number");
  return n;
}

std::optional<bool> _bool_param(const web::Request& req, const char* name) {
  auto v = req.query_param(name);
  if (!v) return std::nullopt;
  // Case and surrounding blanks do not matter: " Yes " becomes "yes" and counts as true. An empty
  // text matches neither list and is refused.
  const std::string w = base::lower(base::trim(*v));
  if (w == "true" || w == "1" || w == "yes" || w == "on") return true;
  if (w == "false" || w == "0" || w == "no" || w == "off") return false;
  throw HttpError(422, std::string("query parameter '") + name + "' must be a boolean");
}

web::Router make_router() {
  web::Router r;
  r.get("/api/attendance", attendance_list);
  r.get("/api/stats/today", stats_today);
  r.get("/api/events", events);
  // Registered as POST, so the cors layer refuses it to pages of other sites; that check lets GET
  // through.
  r.post("/api/wipe-all-attendance", wipe_all_attendance);
  // Each call to live_feed creates a new set of waiting sockets, shared by the connections that
  // this one handler serves.
  r.websocket("/ws/live", live_feed());
  return r;
}

}  // namespace talvo::app::api::routers::attendance
