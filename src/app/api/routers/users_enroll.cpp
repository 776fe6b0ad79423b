#include "app/api/routers/users_enroll.hpp"

#include "app/api/reply.hpp"
#include "app/api/access.hpp"
#include "app/api/body_fields.hpp"
#include "app/api/body_values.hpp"
#include "app/runtime/paths.hpp"
#include "app/runtime/logs.hpp"
#include "app/api/live_feed.hpp"
#include "app/api/routers/users.hpp"
#include "app/service/terminals/pull.hpp"
#include "app/service/terminals/discovery.hpp"
#include "app/service/terminals/driver.hpp"
#include "app/service/terminals/backup_archive.hpp"
#include "app/storage/db.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace talvo::app::api::routers::users {

namespace st = talvo::app::storage;
namespace svc = talvo::app::service::terminals;
using web::json;
using web::ordered_json;
using web::Request;
using web::Response;

namespace {

const std::string EM_DASH = "\xE2\x80\x94";

std::string text_or(const st::Row& row, const char* key, const std::string& fallback = {}) {
  const auto& v = row[key];
  if (v.is_null()) return fallback;
  std::string s = v.as_text();
  return s.empty() ? fallback : s;
}

bool contains_reach(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s.find("reach") != std::string::npos;
}

// ---- settings of the background enrolment ------------------------------------------------

struct EnrollSettings {
  std::mutex mu;
  EnrollWaits waits;
  EnrollAttempt attempt;
};
EnrollSettings& settings() {
  static auto& s = *new EnrollSettings();  // never destroyed: enrolment threads may outlive statics
  return s;
}
EnrollWaits current_waits() {
  std::lock_guard<std::mutex> lk(settings().mu);
  return settings().waits;
}

ordered_json default_attempt(const std::string& serial, const std::string& pin) {
  return svc::device_op(serial, runtime::DB.string(), [&](service::terminals::PullDriver& d) {
    runtime::log("api.users")->info("finger enroll started on {} for PIN {}", serial, pin);
    return ordered_json(d.enroll_user(pin));
  });
}

// ---- owned enrolment threads -------------------------------------------------------------

struct Enrolment {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};
struct Enrolments {
  std::mutex mu;
  std::vector<Enrolment> running;
};
Enrolments& enrolments() {
  static auto& e = *new Enrolments();
  return e;
}

// Starts the background enrolment; enrolments that have ended are joined on the way.
void start_enrolment(const std::string& serial, const std::string& pin) {
  auto& reg = enrolments();
  std::vector<std::thread> ended;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lk(reg.mu);
    for (auto it = reg.running.begin(); it != reg.running.end();) {
      if (it->done->load()) {
        ended.push_back(std::move(it->thread));
        it = reg.running.erase(it);
      } else {
        ++it;
      }
    }
    std::thread t([serial, pin, done] {
      try {
        _enroll_finger_bg(serial, pin);
      } catch (const std::exception& e) {
        runtime::log("api.users")->error("finger enroll for PIN {} on {} ended without a record: {}", pin, serial,
                                        e.what());
      } catch (...) {
        runtime::log("api.users")->error("finger enroll for PIN {} on {} ended without a record", pin, serial);
      }
      done->store(true);
    });
    reg.running.push_back({std::move(t), done});
  }
  for (auto& t : ended) t.join();
}

// ---- request values ----------------------------------------------------------------------

// A body value that must be text (a number counts in its decimal form); absent or null: none.
// Anything else is a malformed request.
std::optional<std::string> text_value(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (it->is_string() || it->is_number()) return value_text(*it);
  throw web::HttpError(422, std::string(key) + " must be text");
}

// How the terminals know the employee.
struct TerminalIdentity {
  std::string pin, name, card;
  int privilege = 0;
};

TerminalIdentity identity_of(const st::Row& user) {
  TerminalIdentity who;
  who.pin = text_or(user, "pin");
  who.name = text_or(user, "name", who.pin);
  who.card = text_or(user, "card_no");
  who.privilege = user["privilege"].is_null() ? 0 : static_cast<int>(user["privilege"].as_int());
  return who;
}

