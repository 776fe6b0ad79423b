/*
 * Turns JSON bodies into typed fields or a checked change set, and runs the SQL that stores them
 * in the attendance_rule and shift tables on the caller's connection. A create or a rule save
 * fills a struct through the read helpers, so defaults survive where a key is absent. A shift
 * update runs in two steps: shift_changes checks the body, then update_shift builds its UPDATE
 * from the keys of that result. Writes end with their own commit, so a caller cannot group two of
 * them in one transaction.
 */
#include "app/service/policy/rules.hpp"

#include "base/values.hpp"

namespace talvo::app::service::policy {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The pointer refers into `body` and lives no longer than it. A key present with a JSON null gives
// a non-null pointer; only an absent key, or a body that is not an object, gives nullptr.
const json* member(const json& body, std::string_view key) {
  const auto it = body.find(std::string(key));
  return it == body.end() ? nullptr : &*it;
}

// Leaves `out` untouched when the key is absent, which is how the defaults of the field structs
// survive. The two readers below follow the same rule.
void read_text(const json& body, std::string_view key, std::string& out) {
  if (const json* v = member(body, key)) out = base::trim_white(base::value_text(*v));
}
void read_int(const json& body, std::string_view key, std::int64_t& out) {
  if (const json* v = member(body, key)) out = base::value_int(*v);
}
void read_real(const json& body, std::string_view key, double& out) {
  if (const json* v = member(body, key)) out = base::value_real(*v);
}

// Starting from an array makes an empty result come out as [] and not as null.
ordered_json rows_json(storage::Connection& conn, std::string_view sql) {
  ordered_json out = ordered_json::array();
  for (const auto& row : conn.query(sql)) out.push_back(row.to_json());
  return out;
}

}  // namespace

// An absent key yields the default, not the stored value. Since save_rule replaces the whole row,
// a body with only a name resets the other columns of an existing rule, grace_late_min to 15 for
// example.
RuleFields rule_fields(const json& body) {
  RuleFields r;
  read_text(body, "name", r.name);
  read_text(body, "effective_from", r.effective_from);
  read_text(body, "effective_until", r.effective_until);
  read_int(body, "grace_late_min", r.grace_late_min);
  read_int(body, "grace_early_min", r.grace_early_min);
  read_real(body, "late_fraction", r.late_fraction);
  read_real(body, "missed_out_fraction", r.missed_out_fraction);
  read_real(body, "overtime_fraction", r.overtime_fraction);
  read_real(body, "holiday_rate", r.holiday_rate);
  read_int(body, "days_per_month", r.days_per_month);
  read_int(body, "overtime_min_threshold", r.overtime_min_threshold);
  return r;
}

ordered_json list_rules(storage::Connection& conn) {
  return rows_json(conn, "SELECT * FROM attendance_rule ORDER BY effective_from DESC, id DESC");
}

