#include "app/service/employees/enroll_requests.hpp"

#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/employees/employees.hpp"
#include "app/service/employees/rows.hpp"
#include "app/service/employees/targets.hpp"
#include "app/service/terminals/backup_archive.hpp"
#include "app/service/terminals/driver.hpp"
#include "app/service/terminals/pull.hpp"
#include "app/storage/users.hpp"
#include "app/storage/server_db.hpp"
#include "base/values.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace talvo::app::service::employees {

namespace st = talvo::app::storage;
namespace term = talvo::app::service::terminals;
using nlohmann::ordered_json;

namespace {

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
TargetRun run_on_targets(const std::vector<std::string>& targets, const term::DeviceOp& op, bool backup) {
  TargetRun run;
  for (const auto& serial : targets) {
    if (backup) term::make_backup(serial, runtime::DB.string());
    run.add(serial, term::device_op(serial, runtime::DB.string(), op));
  }
  return run;
}

// ok only when every target succeeded, with the last one's result; otherwise every failure.
ordered_json run_reply(const TargetRun& run, const ordered_json* changed = nullptr) {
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
  return out;
}

// ---- kinds -------------------------------------------------------------------------------

// The employee's stored fingerprints, from every terminal that delivered them.
term::FingerList stored_fingers(std::int64_t user_id) {
  auto conn = storage::connect_server_db();
  return st::get_user_templates(conn, user_id);
}

// Refuses a new PIN that is not numeric, in use, or holding leave on the employee's dates.
void check_new_pin(const TerminalIdentity& who, const std::string& new_pin) {
  if (new_pin.empty() || !std::all_of(new_pin.begin(), new_pin.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw Refusal("PIN must be numeric");
  if (new_pin == who.pin) return;
  auto conn = storage::connect_server_db();
  if (st::pin_in_use(conn, new_pin)) throw Refusal("PIN " + new_pin + " already in use");
  // Leave moves with the PIN, and one PIN holds one leave record per date.
  if (st::leave_dates_clash(conn, who.pin, new_pin))
    throw Refusal("PIN " + new_pin + " already has leave records on the same dates " + EM_DASH +
                  " resolve those first");
}

ordered_json change_pin(std::int64_t user_id, const TerminalIdentity& who, const std::string& value,
                        const std::vector<std::string>& targets) {
  const std::string new_pin = base::trim_white(value);
  check_new_pin(who, new_pin);
  if (new_pin == who.pin) return ordered_json{{"ok", true}};
  // Deleting the old terminal user takes its fingerprints with it: the stored ones go back
  // under the new PIN in the same session.
  const term::FingerList fingers = stored_fingers(user_id);
  TargetRun run;
  ordered_json changed = ordered_json::array();
  for (const auto& serial : targets) {
    term::make_backup(serial, runtime::DB.string());
    bool moved = false;
    auto res = term::device_op(serial, runtime::DB.string(), [&](term::PullDriver& d) {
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
    auto conn = storage::connect_server_db();
    st::change_user_pin(conn, user_id, who.pin, new_pin);
    runtime::log("api.users")->info("USER PIN changed: {} -> {}", who.pin, new_pin);
  }
  return run_reply(run, &changed);
}

void store_card(std::int64_t user_id, const std::string& card) {
  auto conn = storage::connect_server_db();
  st::set_user_card(conn, user_id, card);
}

void store_password(std::int64_t user_id, const std::string& password) {
  auto conn = storage::connect_server_db();
  st::set_user_password(conn, user_id, password);
}

// The card and password kinds: written to every target, stored when every target took them.
// None for a kind that is not one of them.
std::optional<ordered_json> change_credential(std::int64_t user_id, const TerminalIdentity& who,
                                              const EnrollRequest& request, const std::vector<std::string>& targets) {
  const std::string& type = request.type;
  if (type == "clear_card") {
    auto run = run_on_targets(targets, write_terminal_user(who, "", std::nullopt), true);
    if (run.all_ok()) store_card(user_id, "");
    return run_reply(run);
  }
  if (type == "clear_password") {
    auto run = run_on_targets(targets, write_terminal_user(who, who.card, std::string()), true);
    if (run.all_ok()) store_password(user_id, "");
    return run_reply(run);
  }
  if (type == "card") {
    const std::string card = base::trim_white(request.value);
    if (card.empty()) throw Refusal("card number required");
    auto run = run_on_targets(targets, write_terminal_user(who, card, std::nullopt), false);
    if (run.all_ok()) store_card(user_id, card);
    return run_reply(run);
  }
  if (type == "password") {
    if (request.value.empty()) throw Refusal("password required");
    auto run = run_on_targets(targets, write_terminal_user(who, who.card, request.value), false);
    // Stored, so that a later push writes the new password and not the old one.
    if (run.all_ok()) store_password(user_id, request.value);
    return run_reply(run);
  }
  return std::nullopt;
}

}  // namespace

ordered_json enroll(std::int64_t user_id, const Scope& scope, const EnrollRequest& request,
                    const OnEvents& on_outcome) {
  auto user = load_employee(user_id, scope);
  if (!user) throw Refusal("user not found");
  const std::vector<std::string> targets =
      request.device_serial.empty() ? _user_device_serial(user_id) : std::vector<std::string>{request.device_serial};
  if (targets.empty()) throw Refusal("no device registered yet");

  const std::string& type = request.type;
  const TerminalIdentity who = identity_of(*user);

  if (type == "finger") return enroll_finger(user_id, *user, who, targets, on_outcome);
  if (type == "cancel") {
    return run_reply(
        run_on_targets(targets, [](term::PullDriver& d) { return ordered_json(d.cancel_capture()); }, false));
  }
  if (auto reply = change_credential(user_id, who, request, targets)) return std::move(*reply);
  if (type == "pin") return change_pin(user_id, who, request.value, targets);
  throw Refusal("unknown enroll type '" + type + "'");
}

}  // namespace talvo::app::service::employees
