#include "app/service/collection/pull_session.hpp"

#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/storage/kept.hpp"
#include "platform/process.hpp"
#include "app/service/terminals/pull.hpp"
#include "app/service/collection/sync_loop.hpp"
#include "app/service/collection/punch_store.hpp"
#include "app/service/terminals/push.hpp"
#include "zk/attendance.hpp"
#include "zk/exception.hpp"
#include "zk/finger.hpp"
#include "zk/user.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

namespace talvo::app::service::collection {

using storage::Connection;
using storage::Value;

namespace {

// Process-wide throttle state of the pulls, keyed by serial; entries are never removed.
struct Throttles {
  std::mutex mutex;
  std::map<std::string, double> last_meta;
  std::map<std::string, std::int64_t> last_records;
  std::map<std::string, double> last_record_pull;
};
Throttles& throttles() {
  static Throttles* t = new Throttles();  // sync threads may outlive static destruction
  return *t;
}

// When the last warning about a refused employee was logged, per (serial, PIN).
struct PushWarnings {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, double> last;
};
PushWarnings& push_warnings() {
  static PushWarnings* w = new PushWarnings();
  return *w;
}

std::optional<double> last_meta(const std::string& serial) {
  auto& t = throttles();
  std::lock_guard<std::mutex> lk(t.mutex);
  auto it = t.last_meta.find(serial);
  if (it == t.last_meta.end()) return std::nullopt;
  return it->second;
}

void set_last_meta(const std::string& serial, double when) {
  auto& t = throttles();
  std::lock_guard<std::mutex> lk(t.mutex);
  t.last_meta[serial] = when;
}

void set_record_state(const std::string& serial, std::int64_t records, double when) {
  auto& t = throttles();
  std::lock_guard<std::mutex> lk(t.mutex);
  t.last_records[serial] = records;
  t.last_record_pull[serial] = when;
}

// Logs the refusal unless the same terminal refused the same employee in the last 300 s.
void warn_refused(const std::string& serial, const std::string& pin, const std::exception& e) {
  const double now = now_s();
  {
    auto& w = push_warnings();
    std::lock_guard<std::mutex> lk(w.mutex);
    auto [it, fresh] = w.last.try_emplace({serial, pin}, now);
    if (!fresh) {
      if (now - it->second < PUSH_WARN_S) return;
      it->second = now;
    }
  }
  app::runtime::log("sync")->warn("sync {}: employee {} could not be written to the terminal: {}", serial, pin,
                                 e.what());
}

// The last read note logged per (serial, table): a terminal whose table keeps the same
// odd size is told about once, not at every pass.
struct ReadNotes {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> last;
};
ReadNotes& read_notes() {
  static ReadNotes* n = new ReadNotes();
  return *n;
}

// Logs how the client read a table no record form filled exactly, once per terminal until
// the note changes.
void warn_read_note(const std::string& serial, const char* table, const std::string& note) {
  if (note.empty()) return;
  {
    auto& n = read_notes();
    std::lock_guard<std::mutex> lk(n.mutex);
    auto& last = n.last[{serial, table}];
    if (last == note) return;
    last = note;
  }
  app::runtime::log("sync")->warn("sync {}: {}", serial, note);
}

void warn_read_notes(const std::string& serial, service::terminals::PullDriver& drv) {
  if (zk::ZK* c = drv._conn()) {
    warn_read_note(serial, "users", c->user_table_note);
    warn_read_note(serial, "punches", c->punch_log_note);
  }
}

// True when the terminal counts users but its user table came back without one: this read
// says nothing about who is on the terminal.
bool user_table_missing(service::terminals::PullDriver& drv, const std::vector<zk::User>& users) {
  zk::ZK* c = drv._conn();
  return users.empty() && c && c->users > 0;
}

std::string text_or_empty(const storage::Row& row, const char* column) {
  return row.is_null(column) ? std::string() : row[column].as_text();
}

// Runs one pull's work in a terminal session. The work closes its database connection
// before it returns or fails; the session is closed after it. A failure of the work
// reaches the caller as it is: the close that follows a broken session fails too, and its
// error would only hide the real one. Once the work has returned, its data are
// committed: a failed close is then a WARNING and the result still goes back.
template <typename Work>
auto in_session(const storage::DeviceRecord& device, const std::string& serial, Work&& work) {
  const std::string ip = device.is_null("ip") ? std::string() : device["ip"].as_text();
  const int port = device.is_null("port") ? service::terminals::PullDriver::DEFAULT_PORT : static_cast<int>(device["port"].as_int());
  const std::string key = text_or_empty(device, "password");
  service::terminals::PullDriver driver(ip, port, service::terminals::CommKey(key));
  driver.connect();
  decltype(work(driver)) result;
  try {
    result = work(driver);
  } catch (...) {
    try {
      driver.disconnect();
    } catch (...) {
    }
    throw;
  }
  try {
    driver.disconnect();
  } catch (const std::exception& e) {
    app::runtime::log("sync")->warn("sync {}: closing the terminal session failed after the pull was stored: {}",
                                   serial, e.what());
  }
  return result;
}

// Terminal PIN to the PIN of the employee it was adopted as, where the two differ (a
// terminal that keeps PINs as numbers holds the employee "0042" as 42).
using PinAliases = std::map<std::string, std::string>;

const std::string& employee_pin(const PinAliases& aliases, const std::string& pin) {
  auto it = aliases.find(pin);
  return it == aliases.end() ? pin : it->second;
}

// Employee PIN of each terminal slot, from the users of the same pull.
std::map<int, std::string> owner_map(const std::vector<zk::User>& users, const PinAliases& aliases) {
  std::map<int, std::string> owners;
  for (const auto& u : users) owners[u.uid] = employee_pin(aliases, u.user_id);
  return owners;
}

UserForm form_of(service::terminals::PullDriver& drv) {
  zk::ZK* c = drv._conn();
  return c ? user_form(c->user_packet_size) : UserForm{};
}

// Adopts the users of one pull; the PINs adopted under another PIN.
PinAliases adopt_all(Connection& conn, const std::string& sn, const std::vector<zk::User>& users, UserForm form) {
  PinAliases aliases;
  UserAdopter adopter(conn, form);
  for (const auto& u : users) {
    std::string pin = adopter.adopt(u, sn);
    if (pin != u.user_id) aliases.emplace(u.user_id, std::move(pin));
  }
  return aliases;
}

// Why an employee's PIN cannot go to a terminal that keeps PINs as numbers; empty when it can.
std::string numeric_pin_refusal(const std::string& pin, UserForm form) {
  if (!form.numeric_pins || pin.size() < 2 || pin[0] != '0') return {};
  if (pin.find_first_not_of("0123456789") != std::string::npos) return {};
  const auto first = pin.find_first_not_of('0');
  const std::string number = first == std::string::npos ? "0" : pin.substr(first);
  return "PIN " + pin + " begins with 0, but this terminal keeps PINs as numbers and would hold it as " + number +
         "; it is not written there";
}

void store_templates(Connection& conn, const std::string& serial, const std::vector<zk::Finger>& templates,
                     const std::map<int, std::string>& owners) {
  if (templates.empty()) return;
  TemplateWriter writer(conn);
  for (const auto& f : templates) {
    auto it = owners.find(f.uid);
    writer.upsert(serial, f.fid, f.template_, it == owners.end() ? std::string() : it->second);
  }
}

// Adopts the users read, replaces the terminal's user mirror with them (under the PINs
// they were adopted as), stores the templates read and, after a template read, settles who
// counts as enrolled; commits. Returns the PINs adopted under another PIN.
PinAliases mirror_and_adopt(Connection& conn, const std::string& sn, const std::vector<zk::User>& users,
                            const std::vector<zk::Finger>& templates, bool refreshed, UserForm form) {
  const PinAliases aliases = adopt_all(conn, sn, users, form);
  // The mirror of the terminal's user list: a later user of the same PIN wins.
  conn.execute("DELETE FROM device_user WHERE device_serial=?", {sn});
  {
    auto mirror = conn.prepare("INSERT OR REPLACE INTO device_user (device_serial, pin, name, is_admin) VALUES (?,?,?,?)");
    for (const auto& u : users) {
      mirror.reset().clear_bindings();
      mirror.bind_all({sn, employee_pin(aliases, u.user_id), u.name, u.privilege >= 2 ? 1 : 0});
      mirror.run();
    }
  }
  store_templates(conn, sn, templates, owner_map(users, aliases));
  if (refreshed) _refresh_enroll_status(conn, sn);
  conn.commit();
  return aliases;
}

// Writes the employees the terminal lacks, with their templates. One the terminal refuses
// is skipped (and told at most every 300 s) so that the others and the punches still get
// through; a broken session ends the pull.
void push_missing(Connection& conn, service::terminals::PullDriver& drv, const std::string& sn,
                  const std::string& db_path, UserForm form) {
  std::vector<std::string> written;
  for (const auto& row : _pushable_users(conn, sn)) {
    const std::string pin = row["pin"].as_text();
    try {
      if (auto why = numeric_pin_refusal(pin, form); !why.empty()) throw std::invalid_argument(why);
      const std::string name = text_or_empty(row, "name");
      const std::string card = text_or_empty(row, "card_no");
      const std::string password = text_or_empty(row, "password");
      const int privilege = row.is_null("privilege") ? 0 : static_cast<int>(row["privilege"].as_int());
      drv.set_user(pin, name.empty() ? pin : name, card, privilege,
                   password.empty() ? std::nullopt : std::optional<std::string>(password));
      const auto stored = terminals::templates_for(db_path, pin);
      if (auto it = stored.find(pin); it != stored.end() && !it->second.empty())
        drv.set_user_templates(pin, it->second);
      written.push_back(pin);
    } catch (const zk::ZKErrorResponse& e) {
      warn_refused(sn, pin, e);
    } catch (const service::terminals::DriverError& e) {
      warn_refused(sn, pin, e);
    } catch (const std::invalid_argument& e) {
      warn_refused(sn, pin, e);
    }
  }
  if (written.empty()) return;
  auto mark = conn.prepare("UPDATE user SET synced_to_device=1 WHERE pin=?");
  for (const auto& pin : written) {
    mark.reset().clear_bindings();
    mark.bind(1, pin);
    mark.run();
  }
  conn.commit();
}

}  // namespace

nlohmann::ordered_json PullCounts::to_json() const {
  return {{"users", users}, {"templates", templates}, {"attendance", attendance}};
}

std::string PullCounts::str() const {
  return "{'users': " + std::to_string(users) + ", 'templates': " + std::to_string(templates) +
         ", 'attendance': " + std::to_string(attendance) + "}";
}

Throttle throttle_of(const std::string& serial) {
  auto& t = throttles();
  std::lock_guard<std::mutex> lk(t.mutex);
  Throttle out;
  if (auto it = t.last_meta.find(serial); it != t.last_meta.end()) out.last_meta = it->second;
  if (auto it = t.last_records.find(serial); it != t.last_records.end()) out.last_records = it->second;
  if (auto it = t.last_record_pull.find(serial); it != t.last_record_pull.end()) out.last_record_pull = it->second;
  return out;
}

void _reset_pull_state() {
  {
    auto& t = throttles();
    std::lock_guard<std::mutex> lk(t.mutex);
    t.last_meta.clear();
    t.last_records.clear();
    t.last_record_pull.clear();
  }
  {
    auto& w = push_warnings();
    std::lock_guard<std::mutex> lk(w.mutex);
    w.last.clear();
  }
  auto& n = read_notes();
  std::lock_guard<std::mutex> lk(n.mutex);
  n.last.clear();
}

PullSession::PullSession(storage::DeviceRecord device_row, std::string path)
    : device(std::move(device_row)), db_path(std::move(path)) {}

std::string PullSession::serial() const { return device["serial"].as_text(); }

PullCounts PullSession::full() {
  const std::string sn = serial();
  PullCounts pulled = in_session(device, sn, [&](service::terminals::PullDriver& drv) {
    PullCounts counts;
    nlohmann::ordered_json info = drv.get_info();
    // Nothing of another terminal is ever stored under this serial.
    drv.expect_serial(sn, info.value("serial", std::string()));
    info["ip"] = device.is_null("ip") ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(device["ip"].as_text());
    auto users = drv.get_users();
    auto templates = drv.get_templates();
    // Read whole, decoded one punch at a time as it is stored: a year's log decoded at
    // once takes about twice the memory of its bytes.
    auto log = drv.read_attendance_log();

    Connection conn = storage::connect(db_path);
    // A full pull writes a log as large as its punches; folding that into the file takes
    // about a fifth of the store's time, which the terminal need not wait for.
    storage::defer_log_folding(conn);
    // Each statement of many punch rows keeps a journal of the pages it changes, so that it
    // can be undone alone. Set before the transaction starts, that journal is kept in memory
    // (one statement's pages) instead of being written to a temporary file: it was half of
    // the pull's writes.
    conn.execute("PRAGMA temp_store=MEMORY");
    storage::touch_device(conn, sn, nlohmann::json(info));
    const PinAliases aliases = adopt_all(conn, sn, users, form_of(drv));
    counts.users = static_cast<std::int64_t>(users.size());
    store_templates(conn, sn, templates, owner_map(users, aliases));
    counts.templates = static_cast<std::int64_t>(templates.size());
    _refresh_enroll_status(conn, sn);
    // The punches need neither: their memory goes before the punches take theirs.
    std::vector<zk::User>().swap(users);
    std::vector<zk::Finger>().swap(templates);
    // What the users took lies scattered between blocks still in use; handed back, it does
    // not stay resident beside what the punches take.
    platform::give_back_free_memory();
    {
      PunchWriter writer(conn, sn, PunchWriter::Mode::Gathered);
      // The log is used up as it is decoded: its bytes go as their punches are stored.
      drv.decode_attendance_log(std::move(log), [&](zk::Attendance&& a) {
        if (!aliases.empty()) a.user_id = employee_pin(aliases, a.user_id);
        writer.insert(a);
        ++counts.attendance;
      });
      // The index builds of finish() sort the whole table: in temporary files, not in memory.
      try {
        conn.execute("PRAGMA temp_store=DEFAULT");
      } catch (const storage::DbError& e) {
        app::runtime::log("sync")->warn("sync {}: the index builds sort in memory: {}", sn, e.what());
      }
      writer.finish();
    }
    conn.commit();
    warn_read_notes(sn, drv);
    const double now = now_s();
    set_last_meta(sn, now);
    set_record_state(sn, counts.attendance, now);
    conn.close();
    return counts;
  });
  // The terminal is let go; the pull's commit is in the log whatever happens to this.
  try {
    storage::fold_log(db_path);
  } catch (const std::exception& e) {
    app::runtime::log("sync")->warn("sync {}: folding the database log in after the pull failed: {}", sn, e.what());
  }
  platform::give_back_free_memory();
  return pulled;
}

nlohmann::ordered_json PullSession::incremental() {
  const std::string sn = serial();
  return in_session(device, sn, [&](service::terminals::PullDriver& drv) {
    auto events = nlohmann::ordered_json::array();
    // Nothing of another terminal is stored under this serial, nor an employee written to it.
    drv.expect_serial(sn);
    const auto users = drv.get_users();
    // A user table that came back empty while the terminal counts users tells nothing about
    // who is on it: the mirror, the adoption, the templates and the pushes wait for a read
    // that does (a push now would take a slot this read could not see).
    const bool users_known = !user_table_missing(drv, users);
    warn_read_note(sn, "users",
                   users_known ? drv._conn()->user_table_note
                               : "the terminal counts " + std::to_string(drv._conn()->users) +
                                     " users but its user table came back empty; its users are left as they were");
    const bool refresh = users_known && now_s() - last_meta(sn).value_or(0.0) >= META_REFRESH_S;
    std::vector<zk::Finger> templates;
    if (refresh) templates = drv.get_templates();

    Connection conn = storage::connect(db_path);
    PinAliases aliases;
    if (users_known) {
      const UserForm form = form_of(drv);
      aliases = mirror_and_adopt(conn, sn, users, templates, refresh, form);
      if (refresh) set_last_meta(sn, now_s());
      push_missing(conn, drv, sn, db_path, form);
    }

    const std::int64_t count = drv.get_record_count();
    const Throttle seen = throttle_of(sn);
    if (seen.last_records && *seen.last_records == count && seen.last_record_pull &&
        now_s() - *seen.last_record_pull < RECORD_RECHECK_S) {
      conn.close();
      return events;
    }

    std::optional<std::string> watermark;
    auto newest = conn.query_one(
        "SELECT MAX(timestamp) FROM attendance WHERE device_serial=? AND timestamp <= datetime('now','localtime')",
        {sn});
    if (newest && !(*newest)[0].is_null()) {
      auto w = conn.query_one("SELECT datetime(?, '-7 days')", {(*newest)[0]});
      if (w && !(*w)[0].is_null()) watermark = (*w)[0].as_text();
    }

    const auto punches = drv.get_attendance();
    warn_read_notes(sn, drv);
    {
      PunchWriter writer(conn, sn, PunchWriter::Mode::Gathered);
      for (const auto& a : punches) {
        const std::string ts = a.timestamp.str();
        if (watermark && ts < *watermark) continue;
        const std::string& pin = employee_pin(aliases, a.user_id);
        if (writer.insert(pin, ts, a.status, Value(a.punch)))
          events.push_back(nlohmann::ordered_json{
              {"serial", sn}, {"pin", pin}, {"timestamp", ts}, {"verify", a.status}, {"punch", a.punch}});
      }
      writer.finish();
    }
    conn.commit();
    set_record_state(sn, count, now_s());
    conn.close();
    return events;
  });
}

}  // namespace talvo::app::service::collection
