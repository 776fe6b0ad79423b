#include "app/service/employees/employees.hpp"

#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/employees/rows.hpp"
#include "app/service/employees/targets.hpp"
#include "app/service/terminals/driver.hpp"
#include "app/service/terminals/pull.hpp"
#include "app/storage/users.hpp"
#include "app/storage/server_db.hpp"
#include "base/values.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

namespace talvo::app::service::employees {

namespace st = talvo::app::storage;
namespace term = talvo::app::service::terminals;
using base::ConversionError;
using base::trim_white;
using base::value_empty;
using base::value_int;
using base::value_real;
using base::value_text;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

ordered_json rows_json(const std::vector<st::Row>& rows) {
  ordered_json list = ordered_json::array();
  for (const auto& r : rows) list.push_back(r.to_json());
  return list;
}

bool in_scope(const Scope& scope, const st::Value& dept_id) {
  if (!scope) return true;
  if (dept_id.is_null()) return false;
  return std::find(scope->begin(), scope->end(), dept_id.as_int()) != scope->end();
}

int privilege_of(const st::Row& row) {
  const auto& v = row["privilege"];
  return v.is_null() ? 0 : static_cast<int>(v.as_int());
}

// The refusal for a department the caller may not place employees in; "" when allowed.
std::string dept_refusal(const Scope& scope, const json& value) {
  if (!scope) return {};
  std::optional<std::int64_t> id;
  if (!value_empty(value)) {
    try {
      id = value_int(value);
    } catch (const ConversionError&) {
    }
  }
  if (id && std::find(scope->begin(), scope->end(), *id) != scope->end()) return {};
  return "department outside your scope";
}

// ---- checks of body values before they reach the database ---------------------------------

[[noreturn]] void unprocessable(const std::string& what) { throw BadValue(what); }

// True for a number that is not finite, or a text that reads as one ("NaN", "inf", "1e999").
bool non_finite(const json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (!v.is_string()) return false;
  const std::string t = trim_white(v.get<std::string>());
  if (t.empty()) return false;
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  return end == t.c_str() + t.size() && !std::isfinite(d);
}

// A text with NUL or another C0 control character (DEL too) has no place in a name.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

constexpr std::array<const char*, 5> NUMBER_FIELDS = {"monthly_salary", "privilege", "exempt_late",
                                                       "eligible_overtime", "shift_id"};

// The checks shared by create and edit: a name with control characters, a number field that
// is not finite (or, on an edit, that is no number at all), and a `dept_id` that names no
// department are turned down as BadValue.
void check_body_values(st::Connection& conn, const json& body, bool edit) {
  if (auto it = body.find("name"); it != body.end() && it->is_string() && has_control(it->get<std::string>())) {
    unprocessable("name: control characters are not allowed");
  }
  for (const char* key : NUMBER_FIELDS) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (non_finite(*it)) unprocessable(std::string(key) + ": Input should be a finite number");
    if (!edit) continue;
    // The edit stores the value as sent: it must be a number the reports can read.
    try {
      if (std::string_view(key) == "monthly_salary") {
        (void)value_real(*it);
      } else {
        (void)value_int(*it);
      }
    } catch (const ConversionError&) {
      unprocessable(std::string(key) + ": Input should be a valid number");
    }
  }
  if (auto it = body.find("dept_id"); it != body.end() && !value_empty(*it)) {
    std::int64_t id = 0;
    try {
      id = value_int(*it);
    } catch (const ConversionError&) {
      // A create refuses it with the conversion's own text when it reads the value.
      if (edit) unprocessable("dept_id: Input should be a valid integer");
      return;
    }
    if (!st::department_exists(conn, id)) unprocessable("dept_id: no department has this id");
  }
}

// Terminal administrator: the privilege only an administrator may hand out.
constexpr std::int64_t TERMINAL_ADMIN_PRIVILEGE = 14;
constexpr const char* TERMINAL_ADMIN_REFUSAL = "only an admin can make an employee a terminal administrator";

// True when the body raises the employee to terminal administrator (from `current`).
bool raises_to_terminal_admin(const json& body, std::int64_t current) {
  auto it = body.find("privilege");
  if (it == body.end() || it->is_null()) return false;
  try {
    const std::int64_t p = value_int(*it);
    return p >= TERMINAL_ADMIN_PRIVILEGE && p != current;
  } catch (const ConversionError&) {
    return false;  // refused by the conversion itself
  }
}

