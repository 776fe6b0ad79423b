#include "app/api/routers/users.hpp"
#include "app/api/routers/users_enroll.hpp"
#include "app/api/routers/users_import.hpp"

#include "app/api/reply.hpp"
#include "app/api/access.hpp"
#include "app/api/body_fields.hpp"
#include "app/api/body_values.hpp"
#include "app/runtime/paths.hpp"
#include "app/runtime/logs.hpp"
#include "app/storage/db.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/users.hpp"
#include "app/service/terminals/pull.hpp"
#include "app/service/terminals/driver.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <set>

namespace talvo::app::api::routers::users {

namespace st = talvo::app::storage;
using web::json;
using web::ordered_json;
using web::Request;
using web::Response;

namespace {

ordered_json rows_json(const std::vector<st::Row>& rows) {
  ordered_json list = ordered_json::array();
  for (const auto& r : rows) list.push_back(r.to_json());
  return list;
}

bool in_scope(const std::optional<std::vector<std::int64_t>>& scope, const st::Value& dept_id) {
  if (!scope) return true;
  if (dept_id.is_null()) return false;
  return std::find(scope->begin(), scope->end(), dept_id.as_int()) != scope->end();
}

std::int64_t query_int(const Request& req, const char* name, std::int64_t fallback) {
  auto v = req.query_param(name);
  if (!v) return fallback;
  auto n = parse_int_text(*v);
  if (!n) throw web::HttpError(422, std::string(name) + " must be an integer");
  return *n;
}

const char* const LISTING_ORDER =
    " ORDER BY CASE WHEN u.privilege >= 12 THEN 0 WHEN u.privilege < 12 THEN 1 ELSE 2 END, u.name";

Response list_users(Request& req) {
  const std::string device = req.query_param("device").value_or("");
  const std::int64_t dept_id = query_int(req, "dept_id", 0);
  const auto scope = caller_departments(req);
  std::vector<st::Row> rows;
  {
    auto conn = open_db();
    if (!device.empty()) {
      std::string sql =
          "SELECT u.id, u.pin, u.name, u.card_no, u.privilege, u.enroll_status, u.synced_to_device, "
          "u.monthly_salary, u.shift_start, u.shift_end, u.device_serial, u.bank_name, u.account_no, "
          "COALESCE(u.exempt_late, 0) AS exempt_late, COALESCE(u.eligible_overtime, 1) AS eligible_overtime, "
          "COALESCE(u.shift_id, 1) AS shift_id, u.dept_id, d.name AS dept_name, "
          "(SELECT group_concat(da.device_serial) FROM device_assign da WHERE da.pin = u.pin) AS assigns, "
          "COUNT(t.id) AS templates "
          "FROM user u LEFT JOIN template t ON t.user_id = u.id LEFT JOIN department d ON d.id = u.dept_id "
          "WHERE (EXISTS (SELECT 1 FROM device_assign a WHERE a.pin = u.pin AND a.device_serial = ?1) "
          "OR (NOT EXISTS (SELECT 1 FROM device_assign a WHERE a.pin = u.pin) "
          "AND (COALESCE(u.device_serial, '') = '' OR u.device_serial = ?1)) "
          "OR EXISTS (SELECT 1 FROM device_user m WHERE m.pin = u.pin AND m.device_serial = ?1))";
      st::Params params{device};
      if (scope) {
        sql += " AND u.dept_id IN (";
        for (std::size_t i = 0; i < scope->size(); ++i) {
          sql += i ? ",?" : "?";
          params.emplace_back(static_cast<long long>((*scope)[i]));
        }
        sql += ")";
      }
      if (dept_id != 0) {
        sql += " AND u.dept_id = ?";
        params.emplace_back(static_cast<long long>(dept_id));
      }
      sql += " GROUP BY u.id";
      sql += LISTING_ORDER;
      rows = conn.query(sql, params);
    } else {
      for (auto& r : st::get_users_all(conn)) {
        if (!in_scope(scope, r["dept_id"])) continue;
        if (dept_id != 0 && (r["dept_id"].is_null() || r["dept_id"].as_int() != dept_id)) continue;
        rows.push_back(std::move(r));
      }
    }
  }
  return Response::json(rows_json(rows));
}

Response device_users(Request& req) {
  const auto pins = scoped_pins(req);
  std::vector<st::Row> rows;
  {
    auto conn = open_db();
    rows = conn.query(
        "SELECT m.device_serial, m.pin, m.name, m.is_admin, u.id AS user_id, u.enroll_status, u.privilege "
        "FROM device_user m LEFT JOIN user u ON u.pin = m.pin ORDER BY m.name");
  }
  if (pins) {
    // A scoped operator sees only what terminals hold of the employees in scope.
    std::set<std::string> allowed(pins->begin(), pins->end());
    std::erase_if(rows, [&](const st::Row& r) {
      return r["pin"].is_null() || !allowed.count(r["pin"].as_text());
    });
  }
  return Response::json(rows_json(rows));
}

const std::string EM_DASH = "\xE2\x80\x94";

std::string role_of(const Request& req) {
  const Identity* id = request_identity(req);
  return id ? id->role : std::string();
}

std::int64_t path_user_id(const Request& req) {
  auto n = parse_int_text(req.param("user_id"));
  if (!n) throw web::HttpError(422, std::string("user_id must be an integer"));
  return *n;
}

std::string text_or(const st::Row& row, const char* key, const std::string& fallback = {}) {
  const auto& v = row[key];
  if (v.is_null()) return fallback;
  std::string s = v.as_text();
  return s.empty() ? fallback : s;
}

// The employee row by id when the caller may act on it: none for an unknown
// id and, for a scoped operator, for anyone outside the scope.
std::optional<st::Row> load_user(const Request& req, std::int64_t user_id) {
  auto conn = open_db();
  auto row = conn.query_one("SELECT * FROM user WHERE id=?", {static_cast<long long>(user_id)});
  if (row && !in_scope(caller_departments(req), (*row)["dept_id"])) return std::nullopt;
  return row;
}

// The refusal for a department the caller may not place employees in; "" when allowed.
std::string dept_refusal(const Request& req, const json& value) {
  const auto scope = caller_departments(req);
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

bool has_key(const json& body, const char* key) { return body.contains(key); }

// "pick at least one device" when `device_serials` is given, not null and not a non-empty list.
bool bad_device_list(const json& body) {
  auto it = body.find("device_serials");
  return it != body.end() && !it->is_null() && (!it->is_array() || it->empty());
}

// A terminal user written with the employee's values; no password: the
// terminal keeps the one it has.
service::terminals::DeviceOp write_user_op(const std::string& pin, const std::string& name, const std::string& card,
                                       int privilege) {
  return [=](service::terminals::PullDriver& d) {
    d.set_user(pin, name, card, privilege);
    return ordered_json();
  };
}

int privilege_of(const st::Row& row) {
  const auto& v = row["privilege"];
  return v.is_null() ? 0 : static_cast<int>(v.as_int());
}


// ---- checks of body values before they reach the database ---------------------------------

[[noreturn]] void unprocessable(const std::string& what) { throw web::HttpError(422, what); }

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

// The checks shared by create and edit: 422 for a name with control characters, a number
// field that is not finite (or, on an edit, that is no number at all), and a `dept_id` that
// names no department.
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
    if (!conn.query_one("SELECT 1 FROM department WHERE id=?", {static_cast<long long>(id)})) {
      unprocessable("dept_id: no department has this id");
    }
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

Response create_user(Request& req) {
  const json body = body_object(req, true);
  auto field = [&](const char* key) -> const json* {
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  };
  auto text_field = [&](const char* key, const std::string& fallback) {
    const json* v = field(key);
    return value_empty(v) ? fallback : value_text(*v);
  };
  if (const json* p = field("pin"); p && (p->is_array() || p->is_object())) {
    unprocessable("pin: Input should be a valid string");
  }
  const std::string pin = field("pin") ? trim_white(value_text(*field("pin"))) : std::string();
  const std::string name = field("name") ? trim_white(value_text(*field("name"))) : std::string();
  if (pin.empty() || name.empty()) return refuse("pin and name are required");
  if (bad_device_list(body)) return refuse("pick at least one device");
  const json* dept = field("dept_id");
  if (auto msg = dept_refusal(req, dept ? *dept : json()); !msg.empty()) return refuse(msg);
  if (role_of(req) != "admin" && raises_to_terminal_admin(body, 0)) return refuse(TERMINAL_ADMIN_REFUSAL);

  auto conn = open_db();
  check_body_values(conn, body, false);
  try {
    if (auto m = conn.query_one("SELECT device_serial, name FROM device_user WHERE pin=? LIMIT 1", {pin})) {
      // A caller limited to departments learns no name that lies outside them.
      if (const auto scope = caller_departments(req)) {
        auto owner = conn.query_one("SELECT dept_id FROM user WHERE pin=?", {pin});
        if (!owner || !in_scope(scope, (*owner)["dept_id"])) return refuse("PIN " + pin + " is already in use");
      }
      return refuse("PIN " + pin + " already on device " + text_or(*m, "device_serial") + " as '" +
                    text_or(*m, "name", pin) + "' " + EM_DASH +
                    " same person? They will appear in the talvo after sync: edit that record instead. "
                    "Different person? Remove it from that device first, or pick another PIN.");
    }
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
  } catch (const std::exception& e) {
    const std::string what = e.what();
    if (what.find("UNIQUE") != std::string::npos && what.find("user.pin") != std::string::npos)
      return refuse("PIN " + pin + " already exists in the talvo " + EM_DASH + " edit that user instead");
    return refuse(what);
  }
  runtime::log("api.users")->info("USER created: PIN {}", pin);
  return Response::json(ordered_json{{"ok", true}});
}

// An employee is on terminals once pushed, or when a registered terminal's
// mirror holds its PIN (the sync adopts and pushes without our marking).
bool on_terminals(const st::Row& row) {
  if (!row["synced_to_device"].is_null() && row["synced_to_device"].as_int() != 0) return true;
  auto conn = open_db();
  return conn
      .query_one("SELECT 1 FROM device_user m JOIN device d ON d.serial = m.device_serial WHERE m.pin=?",
                 {row["pin"]})
      .has_value();
}

// Writes the changed employee to every terminal it is on. `pushed` only when
// every target was written; `warning` names each skip and failure in target order.
std::pair<bool, std::string> push_edit(std::int64_t user_id, const st::Row& row) {
  const std::string pin = text_or(row, "pin");
  if (!on_terminals(row)) return {false, ""};
  const auto targets = _change_targets(user_id);
  if (targets.empty()) return {false, ""};
  const std::string name = text_or(row, "name");
  bool all_written = true;
  std::vector<std::string> notes;
  for (const auto& serial : targets) {
    std::optional<st::Row> clash;
    {
      auto conn = open_db();
      clash = conn.query_one(
          "SELECT name FROM device_user WHERE device_serial=? AND pin=? AND lower(COALESCE(name, '')) != lower(?)",
          {serial, pin, name});
    }
    if (clash) {
      all_written = false;
      notes.push_back("PIN " + pin + " is already '" + text_or(*clash, "name") + "' on " + serial + " " + EM_DASH +
                      " skipped, remove or renumber it on the device first");
      continue;
    }
    auto res = service::terminals::device_op(serial, runtime::DB.string(),
                                         write_user_op(pin, name.empty() ? pin : name, text_or(row, "card_no"),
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

Response edit_user(Request& req) {
  const std::int64_t user_id = path_user_id(req);
  const json body = body_object(req, true);
  if (bad_device_list(body)) return refuse("pick at least one device");
  auto user = load_user(req, user_id);
  if (!user) return refuse("user not found");
  if (has_key(body, "dept_id")) {
    if (auto msg = dept_refusal(req, body["dept_id"]); !msg.empty()) return refuse(msg);
  }
  if (role_of(req) != "admin" && raises_to_terminal_admin(body, privilege_of(*user))) {
    return refuse(TERMINAL_ADMIN_REFUSAL);
  }
  {
    auto conn = open_db();
    check_body_values(conn, body, true);
  }
  const std::string pin = text_or(*user, "pin");
  const json* serials = body.contains("device_serials") ? &body["device_serials"] : nullptr;
  std::optional<st::Row> row;
  {
    // The link, the row and the terminal assignments are one transaction: a failure or a
    // kill half-way leaves the employee as it was.
    auto conn = open_db();
    if (serials && serials->is_array()) {
      std::string new_name = value_empty(body.contains("name") ? &body["name"] : nullptr)
                                 ? text_or(*user, "name")
                                 : value_text(body["name"]);
      for (const auto& s : *serials) {
        const std::string serial = value_text(s);
        auto clash = conn.query_one(
            "SELECT name FROM device_user WHERE device_serial=? AND pin=? AND lower(COALESCE(name, '')) != lower(?)",
            {serial, pin, new_name});
        if (clash)
          return refuse("PIN " + pin + " already belongs to '" + text_or(*clash, "name") + "' on " + serial + " " +
                        EM_DASH + " remove or renumber that device user first");
      }
    }
    if (has_key(body, "linked_to")) {
      if (role_of(req) != "admin") return refuse("only an admin can link identities");
      const json& link = body["linked_to"];
      if (link.is_null() || (link.is_string() && link.get<std::string>().empty())) {
        conn.execute("UPDATE user SET linked_to=NULL WHERE id=?", {static_cast<long long>(user_id)});
      } else {
        std::int64_t target = 0;
        try {
          target = value_int(link);
        } catch (const ConversionError&) {
          return refuse("linked_to must be a user id or null");
        }
        if (target == user_id) return refuse("a user cannot be linked to itself");
        auto t = conn.query_one("SELECT id, linked_to FROM user WHERE id=?", {static_cast<long long>(target)});
        if (!t) return refuse("linked user not found");
        if (!(*t)["linked_to"].is_null() && (*t)["linked_to"].as_int() != 0)
          return refuse("link to the primary record, not to another linked user");
        conn.execute("UPDATE user SET linked_to=? WHERE linked_to=?",
                     {static_cast<long long>(target), static_cast<long long>(user_id)});
        conn.execute("UPDATE user SET linked_to=? WHERE id=?",
                     {static_cast<long long>(target), static_cast<long long>(user_id)});
      }
    }
    row = st::write_user_fields(conn, user_id, body);
    if (row && serials) {
      if (serials->is_null()) {
        conn.execute("DELETE FROM device_assign WHERE pin=?", {pin});
        conn.execute("UPDATE user SET device_serial='' WHERE id=?", {static_cast<long long>(user_id)});
      } else {
        std::vector<st::Value> list;
        for (const auto& s : *serials) list.emplace_back(value_text(s));
        st::write_assigns(conn, pin, list);
      }
    }
    conn.commit();
  }
  if (!row) return refuse("user not found");
  auto [pushed, warning] = push_edit(user_id, *row);
  return Response::json(ordered_json{{"ok", true}, {"pushed", pushed}, {"warning", warning}});
}

Response save_identity_group(Request& req) {
  if (role_of(req) != "admin") return refuse("only an admin can manage identity groups");
  const json body = body_object(req, true);
  std::int64_t primary = 0;
  if (body.contains("primary_id") && !value_empty(body["primary_id"])) {
    try {
      primary = value_int(body["primary_id"]);
    } catch (const ConversionError&) {
      return refuse("primary_id must be a user id");
    }
  }
  json members_in = json::array();
  if (body.contains("member_ids") && !value_empty(body["member_ids"])) members_in = body["member_ids"];
  if (!members_in.is_array()) return refuse("member_ids must be a list");
  std::vector<std::int64_t> members;
  for (const auto& m : members_in) {
    std::int64_t id = 0;
    try {
      id = value_int(m);
    } catch (const ConversionError&) {
      return refuse("member_ids must be user ids");
    }
    if (id != primary) members.push_back(id);
  }
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());

  auto conn = open_db();
  auto p = conn.query_one("SELECT id, linked_to FROM user WHERE id=?", {static_cast<long long>(primary)});
  if (!p) return refuse("primary user not found");
  if (!(*p)["linked_to"].is_null() && (*p)["linked_to"].as_int() != 0)
    return refuse("this record is a member of another group " + EM_DASH + " edit that group instead");
  if (!members.empty()) {
    std::string sql = "SELECT id, linked_to FROM user WHERE id IN (";
    st::Params params;
    for (std::size_t i = 0; i < members.size(); ++i) {
      sql += i ? ",?" : "?";
      params.emplace_back(static_cast<long long>(members[i]));
    }
    auto rows = conn.query(sql + ")", params);
    if (rows.size() < members.size()) return refuse("one of the selected users no longer exists");
    for (const auto& r : rows) {
      const auto& link = r["linked_to"];
      if (!link.is_null() && link.as_int() != primary) return refuse("a selected user is already linked to someone else");
      if (conn.query_one("SELECT 1 FROM user WHERE linked_to=? LIMIT 1", {r["id"]}))
        return refuse("a selected user has identities of its own " + EM_DASH + " unlink those first");
    }
  }
  conn.execute("UPDATE user SET linked_to=NULL WHERE linked_to=?", {static_cast<long long>(primary)});
  for (auto id : members)
    conn.execute("UPDATE user SET linked_to=? WHERE id=?", {static_cast<long long>(primary), static_cast<long long>(id)});
  conn.commit();
  ordered_json ids = ordered_json::array();
  for (auto id : members) ids.push_back(id);
  return Response::json(ordered_json{{"ok", true}, {"primary_id", primary}, {"member_ids", ids}});
}

// Deletes the PIN on the terminal; the DeviceOpResult of that session.
service::terminals::DeviceOpResult delete_on(const std::string& serial, const std::string& pin) {
  return service::terminals::device_op(serial, runtime::DB.string(), [pin](service::terminals::PullDriver& d) {
    d.delete_user(pin);
    return ordered_json();
  });
}

Response remove_user(Request& req) {
  const std::int64_t user_id = path_user_id(req);
  auto user = load_user(req, user_id);
  if (!user) return refuse("user not found");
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
    return Response::json(ordered_json{{"ok", false},
                                       {"device", false},
                                       {"error", "still on " + list + " (device unreachable) " + EM_DASH +
                                                     " talvo record kept; retry when it's back online"}});
  }
  {
    auto conn = open_db();
    st::delete_user(conn, user_id);
  }
  runtime::log("api.users")->info("USER removed: PIN {}", pin);
  return Response::json(ordered_json{{"ok", true}, {"device", true}});
}

Response remove_from_device(Request& req) {
  const std::int64_t user_id = path_user_id(req);
  const std::string serial = req.param("serial");
  auto user = load_user(req, user_id);
  if (!user) return refuse("user not found");
  const std::string pin = text_or(*user, "pin");
  {
    auto conn = open_db();
    if (auto msg = st::can_remove_assignment(conn, pin, serial)) return refuse(*msg);
  }
  auto res = delete_on(serial, pin);
  if (!res.value("ok", false)) {
    std::string err = res.value("error", std::string());
    return refuse(err.empty() ? "device unreachable " + EM_DASH + " user stays on it until you retry" : err);
  }
  {
    auto conn = open_db();
    st::remove_assignment(conn, pin, serial);
  }
  return Response::json(ordered_json{{"ok", true}});
}

}  // namespace

std::vector<std::string> _user_device_serial(std::int64_t user_id) {
  auto conn = open_db();
  auto user = conn.query_one("SELECT pin, device_serial FROM user WHERE id=?", {static_cast<long long>(user_id)});
  if (!user) return {};
  const std::string pin = user->value_or<std::string>("pin", "");
  auto assigns = st::get_assigns(conn, pin);
  if (!assigns.empty()) return assigns;
  const std::string legacy = user->value_or<std::string>("device_serial", "");
  if (!legacy.empty()) return {legacy};
  std::vector<std::string> out;
  for (const auto& r : conn.query("SELECT device_serial FROM device_user WHERE pin=?", {pin})) {
    std::string s = r[0].is_null() ? std::string() : r[0].as_text();
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> _change_targets(std::int64_t user_id) {
  auto out = _user_device_serial(user_id);
  auto conn = open_db();
  auto user = conn.query_one("SELECT pin FROM user WHERE id=?", {static_cast<long long>(user_id)});
  if (!user) return out;
  for (const auto& r : conn.query(
           "SELECT m.device_serial FROM device_user m JOIN device d ON d.serial = m.device_serial "
           "WHERE m.pin=? ORDER BY m.device_serial",
           {(*user)["pin"]})) {
    std::string s = r[0].as_text();
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

web::Router make_router() {
  web::Router r;
  r.get("/api/users/device-users", device_users);
  r.get("/api/users", list_users);
  r.post("/api/users", create_user);
  r.post("/api/users/groups", save_identity_group);
  r.put("/api/users/{user_id}", edit_user);
  add_enroll_routes(r);
  r.del("/api/users/{user_id}", remove_user);
  r.del("/api/users/{user_id}/devices/{serial}", remove_from_device);
  add_import_routes(r);
  return r;
}

}  // namespace talvo::app::api::routers::users
