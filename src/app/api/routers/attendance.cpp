#include "app/api/routers/attendance.hpp"

#include "app/api/reply.hpp"
#include "app/api/access.hpp"
#include "app/api/body_fields.hpp"
#include "app/service/attendance/events.hpp"
#include "app/service/attendance/punch_list.hpp"
#include "app/service/attendance/today.hpp"
#include "app/storage/db.hpp"
#include "app/storage/interrupt.hpp"
#include "base/text.hpp"
#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/collection/punch_store.hpp"
#include "app/service/terminals/backup_archive.hpp"
#include "app/service/terminals/driver.hpp"
#include "app/service/terminals/pull.hpp"
#include "app/storage/credentials.hpp"
#include "app/storage/devices.hpp"
#include "base/json_text.hpp"
#include "zk/attendance.hpp"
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

std::string text_param(const Request& req, const char* name) { return req.query_param(name).value_or(""); }

// Answers an abandoned request: nobody reads it, the request's audit record shows it.
Response client_went_away() { return Response::text("Client Closed Request", 499); }

// The reply of a read that stops once its client has gone; nobody is left to answer then.
template <class Work>
Response unless_gone(Work&& work) {
  try {
    return work();
  } catch (const st::DbError& e) {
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
        [&](const ordered_json& item) {
          if (!first) body += ',';
          first = false;
          body += item.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        },
        web::client_gone);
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

// ---- the wipe of all attendance ----------------------------------------------------------------

constexpr const char* WIPE_PHRASE = "WIPE_ALL_ATTENDANCE";
// Checked against when no operator has the given name, so both refusals take as long.
constexpr const char* UNKNOWN_OPERATOR_HASH =
    "0123456789abcdef0123456789abcdef$0000000000000000000000000000000000000000000000000000000000000000";

// A body member as text; a member of another type counts as missing.
std::string member_text(const web::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

service::terminals::CommKey comm_key_of(const st::DeviceRecord& dev) {
  const std::string key = dev.has("password") ? dev["password"].value_or<std::string>("") : std::string();
  return key.empty() ? service::terminals::CommKey{std::int64_t{0}} : service::terminals::CommKey{key};
}

// One terminal of the wipe, in one session under its lock (its sync thread waits
// meanwhile): the terminal is disabled so no new punch arrives, every punch it holds that
// the database lacks is stored and committed, the archive is written from the database,
// and only then is the terminal's log cleared. A terminal whose log cannot be read is
// archived from the database and left as it is. True when its log was cleared.
// Archive and database errors end the session and reach the caller.
bool wipe_terminal(const st::DeviceRecord& dev, const std::string& db_path) {
  const std::string serial = dev["serial"].as_text();
  const std::string ip = dev.has("ip") ? dev["ip"].value_or<std::string>("") : std::string();
  const int port = dev.has("port") ? static_cast<int>(dev["port"].value_or<std::int64_t>(4370)) : 4370;
  auto lg = runtime::log("api.attendance");

  service::terminals::DeviceLockHolder hold(serial);
  std::unique_ptr<service::terminals::PullDriver> driver;
  bool disabled = false;
  auto end_session = [&] {
    if (!driver) return;
    try {
      if (disabled) driver->enable_device();
    } catch (const std::exception& e) {
      lg->warn("wipe: {} could not be enabled again: {}", serial, e.what());
    }
    try {
      driver->disconnect();
    } catch (...) {
      // The session is over either way.
    }
    driver.reset();
  };

  bool read = false;
  try {
    try {
      driver = std::make_unique<service::terminals::PullDriver>(ip, port, comm_key_of(dev));
      driver->connect();
      driver->disable_device();
      disabled = true;
      const auto punches = driver->get_attendance();
      auto conn = st::connect(db_path);
      {
        service::collection::PunchWriter writer(conn, serial);
        for (const auto& a : punches) writer.insert(a);
      }
      conn.commit();
      read = true;
    } catch (const st::DbError&) {
      throw;
    } catch (const std::exception& e) {
      lg->warn("wipe: the punch log of {} could not be read; the terminal is not cleared: {}", serial, e.what());
    }
    // A terminal removed meanwhile gets no archive, so its log stays as it is.
    if (!service::terminals::make_backup(serial, db_path).value("ok", false) && read) {
      lg->warn("wipe: no archive of {} could be written; the terminal is not cleared", serial);
      read = false;
    }
  } catch (...) {
    end_session();
    throw;
  }

  bool cleared = false;
  if (read) {
    try {
      driver->clear_attendance();
      cleared = true;
    } catch (const std::exception& e) {
      lg->warn("wipe: clearing the punch log of {} failed: {}", serial, e.what());
    }
  }
  end_session();
  return cleared;
}

Response wipe_all_attendance(Request& req) {
  const auto body = body_object(req, true);
  auto refuse = [](const char* error) { return Response::json(ordered_json{{"ok", false}, {"error", error}}); };
  if (member_text(body, "confirm") != WIPE_PHRASE) return refuse("Confirmation phrase 'WIPE_ALL_ATTENDANCE' required");
  const std::string password = member_text(body, "password");
  if (password.empty()) return refuse("Operator password required");
  const std::string username = member_text(body, "username");
  std::optional<st::OperatorRow> op;
  {
    auto conn = open_db();
    op = st::get_operator(conn, username);
  }
  const bool valid = st::verify_password(password, op ? op->password_hash : std::string(UNKNOWN_OPERATOR_HASH));
  if (!op || !valid) return refuse("Invalid credentials");

  std::vector<st::DeviceRecord> devices;
  {
    auto conn = open_db();
    devices = st::get_devices(conn);
  }
  const std::string db_path = runtime::DB.string();
  ordered_json results = ordered_json::object();
  std::vector<std::string> failed;
  for (const auto& dev : devices) {
    const std::string serial = dev["serial"].as_text();
    const bool cleared = wipe_terminal(dev, db_path);
    results[serial] = cleared;
    if (!cleared) failed.push_back(serial);
  }
  {
    auto conn = open_db();
    conn.execute("DELETE FROM attendance");
    const ordered_json payload{{"action", "wipe_all_attendance"}, {"device_results", results}};
    conn.execute("INSERT INTO event (type, payload) VALUES ('wipe', ?)", {base::compact_ascii_json(payload)});
    conn.commit();
  }
  auto lg = runtime::log("api.attendance");
  if (failed.empty()) {
    lg->info("WIPE_ALL_ATTENDANCE executed cleanly on DB and {} devices", devices.size());
  } else {
    std::string names;
    for (const auto& f : failed) names += (names.empty() ? "" : ", ") + f;
    lg->warn("WIPE_ALL_ATTENDANCE executed on DB; {} devices cleared, {} failed ({})", devices.size() - failed.size(),
             failed.size(), names);
  }
  return Response::json(ordered_json{{"ok", true}, {"talvo_cleared", true}, {"device_results", results}});
}

}  // namespace

std::optional<long long> _int_param(const web::Request& req, const char* name) {
  auto v = req.query_param(name);
  if (!v) return std::nullopt;
  auto n = base::parse_whole_number(*v);
  if (!n) throw HttpError(422, std::string("query parameter '") + name + "' must be a whole number");
  return n;
}

std::optional<bool> _bool_param(const web::Request& req, const char* name) {
  auto v = req.query_param(name);
  if (!v) return std::nullopt;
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
  r.post("/api/wipe-all-attendance", wipe_all_attendance);
  r.websocket("/ws/live", live_feed());
  return r;
}

}  // namespace talvo::app::api::routers::attendance