// ---- create --------------------------------------------------------------------------------

// Stores the new employee and its assignment set and commits; the refusal text instead when
// a terminal already holds the PIN.
std::optional<std::string> store_new_employee(st::Connection& conn, const json& body, const std::string& pin,
                                              const std::string& name, const Scope& scope) {
  auto field = [&](const char* key) -> const json* {
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  };
  auto text_field = [&](const char* key, const std::string& fallback) {
    const json* v = field(key);
    return value_empty(v) ? fallback : value_text(*v);
  };
  if (auto m = st::find_mirror_user(conn, pin)) {
    // A caller limited to departments learns no name that lies outside them.
    if (scope) {
      auto owner = st::get_user_dept_by_pin(conn, pin);
      if (!owner || !in_scope(scope, (*owner)["dept_id"])) return "PIN " + pin + " is already in use";
    }
    return "PIN " + pin + " already on device " + text_or(*m, "device_serial") + " as '" + text_or(*m, "name", pin) +
           "' " + EM_DASH +
           " same person? They will appear in the talvo after sync: edit that record instead. "
           "Different person? Remove it from that device first, or pick another PIN.";
  }
  const json* dept = field("dept_id");
  std::optional<std::int64_t> dept_id;
  if (!value_empty(dept)) dept_id = value_int(*dept);
  const json* card = field("card_no");
  const json* priv = field("privilege");
  const json* overtime = field("eligible_overtime");
  st::add_user(conn, pin, name, card && !card->is_null() ? value_text(*card) : std::string(),
               priv ? value_int(*priv) : 0, text_field("device_serial", ""), text_field("bank_name", ""),
               text_field("account_no", ""), value_empty(field("exempt_late")) ? 0 : value_int(*field("exempt_late")),
               overtime && !overtime->is_null() ? value_int(*overtime) : 1,
               value_empty(field("shift_id")) ? 1 : value_int(*field("shift_id")),
               value_empty(field("monthly_salary")) ? 0.0 : value_real(*field("monthly_salary")),
               text_field("shift_start", "09:00"), text_field("shift_end", "18:00"), dept_id);
  const json* serials = field("device_serials");
  if (serials && serials->is_array()) {
    std::vector<std::string> list;
    for (const auto& s : *serials) list.push_back(value_text(s));
    st::set_assigns(conn, pin, list);
  }
  conn.commit();
  return std::nullopt;
}

// ---- edit ----------------------------------------------------------------------------------

// The names under which a terminal may hold the employee `pin` with one of `names`: each
// as written (the PIN for an empty one) and as a terminal's long or short name field keeps it.
std::vector<std::string> held_names(const std::string& pin, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    const std::string written = n.empty() ? pin : n;
    out.push_back(written);
    out.push_back(term::name_as_held(written, term::NAME_BYTES));
    out.push_back(term::name_as_held(written, term::SHORT_NAME_BYTES));
  }
  return out;
}

// Refuses a list of terminals one of which holds the PIN under another name than the one the
// employee has or will have.
void check_pin_clashes(st::Connection& conn, const st::Row& user, const std::string& pin, const json& body,
                       const json& serials) {
  std::string new_name = value_empty(body.contains("name") ? &body["name"] : nullptr) ? text_or(user, "name")
                                                                                       : value_text(body["name"]);
  const auto names = held_names(pin, {new_name, text_or(user, "name")});
  for (const auto& s : serials) {
    const std::string serial = value_text(s);
    if (auto clash = st::find_pin_clash(conn, serial, pin, names))
      throw Refusal("PIN " + pin + " already belongs to '" + text_or(*clash, "name") + "' on " + serial + " " +
                    EM_DASH + " remove or renumber that device user first");
  }
}

// Links the employee to the record `link` names, or unlinks it for null or "".
void write_link(st::Connection& conn, std::int64_t user_id, const json& link) {
  if (link.is_null() || (link.is_string() && link.get<std::string>().empty())) {
    st::unlink_user(conn, user_id);
    return;
  }
  std::int64_t target = 0;
  try {
    target = value_int(link);
  } catch (const ConversionError&) {
    throw Refusal("linked_to must be a user id or null");
  }
  if (target == user_id) throw Refusal("a user cannot be linked to itself");
  auto t = st::get_user_link(conn, target);
  if (!t) throw Refusal("linked user not found");
  if (!(*t)["linked_to"].is_null() && (*t)["linked_to"].as_int() != 0)
    throw Refusal("link to the primary record, not to another linked user");
  st::link_user(conn, user_id, target);
}