bool save_rule(storage::Connection& conn, const RuleFields& r, std::optional<std::int64_t> id) {
  // The values are bound by position: this order must match the column lists of both statements
  // below. The update adds the id as a twelfth value for its WHERE clause.
  storage::Params values = {r.name,
                            r.grace_late_min,
                            r.grace_early_min,
                            r.late_fraction,
                            r.missed_out_fraction,
                            r.overtime_fraction,
                            r.holiday_rate,
                            r.days_per_month,
                            r.overtime_min_threshold,
                            r.effective_from,
                            r.effective_until};
  if (id) {
    values.emplace_back(*id);
    const int changed = conn.execute(
        "UPDATE attendance_rule SET name=?, grace_late_min=?, grace_early_min=?, late_fraction=?, "
        "missed_out_fraction=?, overtime_fraction=?, holiday_rate=?, days_per_month=?, overtime_min_threshold=?, "
        "effective_from=?, effective_until=? WHERE id=?",
        values);
    // SQLite counts a matched row as changed even when its values stay equal, so 0 means that no
    // row has this id.
    if (changed == 0) {
      conn.rollback();
      return false;
    }
  } else {
    conn.execute(
        "INSERT INTO attendance_rule (name, grace_late_min, grace_early_min, late_fraction, missed_out_fraction, "
        "overtime_fraction, holiday_rate, days_per_month, overtime_min_threshold, effective_from, effective_until) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        values);
  }
  conn.commit();
  return true;
}

// An id without a row deletes nothing and is no error; the caller is not told.
void delete_rule(storage::Connection& conn, std::int64_t id) {
  conn.execute("DELETE FROM attendance_rule WHERE id=?", {id});
  conn.commit();
}

// ---- shifts -------------------------------------------------------------------------------

ShiftFields shift_fields(const json& body) {
  // `name` has no default text, so a body without it yields an empty name.
  ShiftFields s;
  read_text(body, "name", s.name);
  read_text(body, "start", s.start);
  read_text(body, "end", s.end);
  read_int(body, "break_min", s.break_min);
  read_text(body, "color", s.color);
  read_int(body, "is_default", s.is_default);
  return s;
}

ordered_json list_shifts(storage::Connection& conn) {
  return rows_json(conn, "SELECT * FROM shift ORDER BY is_default DESC, name COLLATE BINARY ASC");
}

void create_shift(storage::Connection& conn, const ShiftFields& s) {
  // The write lock first: no other writer may set a default between the clearing and the insert.
  conn.execute("BEGIN IMMEDIATE");
  // A shift saved with 0 leaves the present default alone, so the table may also hold no default
  // at all.
  if (s.is_default != 0) conn.execute("UPDATE shift SET is_default=0 WHERE is_default<>0");
  conn.execute("INSERT INTO shift (name, start, end, break_min, color, is_default) VALUES (?, ?, ?, ?, ?, ?)",
               {s.name, s.start, s.end, s.break_min, s.color, s.is_default});
  conn.commit();
}

// Walks the fixed key list and not the body: unknown members are ignored, and the result can hold
// only known column names. update_shift relies on that when it puts the keys into its SQL text.
ordered_json shift_changes(const json& body) {
  ordered_json changes = ordered_json::object();
  const auto refuse = [](std::string_view key, std::string_view what) {
    throw ShiftValueError(std::string(key) + " must be " + std::string(what));
  };
  for (const std::string_view key : SHIFT_EDITABLE) {
    const json* v = member(body, key);
    if (!v) continue;
    const std::string k(key);
    if (key == "break_min" || key == "is_default") {
      // Keeps null, lists and objects away from the conversion. A text that does not convert is
      // caught below and turned into the same ShiftValueError, so the caller handles one type.
      if (!(v->is_number() || v->is_boolean() || v->is_string())) refuse(key, "a whole number");
      try {
        changes[k] = base::value_int(*v);
      } catch (const base::ConversionError&) {
        refuse(key, "a whole number");
      }
    } else if (key == "name") {
      // Trimming serves the test only: "  " is refused, while " Night " is stored with its spaces.
      if (!v->is_string() || base::trim_white(v->get<std::string>()).empty()) refuse(key, "a non-empty text");
      changes[k] = v->get<std::string>();
    } else if (key == "color") {
      if (!v->is_string() && !v->is_null()) refuse(key, "a text");
      changes[k] = *v;
    } else {
      if (!v->is_string()) refuse(key, "a text");
      changes[k] = v->get<std::string>();
    }
  }
  return changes;
}

bool update_shift(storage::Connection& conn, std::int64_t id, const ordered_json& changes) {
  conn.execute("BEGIN IMMEDIATE");
  // Looked up under the write lock, so the row cannot vanish before the update. The rollback gives
  // the lock back.
  if (!conn.query_one("SELECT id FROM shift WHERE id=?", {id})) {
    conn.rollback();
    return false;
  }
  const auto flag = changes.find("is_default");
  // This clears the target row too; the UPDATE below then sets its flag again.
  if (flag != changes.end() && flag->get<std::int64_t>() != 0) {
    conn.execute("UPDATE shift SET is_default=0 WHERE is_default<>0");
  }
  // An empty change set on an existing shift still returns true. Without this test the statement
  // would have no column to set.
  if (!changes.empty()) {
    std::string sql = "UPDATE shift SET ";
    storage::Params params;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (!params.empty()) sql += ", ";
      // A column name cannot be a bound parameter, so the key becomes SQL text and must come from
      // shift_changes. Changes to name and break_min give: UPDATE shift SET "name"=?,
      // "break_min"=? WHERE id=?.
      sql += "\"" + it.key() + "\"=?";
      const auto& v = it.value();
      if (v.is_null()) {
        params.emplace_back(nullptr);
      } else if (v.is_string()) {
        params.emplace_back(v.get<std::string>());
      } else {
        params.emplace_back(v.get<std::int64_t>());
      }
    }
    sql += " WHERE id=?";
    params.emplace_back(id);
    conn.execute(sql, params);
  }
  conn.commit();
  return true;
}

// Deleting the default shift passes its flag to no other row.
void delete_shift(storage::Connection& conn, std::int64_t id) {
  conn.execute("DELETE FROM shift WHERE id=?", {id});
  conn.commit();
}

}  // namespace talvo::app::service::policy