// The employee row when the caller may act on it: none for an unknown id and, for an operator
// limited to departments, for anyone outside them (an employee without department included).
std::optional<st::Row> load_user(const Request& req, std::int64_t user_id) {
  std::optional<st::Row> row;
  {
    auto conn = open_db();
    row = conn.query_one("SELECT * FROM user WHERE id=?", {static_cast<long long>(user_id)});
  }
  if (!row) return row;
  const Identity* id = request_identity(req);
  if (id && id->dept_ids) {
    const auto& dept = (*row)["dept_id"];
    if (dept.is_null()) return std::nullopt;
    if (std::find(id->dept_ids->begin(), id->dept_ids->end(), dept.as_int()) == id->dept_ids->end())
      return std::nullopt;
  }
  return row;
}

void set_fields(std::int64_t user_id, const std::string& assignments, st::Params params) {
  params.emplace_back(static_cast<long long>(user_id));
  auto conn = open_db();
  conn.execute("UPDATE user SET " + assignments + " WHERE id=?", params);
  conn.commit();
}

// ---- work on every target ----------------------------------------------------------------

// Each target's session reply in target order, and the failures as "serial: text".
struct TargetRun {
  ordered_json results = ordered_json::object();
  ordered_json last;
  std::vector<std::string> failures;
  bool all_ok() const { return failures.empty(); }

  void add(const std::string& serial, ordered_json res) {
    if (!res.value("ok", false)) {
      const auto& e = res["error"];
      failures.push_back(serial + ": " + (e.is_string() ? e.get<std::string>() : std::string()));
    }
    results[serial] = res;
    last = std::move(res);
  }
};

// Runs `op` on every target in order, whatever happened on the earlier ones; with `backup`
// an archive of each target is taken right before its session.
TargetRun run_on_targets(const std::vector<std::string>& targets, const svc::DeviceOp& op, bool backup) {
  TargetRun run;
  for (const auto& serial : targets) {
    if (backup) svc::make_backup(serial, runtime::DB.string());
    run.add(serial, svc::device_op(serial, runtime::DB.string(), op));
  }
  return run;
}

// ok only when every target succeeded, with the last one's result; otherwise every failure.
Response run_reply(const TargetRun& run, const ordered_json* changed = nullptr) {
  ordered_json out;
  if (run.all_ok()) {
    out["ok"] = true;
    out["result"] = run.last.contains("result") ? run.last["result"] : ordered_json();
  } else {
    std::string error;
    for (const auto& f : run.failures) error += (error.empty() ? "" : "; ") + f;
    out["ok"] = false;
    out["error"] = error;
  }
  out["results"] = run.results;
  if (changed) out["changed"] = *changed;
  return Response::json(out);
}

svc::DeviceOp write_user(const TerminalIdentity& who, const std::string& card,
                         const std::optional<std::string>& password) {
  return [who, card, password](service::terminals::PullDriver& d) {
    d.set_user(who.pin, who.name, card, who.privilege, password);
    return ordered_json();
  };
}

// ---- kinds -------------------------------------------------------------------------------

Response enroll_finger(std::int64_t user_id, const st::Row& user, const TerminalIdentity& who,
                       const std::vector<std::string>& targets) {
  const std::string serial = targets.front();
  std::optional<st::Row> dev;
  {
    auto conn = open_db();
    dev = conn.query_one("SELECT ip, port, status FROM device WHERE serial=?", {serial});
  }
  if (!dev) return refuse("device not registered");
  if (text_or(*dev, "status") == "offline") return refuse("device is offline " + EM_DASH + " cannot enroll now");
  const int port = (*dev)["port"].is_null() ? service::terminals::PullDriver::DEFAULT_PORT
                                            : static_cast<int>((*dev)["port"].as_int());
  if (!service::terminals::discovery::_port_open(text_or(*dev, "ip"), port, current_waits().port_timeout))
    return refuse("device unreachable " + EM_DASH + " check network connection");

  const bool synced = !user["synced_to_device"].is_null() && user["synced_to_device"].as_int() != 0;
  if (!synced) {
    // Never pushed: the employee goes onto every target first, the stored terminal password
    // with it (none keeps what a terminal has).
    const std::string stored = text_or(user, "password");
    const auto op = write_user(who, who.card, stored.empty() ? std::nullopt : std::optional<std::string>(stored));
    for (const auto& target : targets) {
      auto res = svc::device_op(target, runtime::DB.string(), op);
      if (!res.value("ok", false)) return Response::json(res);
    }
    set_fields(user_id, "synced_to_device=?, enroll_status=?", {1, "synced"});
  }
  start_enrolment(serial, who.pin);
  return Response::json(ordered_json{{"ok", true}, {"waiting", true}});
}