// The link, the row and the terminal assignments in one transaction: a failure or a kill
// half-way leaves the employee as it was. The row afterwards, or none when it is gone.
std::optional<st::Row> write_edit(std::int64_t user_id, const st::Row& user, const json& body, bool admin) {
  const std::string pin = text_or(user, "pin");
  const json* serials = body.contains("device_serials") ? &body["device_serials"] : nullptr;
  auto conn = storage::connect_server_db();
  if (serials && serials->is_array()) check_pin_clashes(conn, user, pin, body, *serials);
  if (body.contains("linked_to")) {
    if (!admin) throw Refusal("only an admin can link identities");
    write_link(conn, user_id, body["linked_to"]);
  }
  auto row = st::write_user_fields(conn, user_id, body);
  if (row && serials) {
    if (serials->is_null()) {
      st::clear_terminals(conn, pin, user_id);
    } else {
      std::vector<st::Value> list;
      for (const auto& s : *serials) list.emplace_back(value_text(s));
      st::write_assigns(conn, pin, list);
    }
  }
  conn.commit();
  return row;
}

// A terminal user written with the employee's values; no password: the
// terminal keeps the one it has.
term::DeviceOp write_user_op(const std::string& serial, const std::string& pin, const std::string& name,
                            const std::string& card, int privilege) {
  return [=](term::PullDriver& d) {
    d.expect_serial(serial);  // never written to another terminal at the address
    d.set_user(pin, name, card, privilege);
    return ordered_json();
  };
}

// Writes the changed employee to every terminal it is on. A terminal that holds the PIN
// under its name before the edit holds this employee: a rename is written there too.
EditPush push_edit(std::int64_t user_id, const st::Row& row, const std::string& old_name) {
  const std::string pin = text_or(row, "pin");
  if (!on_terminals(row)) return {false, ""};
  const auto targets = _change_targets(user_id);
  if (targets.empty()) return {false, ""};
  const std::string name = text_or(row, "name");
  const auto names = held_names(pin, {name, old_name});
  bool all_written = true;
  std::vector<std::string> notes;
  for (const auto& serial : targets) {
    std::optional<st::Row> clash;
    {
      auto conn = storage::connect_server_db();
      clash = st::find_pin_clash(conn, serial, pin, names);
    }
    if (clash) {
      all_written = false;
      notes.push_back("PIN " + pin + " is already '" + text_or(*clash, "name") + "' on " + serial + " " + EM_DASH +
                      " skipped, remove or renumber it on the device first");
      continue;
    }
    auto res = term::device_op(serial, runtime::DB.string(),
                               write_user_op(serial, pin, name.empty() ? pin : name, text_or(row, "card_no"),
                                             privilege_of(row)));
    if (!res.value("ok", false)) {
      all_written = false;
      notes.push_back(serial + ": " + res.value("error", std::string()));
    }
  }
  std::string warning;
  for (const auto& n : notes) warning += (warning.empty() ? "" : "; ") + n;
  return {all_written, warning};
}

// Deletes the PIN on the terminal; the DeviceOpResult of that session.
term::DeviceOpResult delete_on(const std::string& serial, const std::string& pin) {
  return term::device_op(serial, runtime::DB.string(), [pin](term::PullDriver& d) {
    d.delete_user(pin);
    return ordered_json();
  });
}

}  // namespace

ordered_json list_employees(const std::string& device, std::int64_t dept_id, const Scope& scope) {
  std::vector<st::Row> rows;
  {
    auto conn = storage::connect_server_db();
    if (!device.empty()) {
      rows = st::get_users_for_device(conn, device, scope, dept_id);
    } else {
      for (auto& r : st::get_users_all(conn)) {
        if (!in_scope(scope, r["dept_id"])) continue;
        if (dept_id != 0 && (r["dept_id"].is_null() || r["dept_id"].as_int() != dept_id)) continue;
        rows.push_back(std::move(r));
      }
    }
  }
  return rows_json(rows);
}

