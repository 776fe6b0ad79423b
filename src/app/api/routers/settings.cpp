/*
 * Answers the routes for settings, the holiday catalogue, leave and its ledger, attendance rules
 * and shifts. Handlers read and check their input first and open a connection only afterwards,
 * then leave the work to the policy service. Parameters and bodies of the wrong form end in 422,
 * while conditions such as a missing PIN or an unknown shift are answered through `refuse`.
 * Changes to rules and shifts first pass organisation_refusal, because they affect every
 * department; reading them does not.
 */
#include "app/api/routers/settings.hpp"

#include "app/api/reply.hpp"
#include "app/api/body_fields.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/policy/holidays.hpp"
#include "app/service/policy/leave.hpp"
#include "app/service/policy/rules.hpp"
#include "app/service/policy/settings.hpp"
#include "app/storage/db.hpp"
#include "base/text.hpp"
#include "base/values.hpp"

#include <optional>
#include <string>

namespace talvo::app::api::routers::settings {

namespace policy = talvo::app::service::policy;
namespace st = talvo::app::storage;
using web::json;
using web::ordered_json;
using web::Request;
using web::Response;

namespace {

// A whole-number path or query parameter; 422 when it is not one.
std::int64_t whole_param(const std::string& name, const std::string& text) {
  const auto n = base::parse_int(text);
  if (!n) throw web::HttpError(422, name + " must be an integer");
  return *n;
}
std::int64_t path_id(const Request& req, const std::string& name) { return whole_param(name, req.param(name)); }

// The body as an object whose members keep the order they were sent in.
ordered_json ordered_body(const Request& req) {
  if (base::trim(req.body).empty()) throw web::HttpError(422, std::string("Field required"));
  // The depth is measured on the raw text, so a deeply nested body is turned down before the
  // parser builds anything from it.
  if (web::json_depth(req.body) > web::JSON_MAX_DEPTH) throw web::HttpError(422, "JSON body nested too deeply");
  ordered_json body;
  try {
    body = ordered_json::parse(req.body);
  } catch (const ordered_json::out_of_range&) {
    // `out_of_range` derives from `exception`, so its handler has to stand first. A number such as
    // 1e999 ends up here instead of being reported as invalid JSON.
    throw web::HttpError(422, "Number out of range in JSON body");
  } catch (const ordered_json::exception&) {
    throw web::HttpError(422, "Invalid JSON body");
  }
  // Valid JSON that isn't an object, such as `[]` or `3`, parses without an error and is stopped
  // here.
  if (!body.is_object()) throw web::HttpError(422, std::string("Input should be a valid dictionary"));
  return body;
}

// A text field of a body: absent gives the default, any value its text, trimmed.
std::string body_field(const json& body, const char* key, const char* fallback = "") {
  const auto it = body.find(key);
  // Only absence brings in the fallback: a `type` sent as "" stays empty and does not become
  // "sick".
  if (it == body.end()) return fallback;
  return base::trim_white(base::value_text(*it));
}

// ---- settings ----------------------------------------------------------------------------

Response read_settings(Request&) {
  auto conn = open_db();
  return Response::json(policy::visible_settings(conn));
}

Response update_settings(Request& req) {
  const ordered_json body = ordered_body(req);
  std::vector<std::string> saved;
  try {
    auto conn = open_db();
    // The members reach the service in the order they were sent, which a plain `json` object would
    // have sorted by key. The answer repeats the list that the service returns.
    saved = policy::write_settings(conn, body);
  } catch (const policy::SettingRefused& e) {
    throw web::HttpError(422, std::string(e.what()));
  }
  return Response::json(ordered_json{{"ok", true}, {"saved", saved}});
}

// ---- holiday catalogue ------------------------------------------------------------------------

Response get_holiday_catalog(Request& req) {
  const std::string country = req.query_param("country").value_or("PK");
  const auto year_text = req.query_param("year");
  // Without a `year` the catalogue is asked for year 0; a text that is not a whole number ends in
  // 422.
  const std::int64_t year = year_text ? whole_param("year", *year_text) : 0;
  return Response::json(policy::holiday_catalog(country, year));
}

// ---- leave ---------------------------------------------------------------------------------

Response list_leave(Request& req) {
  const std::string pin = req.query_param("pin").value_or("");
  const std::string month = req.query_param("month").value_or("");
  auto conn = open_db();
  // A filter that wasn't sent is passed on as an empty text, so the service sees no difference
  // between absent and empty.
  return Response::json(ordered_json{{"ok", true}, {"leaves", policy::list_leave(conn, pin, month)}});
}

Response mark_leave(Request& req) {
  const json body = body_object(req, true);
  const std::string pin = body_field(body, "pin");
  const std::string date = body_field(body, "date");
  const std::string type = body_field(body, "type", "sick");
  const std::string note = body_field(body, "note");
  // Both texts are already trimmed, so a PIN of spaces counts as missing.
  if (pin.empty() || date.empty()) return refuse("pin and date required");
  if (!policy::is_leave_type(type)) return refuse(policy::unknown_leave_type(type));
  // The date is checked before the connection is opened, so a text that isn't a calendar day never
  // reaches the leave table.
  if (!policy::is_calendar_day(date)) throw web::HttpError(422, "date must be a calendar day written YYYY-MM-DD");
  auto conn = open_db();
  policy::mark_leave(conn, pin, date, type, note);
  return ok();
}

Response remove_leave(Request& req) {
  const std::int64_t id = path_id(req, "leave_id");
  auto conn = open_db();
  // The answer is the same whether or not an entry with this id existed.
  policy::remove_leave(conn, id);
  return ok();
}

Response get_leave_ledger(Request& req) {
  const std::string pin = req.query_param("pin").value_or("");
  auto conn = open_db();
  // One call supplies both the entries and the balances, and they are moved out because `view`
  // isn't used again.
  auto view = policy::read_ledger(conn, pin);
  return Response::json(ordered_json{{"ok", true}, {"entries", std::move(view.entries)}, {"balances", std::move(view.balances)}});
}

Response adjust_leave_ledger(Request& req) {
  const json body = body_object(req, true);
  const std::string pin = body_field(body, "pin");
  const std::string leave_type = body_field(body, "leave_type", "annual");
  // Starting at 0 lets an absent `change_amount` fall under the same refusal as an explicit zero.
  double amount = 0.0;
  if (const auto it = body.find("change_amount"); it != body.end()) {
    try {
      amount = base::value_real(*it);
    } catch (const base::ConversionError&) {
      return refuse("invalid change_amount");
    }
  }
  const std::string reason = body_field(body, "reason", "manual_adjustment");
  const std::string reference_id = body_field(body, "reference_id");
  // Only zero is refused, so 1.5 and -1.5 both go on and the ledger can be adjusted in either
  // direction.
  if (pin.empty() || amount == 0.0) return refuse("pin and non-zero change_amount required");
  auto conn = open_db();
  const std::int64_t id = policy::adjust_ledger(conn, pin, leave_type, amount, reason, reference_id);
  return Response::json(ordered_json{{"ok", true}, {"id", id}});
}

// ---- attendance rules and shifts ------------------------------------------------------------------

// Rules and shifts hold for every department: only an unlimited operator changes them.
std::optional<Response> organisation_refusal(const Request& req) {
  return limited_refusal(req, "the rules and shifts of the whole organisation");
}

Response list_attendance_rules(Request&) {
  auto conn = open_db();
  return Response::json(ordered_json{{"ok", true}, {"rules", policy::list_rules(conn)}});
}

Response save_attendance_rule(Request& req) {
  // The refusal comes before the body is read, so a limited operator gets it whatever was sent. An
  // empty optional means that the request may go on.
  if (auto no = organisation_refusal(req)) return *no;
  const json body = body_object(req, true);
  const policy::RuleFields rule = policy::rule_fields(body);
  std::optional<std::int64_t> id;
  // An absent or empty `id` leaves the optional unset, so save_rule can tell a rule without an id
  // from a change to a given one.
  if (const auto it = body.find("id"); it != body.end() && !base::value_empty(*it)) id = base::value_int(*it);
  auto conn = open_db();
  // A false result means that the given rule doesn't exist; it is answered as a refusal, not as an
  // error status.
  if (!policy::save_rule(conn, rule, id)) return refuse("rule not found");
  return ok();
}

Response delete_attendance_rule(Request& req) {
  if (auto no = organisation_refusal(req)) return *no;
  const std::int64_t id = path_id(req, "rule_id");
  auto conn = open_db();
  policy::delete_rule(conn, id);
  return ok();
}

Response list_shifts(Request&) {
  auto conn = open_db();
  return Response::json(ordered_json{{"ok", true}, {"shifts", policy::list_shifts(conn)}});
}

Response create_shift(Request& req) {
  if (auto no = organisation_refusal(req)) return *no;
  const policy::ShiftFields shift = policy::shift_fields(body_object(req, true));
  // Checked before the connection is opened, so a shift without a name leaves the database
  // untouched.
  if (shift.name.empty()) return refuse("shift name required");
  auto conn = open_db();
  policy::create_shift(conn, shift);
  return ok();
}

Response update_shift(Request& req) {
  if (auto no = organisation_refusal(req)) return *no;
  const std::int64_t id = path_id(req, "shift_id");
  ordered_json changes;
  try {
    // Reading the changes is kept apart from writing them: only a bad value in the body becomes
    // 422, and no connection has been opened by then.
    changes = policy::shift_changes(body_object(req, true));
  } catch (const policy::ShiftValueError& e) {
    throw web::HttpError(422, std::string(e.what()));
  }
  auto conn = open_db();
  // The service gets just the changes taken from the body, and a false result stands for an
  // unknown id.
  if (!policy::update_shift(conn, id, changes)) return refuse("shift not found");
  return ok();
}

Response delete_shift(Request& req) {
  if (auto no = organisation_refusal(req)) return *no;
  const std::int64_t id = path_id(req, "shift_id");
  auto conn = open_db();
  policy::delete_shift(conn, id);
  return ok();
}

}  // namespace

web::Router make_router() {
  web::Router r;
  r.get("/api/settings", read_settings);
  r.put("/api/settings", update_settings);
  // This handler only asks the catalogue and opens no connection, unlike the others. Adding a
  // database call to it would mean giving up this mark.
  r.get("/api/holidays/catalog", get_holiday_catalog, web::Blocking::never);
  r.get("/api/leave", list_leave);
  r.post("/api/leave", mark_leave);
  // The pattern is registered for DELETE only, so a GET of `/api/leave/ledger` can't be taken for
  // a leave id.
  r.del("/api/leave/{leave_id}", remove_leave);
  r.get("/api/leave/ledger", get_leave_ledger);
  r.post("/api/leave/ledger/adjust", adjust_leave_ledger);
  r.get("/api/attendance-rules", list_attendance_rules);
  r.post("/api/attendance-rules", save_attendance_rule);
  r.del("/api/attendance-rules/{rule_id}", delete_attendance_rule);
  r.get("/api/shifts", list_shifts);
  r.post("/api/shifts", create_shift);
  r.put("/api/shifts/{shift_id}", update_shift);
  r.del("/api/shifts/{shift_id}", delete_shift);
  return r;
}

}  // namespace talvo::app::api::routers::settings