// The employee's stored fingerprints, from every terminal that delivered them.
service::terminals::FingerList stored_fingers(std::int64_t user_id) {
  service::terminals::FingerList out;
  auto conn = open_db();
  for (const auto& r : conn.query("SELECT finger_id, template FROM template WHERE user_id=? ORDER BY id",
                                  {static_cast<long long>(user_id)})) {
    std::string bytes;
    if (!r[1].is_null()) {
      const auto blob = r[1].as_blob();
      bytes.assign(blob.begin(), blob.end());
    }
    out.emplace_back(r[0].is_null() ? 0 : static_cast<int>(r[0].as_int()), std::move(bytes));
  }
  return out;
}

Response change_pin(std::int64_t user_id, const TerminalIdentity& who, const std::string& value,
                    const std::vector<std::string>& targets) {
  const std::string new_pin = trim_white(value);
  if (new_pin.empty() || !std::all_of(new_pin.begin(), new_pin.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return refuse("PIN must be numeric");
  if (new_pin == who.pin) return Response::json(ordered_json{{"ok", true}});
  {
    auto conn = open_db();
    if (conn.query_one("SELECT 1 FROM user WHERE pin=?", {new_pin})) return refuse("PIN " + new_pin + " already in use");
    // Leave moves with the PIN, and one PIN holds one leave record per date.
    if (conn.query_one("SELECT 1 FROM leave a JOIN leave b ON b.date = a.date WHERE a.pin=? AND b.pin=? LIMIT 1",
                       {who.pin, new_pin}))
      return refuse("PIN " + new_pin + " already has leave records on the same dates " + EM_DASH +
                    " resolve those first");
  }
  // Deleting the old terminal user takes its fingerprints with it: the stored ones go back
  // under the new PIN in the same session.
  const service::terminals::FingerList fingers = stored_fingers(user_id);
  TargetRun run;
  ordered_json changed = ordered_json::array();
  for (const auto& serial : targets) {
    svc::make_backup(serial, runtime::DB.string());
    bool moved = false;
    auto res = svc::device_op(serial, runtime::DB.string(), [&](service::terminals::PullDriver& d) {
      d.delete_user(who.pin);
      d.set_user(new_pin, who.name, who.card, who.privilege);
      moved = true;
      d.set_user_templates(new_pin, fingers);
      return ordered_json();
    });
    if (moved) changed.push_back(serial);
    const bool ok = res.value("ok", false);
    run.add(serial, std::move(res));
    if (!ok) break;  // the later terminals keep the old PIN, and so does the row
  }
  if (run.all_ok()) {
    // The PIN's own rows move with it; punches stay where the hash chain put them.
    auto conn = open_db();
    conn.execute("UPDATE user SET pin=? WHERE id=?", {new_pin, static_cast<long long>(user_id)});
    conn.execute(
        "INSERT OR IGNORE INTO device_assign (device_serial, pin) SELECT device_serial, ? FROM device_assign "
        "WHERE pin=?",
        {new_pin, who.pin});
    conn.execute("DELETE FROM device_assign WHERE pin=?", {who.pin});
    conn.execute("UPDATE leave SET pin=? WHERE pin=?", {new_pin, who.pin});
    conn.execute("UPDATE leave_ledger SET pin=? WHERE pin=?", {new_pin, who.pin});
    conn.commit();
    runtime::log("api.users")->info("USER PIN changed: {} -> {}", who.pin, new_pin);
  }
  return run_reply(run, &changed);
}

Response enroll_user(Request& req) {
  const auto user_id = parse_int_text(req.param("user_id"));
  if (!user_id) throw web::HttpError(422, std::string("user_id must be an integer"));
  const json body = body_object(req, true);
  const auto type_v = text_value(body, "type");
  const std::string value = text_value(body, "value").value_or("");
  const std::string chosen = trim_white(text_value(body, "device_serial").value_or(""));

  auto user = load_user(req, *user_id);
  if (!user) return refuse("user not found");
  const std::vector<std::string> targets =
      chosen.empty() ? _user_device_serial(*user_id) : std::vector<std::string>{chosen};
  if (targets.empty()) return refuse("no device registered yet");

  const std::string type = type_v.value_or("None");
  const TerminalIdentity who = identity_of(*user);

  if (type == "finger") return enroll_finger(*user_id, *user, who, targets);
  if (type == "cancel") {
    return run_reply(run_on_targets(
        targets, [](service::terminals::PullDriver& d) { return ordered_json(d.cancel_capture()); }, false));
  }
  if (type == "clear_card") {
    auto run = run_on_targets(targets, write_user(who, "", std::nullopt), true);
    if (run.all_ok()) set_fields(*user_id, "card_no=?", {""});
    return run_reply(run);
  }
  if (type == "clear_password") {
    auto run = run_on_targets(targets, write_user(who, who.card, std::string()), true);
    if (run.all_ok()) set_fields(*user_id, "password=?", {""});
    return run_reply(run);
  }
  if (type == "card") {
    const std::string card = trim_white(value);
    if (card.empty()) return refuse("card number required");
    auto run = run_on_targets(targets, write_user(who, card, std::nullopt), false);
    if (run.all_ok()) set_fields(*user_id, "card_no=?", {card});
    return run_reply(run);
  }
  if (type == "password") {
    if (value.empty()) return refuse("password required");
    auto run = run_on_targets(targets, write_user(who, who.card, value), false);
    // Stored, so that a later push writes the new password and not the old one.
    if (run.all_ok()) set_fields(*user_id, "password=?", {value});
    return run_reply(run);
  }
  if (type == "pin") return change_pin(*user_id, who, value, targets);
  return refuse("unknown enroll type '" + type + "'");
}

}  // namespace

void _enroll_finger_bg(const std::string& serial, const std::string& pin) {
  auto log = runtime::log("api.users");
  EnrollAttempt attempt;
  {
    std::lock_guard<std::mutex> lk(settings().mu);
    attempt = settings().attempt;
  }
  if (!attempt) attempt = default_attempt;
  const auto retry_wait = current_waits().retry_wait;

  ordered_json result;
  for (int n = 0; n < 2; ++n) {
    try {
      result = attempt(serial, pin);
    } catch (const std::exception& e) {
      result = ordered_json{{"ok", false}, {"error", e.what()}};
      break;
    }
    if (result.value("ok", false)) break;
    const auto& err = result["error"];
    if (!contains_reach(err.is_string() ? err.get<std::string>() : std::string())) break;
    std::this_thread::sleep_for(retry_wait);
  }

  const bool ok = result.value("ok", false);
  ordered_json error = nullptr;
  if (!ok) {
    const auto& e = result["error"];
    std::string text = e.is_string() ? e.get<std::string>() : std::string();
    if (text.empty() || contains_reach(text)) text = "device not responding";
    error = text;
  }
  log->info("finger enroll result {}: ok={} err={}", pin, ok ? "True" : "False",
            error.is_null() ? std::string("None") : "'" + error.get<std::string>() + "'");

  const ordered_json event{{"pin", pin}, {"ok", ok}, {"error", error}};
  {
    auto conn = open_db();
    conn.execute("INSERT INTO event (device_serial, type, payload) VALUES (?, 'enroll', ?)", {serial, event.dump()});
    conn.commit();
  }
  live_feed::broadcast(ordered_json::array({event}), "enroll");
}

void join_enrolments() {
  auto& reg = enrolments();
  for (;;) {
    std::vector<Enrolment> all;
    {
      std::lock_guard<std::mutex> lk(reg.mu);
      all.swap(reg.running);
    }
    if (all.empty()) return;
    for (auto& e : all) e.thread.join();
  }
}

void set_enroll_waits(const EnrollWaits& waits) {
  std::lock_guard<std::mutex> lk(settings().mu);
  settings().waits = waits;
}

void set_enroll_attempt(EnrollAttempt attempt) {
  std::lock_guard<std::mutex> lk(settings().mu);
  settings().attempt = std::move(attempt);
}

void add_enroll_routes(web::Router& r) { r.post("/api/users/{user_id}/enroll", enroll_user); }

}  // namespace talvo::app::api::routers::users