ordered_json terminal_users(const std::optional<std::vector<std::string>>& pins) {
  std::vector<st::Row> rows;
  {
    auto conn = storage::connect_server_db();
    rows = st::get_device_users(conn);
  }
  if (pins) {
    // A scoped operator sees only what terminals hold of the employees in scope.
    std::set<std::string> allowed(pins->begin(), pins->end());
    std::erase_if(rows, [&](const st::Row& r) { return r["pin"].is_null() || !allowed.count(r["pin"].as_text()); });
  }
  return rows_json(rows);
}

std::optional<st::Row> load_employee(std::int64_t user_id, const Scope& scope) {
  std::optional<st::Row> row;
  {
    auto conn = storage::connect_server_db();
    row = st::get_user(conn, user_id);
  }
  if (row && !in_scope(scope, (*row)["dept_id"])) return std::nullopt;
  return row;
}

void create_employee(const json& body, const std::string& pin, const std::string& name, const Caller& caller) {
  auto dept = body.find("dept_id");
  if (auto msg = dept_refusal(caller.scope, dept == body.end() ? json() : *dept); !msg.empty()) throw Refusal(msg);
  if (!caller.admin && raises_to_terminal_admin(body, 0)) throw Refusal(TERMINAL_ADMIN_REFUSAL);

  auto conn = storage::connect_server_db();
  check_body_values(conn, body, false);
  std::optional<std::string> refusal;
  try {
    refusal = store_new_employee(conn, body, pin, name, caller.scope);
  } catch (const std::exception& e) {
    const std::string what = e.what();
    if (what.find("UNIQUE") != std::string::npos && what.find("user.pin") != std::string::npos)
      refusal = "PIN " + pin + " already exists in the talvo " + EM_DASH + " edit that user instead";
    else
      refusal = what;
  }
  if (refusal) throw Refusal(*refusal);
  runtime::log("api.users")->info("USER created: PIN {}", pin);
}

EditPush edit_employee(std::int64_t user_id, const json& body, const Caller& caller) {
  auto user = load_employee(user_id, caller.scope);
  if (!user) throw Refusal("user not found");
  if (body.contains("dept_id")) {
    if (auto msg = dept_refusal(caller.scope, body["dept_id"]); !msg.empty()) throw Refusal(msg);
  }
  if (!caller.admin && raises_to_terminal_admin(body, privilege_of(*user))) throw Refusal(TERMINAL_ADMIN_REFUSAL);
  {
    auto conn = storage::connect_server_db();
    check_body_values(conn, body, true);
  }
  auto row = write_edit(user_id, *user, body, caller.admin);
  if (!row) throw Refusal("user not found");
  return push_edit(user_id, *row, text_or(*user, "name"));
}

std::optional<std::string> remove_employee(std::int64_t user_id, const Scope& scope) {
  auto user = load_employee(user_id, scope);
  if (!user) throw Refusal("user not found");
  const std::string pin = text_or(*user, "pin");
  // Terminals first: every target plus every registered terminal that holds
  // the PIN, also when the sync put the employee there without marking it.
  std::vector<std::string> failed;
  const auto targets = on_terminals(*user) ? _change_targets(user_id) : std::vector<std::string>();
  for (const auto& serial : targets) {
    if (!delete_on(serial, pin).value("ok", false)) failed.push_back(serial);
  }
  if (!failed.empty()) {
    std::string list;
    for (const auto& s : failed) list += (list.empty() ? "" : ", ") + s;
    return "still on " + list + " (device unreachable) " + EM_DASH + " talvo record kept; retry when it's back online";
  }
  {
    auto conn = storage::connect_server_db();
    st::delete_user(conn, user_id);
  }
  runtime::log("api.users")->info("USER removed: PIN {}", pin);
  return std::nullopt;
}

void remove_from_terminal(std::int64_t user_id, const std::string& serial, const Scope& scope) {
  auto user = load_employee(user_id, scope);
  if (!user) throw Refusal("user not found");
  const std::string pin = text_or(*user, "pin");
  {
    auto conn = storage::connect_server_db();
    if (auto msg = st::can_remove_assignment(conn, pin, serial)) throw Refusal(*msg);
  }
  auto res = delete_on(serial, pin);
  if (!res.value("ok", false)) {
    std::string err = res.value("error", std::string());
    throw Refusal(err.empty() ? "device unreachable " + EM_DASH + " user stays on it until you retry" : err);
  }
  auto conn = storage::connect_server_db();
  st::remove_assignment(conn, pin, serial);
}

}  // namespace talvo::app::service::employees
