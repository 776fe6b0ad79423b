/*
 * Runs the operations that act on registered terminals and turns expected failures into
 * TerminalRefusal. Terminal rows are read over a short database connection that is closed before
 * any terminal is contacted. Cloning checks the source and all targets first, then runs one
 * session per target through the given runner, and inside it reads the source and writes its users
 * one by one. A full pull takes the terminal's lock here, whereas cloning leaves the locking of
 * targets to the runner.
 */
#include "app/service/terminals/operations.hpp"

#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/server_db.hpp"
#include "zk/finger.hpp"
#include "zk/user.hpp"

#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

namespace talvo::app::service::terminals {

namespace st = talvo::app::storage;
using nlohmann::ordered_json;

namespace {

// The connection ends with this function, so callers hold only the row during their network work.
std::optional<st::Row> device_row(const std::string& serial) {
  auto conn = st::connect_server_db();
  return st::get_device(conn, serial);
}

// The source terminal's users and templates, read in a session of its own.
void read_source(const st::Row& source, double timeout, std::vector<zk::User>& users,
                 std::vector<zk::Finger>& fingers) {
  PullDriver src(st::device_text(source, "ip"), static_cast<int>(source.value_or<std::int64_t>("port", 4370)),
                 stored_comm_key(st::device_text(source, "password")), timeout);
  src.connect();
  try {
    users = src.get_users();
    fingers = src.get_templates();
  } catch (...) {
    // A failing disconnect is swallowed so that the bare throw below passes on the read error that
    // came first.
    try {
      src.disconnect();
    } catch (const std::exception&) {
    }
    throw;
  }
  // After a good read a failing disconnect does reach the caller.
  src.disconnect();
}

}  // namespace

std::optional<TerminalCommand> terminal_command(const std::string& name) {
  // Built once, on the first call; callers get a copy of the entry. Only "unlock" uses the
  // seconds, and only "disable" and "enable" return a text.
  static const std::map<std::string, TerminalCommand> table = {
      {"restart", [](PullDriver& d, int) { d.restart(); return ordered_json(nullptr); }},
      {"poweroff", [](PullDriver& d, int) { d.poweroff(); return ordered_json(nullptr); }},
      {"clear_attendance", [](PullDriver& d, int) { d.clear_attendance(); return ordered_json(nullptr); }},
      {"clear_data", [](PullDriver& d, int) { d.clear_data(); return ordered_json(nullptr); }},
      {"disable", [](PullDriver& d, int) { d.disable_device(); return ordered_json("device disabled"); }},
      {"enable", [](PullDriver& d, int) { d.enable_device(); return ordered_json("device enabled"); }},
      {"unlock", [](PullDriver& d, int s) { d.unlock(s); return ordered_json(nullptr); }},
  };
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

ordered_json copy_users(PullDriver& target, const st::Row& source, double timeout) {
  std::vector<zk::User> users;
  std::vector<zk::Finger> fingers;
  // The source is read completely before the first write, so a failing source leaves the target
  // untouched.
  read_source(source, timeout, users, fingers);
  // Users by PIN in first-seen order; a later record with the same PIN replaces the earlier.
  std::vector<std::string> order;
  // For PINs 7, 9, 7 the order is 7, 9 and the third record is the one kept for 7.
  std::map<std::string, zk::User> by_pin;
  for (auto& u : users) {
    if (!by_pin.count(u.user_id)) order.push_back(u.user_id);
    by_pin.insert_or_assign(u.user_id, u);
  }
  // Templates name their user by uid, not by PIN, so each is matched against the uid of the kept
  // records. A template whose uid belongs to none of them is left out.
  std::map<std::string, FingerList> templates;
  for (const auto& f : fingers) {
    for (const auto& pin : order) {
      if (by_pin.at(pin).uid == f.uid) {
        templates[pin].emplace_back(f.fid, f.template_);
        break;
      }
    }
  }
  int pushed = 0, failed = 0;
  for (const auto& pin : order) {
    const zk::User& u = by_pin.at(pin);
    // Caught per user, so one refused record does not stop the rest. A user counts as pushed only
    // when both the record and its templates went through.
    try {
      // A user without a name is stored under the PIN as name.
      target.set_user(pin, u.name.empty() ? pin : u.name, std::to_string(u.card), u.privilege, std::nullopt);
      if (auto t = templates.find(pin); t != templates.end()) target.set_user_templates(pin, t->second);
      ++pushed;
    } catch (const std::exception& e) {
      runtime::log("api.devices")->warn("clone source->target user {} error: {}", pin, e.what());
      ++failed;
    }
  }
  return ordered_json{{"pushed", pushed}, {"failed", failed}};
}

ordered_json clone_users(const std::string& source, const std::vector<std::string>& targets, const RunOnDevice& run,
                         double timeout) {
  std::optional<st::Row> src;
  std::set<std::string> known;
  {
    auto conn = st::connect_server_db();
    src = st::get_device(conn, source);
    if (!src) throw TerminalRefusal("unknown source device");
    for (const auto& row : st::get_devices(conn)) known.insert(st::device_text(row, "serial"));
  }
  std::string unknown;
  // Collects all unknown serials before refusing, so the message lists them together, as in "A1,
  // B2".
  for (const auto& t : targets) {
    if (!known.count(t)) unknown += (unknown.empty() ? "" : ", ") + t;
  }
  if (!unknown.empty()) throw TerminalRefusal("unknown target device(s): " + unknown);
  ordered_json results = ordered_json::object();
  const st::Row source_row = *src;
  for (const auto& target : targets) {
    if (target == source) continue;
    // The row is captured by reference, so the runner has to call the function before it returns.
    // A serial listed twice runs twice and keeps the later result.
    results[target] = run(target, [&source_row, timeout](PullDriver& d) { return copy_users(d, source_row, timeout); });
  }
  return results;
}

ordered_json full_sync(const std::string& serial, const std::function<ordered_json(const st::Row&)>& full_pull) {
  const auto row = device_row(serial);
  if (!row) throw TerminalRefusal("unknown device");
  ordered_json counts;
  try {
    // Held for the whole pull, so the callback must not ask for this terminal's lock again. It is
    // released before the counts are copied.
    DeviceLockHolder lock(serial);
    counts = full_pull(*row);
  } catch (const std::exception& e) {
    throw TerminalRefusal(e.what());
  }
  ordered_json out{{"ok", true}};
  // "ok" was put in first and so stays the first key, with the counts after it in their own order.
  for (auto it = counts.begin(); it != counts.end(); ++it) out[it.key()] = it.value();
  return out;
}

ordered_json wake_terminal(const std::string& serial, const DatagramSender& sender) {
  const auto row = device_row(serial);
  if (!row) throw TerminalRefusal("unknown device");
  const std::string mac = st::device_text(*row, "mac");
  if (mac.empty()) throw TerminalRefusal("mac address not recorded for device");
  ordered_json sent;
  try {
    sent = sender ? wake_on_lan(mac, "", sender) : wake_on_lan(mac);
  } catch (const std::invalid_argument& e) {
    // Covers a 12-character MAC with a non-hex character. A socket failure is a different
    // exception type and passes through to the caller.
    throw TerminalRefusal(e.what());
  }
  if (!sent.value("ok", false)) throw TerminalRefusal(sent.value("error", std::string()));
  // Gives the MAC as recorded on the row, not the normalised form that was sent.
  return ordered_json{{"ok", true}, {"mac", mac}};
}

}  // namespace talvo::app::service::terminals
