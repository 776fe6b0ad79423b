/*
 * Puts the cloud connector behind HTTP: connection test, push on demand, state, token, resume and
 * per-site totals. The connector's work is done by the engine calls; the helpers here turn a
 * request body into text, check it and wrap results as JSON. Routes that test, push or change the
 * connector ask is_admin before they read the body or call the engine.
 */
#include "app/api/routers/cloud.hpp"

#include "app/api/reply.hpp"
#include "app/api/access.hpp"
#include "app/service/cloud/control.hpp"
#include "app/service/cloud/cycle.hpp"
#include "app/storage/sites.hpp"

#include <nlohmann/json.hpp>

namespace talvo::app::api::routers::cloud {

namespace {

namespace engine = service::cloud;
namespace st = app::storage;
using nlohmann::json;
using nlohmann::ordered_json;
using web::Request;
using web::Response;

Response admin_only() { return Response::json(ordered_json{{"ok", false}, {"error", "admin only"}}); }

// A body member as text: absent (or null) is empty, a text as it is, anything else its JSON form.
std::string text_member(const json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

json object_body(const Request& req) {
  // An empty body stands for an empty object, so text_member then gives an empty text; JSON that
  // is not an object is a 422.
  if (req.body.empty()) return json::object();
  json body = req.json_body();
  if (!body.is_object()) throw web::HttpError(422, "body must be a JSON object");
  return body;
}

std::string trim_space(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  // Both positions are inclusive, hence the + 1: in " ab " they are 1 and 2, which gives length 2.
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// Characters of a UTF-8 text (continuation bytes not counted).
std::size_t char_count(const std::string& s) {
  std::size_t n = 0;
  // A lead byte counts and a continuation byte does not: the two bytes C3 A9 of one accented
  // letter add 1.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool visible_ascii(const std::string& s) {
  // The range leaves out the space (0x20), DEL (0x7F) and each byte of a non-ASCII character.
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

Response sites_summary() {
  ordered_json sites = ordered_json::array();
  auto conn = open_db();
  for (const auto& site : st::site_summaries(conn)) {
    ordered_json entry;
    entry["id"] = site.id;
    entry["name"] = site.name;
    entry["devices"] = site.devices;
    entry["users"] = site.users;
    entry["punches"] = site.punches;
    entry["last_rowid"] = site.last_rowid;
    entry["unpushed"] = site.unpushed;
    sites.push_back(std::move(entry));
  }
  return Response::json(ordered_json{{"ok", true}, {"sites", std::move(sites)}});
}

}  // namespace

web::Router make_router() {
  web::Router r;
  r.post("/api/cloud/test", [](Request& req) {
    if (!is_admin(req)) return admin_only();
    const std::string url = engine::trim_base_url(text_member(object_body(req), "url"));
    return Response::json(engine::health_check({}, url));
  });
  r.post("/api/cloud/sync", [](Request& req) {
    if (!is_admin(req)) return admin_only();
    ordered_json result = engine::push_once();
    // A push with the connector disabled comes back as a flagged result and is turned into an
    // error that says what to set. A result without the flag is passed on unchanged.
    if (result.value("disabled", false))
      return Response::json(
          ordered_json{{"ok", false}, {"error", "connector disabled \u2014 set the server URL and connector token"}});
    return Response::json(result);
  });
  r.get("/api/cloud/status", [](Request&) { return Response::json(engine::connector_state()); });
  r.post("/api/cloud/token", [](Request& req) {
    if (!is_admin(req)) return admin_only();
    const std::string token = trim_space(text_member(object_body(req), "token"));
    // Length is counted after trimming and before the ASCII test: 15 accented letters take 30
    // bytes but are refused as too short, while 16 pass here and fail the next test.
    if (char_count(token) < 16)
      return Response::json(ordered_json{{"ok", false}, {"error", "token must be >= 16 characters"}});
    // A token goes into a header of every request: nothing but visible ASCII may be in it.
    if (!visible_ascii(token))
      return Response::json(ordered_json{{"ok", false}, {"error", "token must be printable ASCII"}});
    return Response::json(engine::set_token({}, token));
  });
  r.del("/api/cloud/token", [](Request& req) {
    if (!is_admin(req)) return admin_only();
    engine::clear_token();
    return Response::json(ordered_json{{"ok", true}});
  });
  r.post("/api/cloud/resume", [](Request& req) {
    if (!is_admin(req)) return admin_only();
    engine::resume();
    return Response::json(ordered_json{{"ok", true}});
  });
  r.get("/api/cloud/sites/summary", [](Request&) { return sites_summary(); });
  return r;
}

}  // namespace talvo::app::api::routers::cloud
