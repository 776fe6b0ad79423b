#include "app/service/attendance/punch_list.hpp"

#include "app/runtime/paths.hpp"
#include "app/service/attendance/punch_totals.hpp"
#include "app/service/attendance/today.hpp"
#include "app/storage/interrupt.hpp"
#include "app/storage/json_value.hpp"
#include "app/storage/kept.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <initializer_list>
#include <unordered_map>
#include <utility>

namespace talvo::app::service::attendance {

namespace st = talvo::app::storage;

namespace {

// The text search without reading every punch. A punch matches when its PIN, its
// employee's name or its terminal's name is LIKE the pattern. The PINs that do are few
// (those of the stored punches, found one index step each, and those of the employees
// whose names match), and so are the terminals: the punches are then found by their PIN
// or terminal through the indexes. The same rows as the plain join, as an employee's PIN
// and a terminal's serial are unique.
const char* const SEARCH_WITH =
    "WITH RECURSIVE punch_pin(pin) AS ("
    "SELECT (SELECT MIN(pin) FROM attendance) UNION ALL "
    "SELECT (SELECT MIN(pin) FROM attendance WHERE pin > punch_pin.pin) FROM punch_pin WHERE punch_pin.pin IS NOT NULL), "
    "q_pin(pin) AS (SELECT pin FROM punch_pin WHERE pin LIKE ? UNION SELECT pin FROM user WHERE name LIKE ?) ";
// The same, with the PINs of the stored punches given as a JSON list of texts.
const char* const SEARCH_WITH_PINS =
    "WITH q_pin(pin) AS (SELECT value FROM json_each(?) WHERE value LIKE ? UNION SELECT pin FROM user WHERE name LIKE ?) ";

const char* const SEARCH_COND =
    "(a.pin IN q_pin OR a.device_serial IN (SELECT serial FROM device WHERE name LIKE ?))";
// The same condition over the joined names, for a few rows at a time.
const char* const SEARCH_JOINED_COND = "(a.pin LIKE ? OR u.name LIKE ? OR d.name LIKE ?)";

const char* const JOINS = " LEFT JOIN user u ON u.pin = a.pin LEFT JOIN device d ON d.serial = a.device_serial";
const char* const SELECT_COLUMNS =
    "SELECT a.id, a.device_serial, a.pin, u.name AS name, d.name AS device_name, a.timestamp, a.verify_method, "
    "a.punch_type, u.shift_start AS shift_start, u.shift_end AS shift_end";

// Whether a page of a text search is found faster by walking all punches newest first
// and keeping the matching ones, than by fetching every match and sorting them: the walk
// reads about `wanted` / share rows, each several times cheaper than a fetched match.
bool walk_newest_first(long long matches, long long punches, long long limit, long long offset) {
  if (matches <= 0 || punches <= 0) return false;
  const long double all = static_cast<long double>(punches);
  long double walked = all;
  if (limit >= 0) walked = std::min(all, (static_cast<long double>(limit) + std::max(0LL, offset)) * all / matches);
  return walked < 16.0L * matches;
}

// A text search that no terminal name matches and that matches few PINs: the page is
// among the newest `offset` + `limit` punches of each of those PINs, which the index on
// PIN and time gives one after another without reading the others. The ids of those,
// with their parameters; none when the search does not lend itself to it. `conds` and
// `params` start with the search's own condition and its one parameter.
std::optional<std::pair<std::string, st::Params>> page_by_pin(st::Connection& conn, const std::string& with,
                                                              const st::Params& with_params,
                                                              const std::vector<std::string>& conds,
                                                              const st::Params& params, long long limit,
                                                              long long offset) {
  constexpr std::size_t MAX_PINS = 64;
  constexpr long double MAX_ROWS = 20000;
  if (limit < 0) return std::nullopt;
  const long long wanted = std::max(0LL, offset) + limit;
  if (conn.query_one("SELECT 1 FROM device WHERE name LIKE ? LIMIT 1", {params.at(0)})) return std::nullopt;
  const auto pins = conn.query(with + "SELECT pin FROM q_pin LIMIT " + std::to_string(MAX_PINS + 1), with_params);
  if (pins.size() > MAX_PINS || static_cast<long double>(pins.size()) * wanted > MAX_ROWS) return std::nullopt;
  std::string others;
  for (std::size_t i = 1; i < conds.size(); ++i) others += " AND " + conds[i];
  std::string sql;
  st::Params out;
  for (const auto& p : pins) {
    sql += sql.empty() ? "" : " UNION ALL ";
    sql += "SELECT id FROM (SELECT a.id FROM attendance a WHERE a.pin = ?" + others +
           " ORDER BY a.timestamp DESC, a.id DESC LIMIT ?)";
    out.push_back(p[0]);
    out.insert(out.end(), params.begin() + 1, params.end());
    out.emplace_back(wanted);
  }
  if (sql.empty()) sql = "SELECT NULL WHERE 0";
  return std::make_pair(std::move(sql), std::move(out));
}

std::string where_of(const std::vector<std::string>& list) {
  std::string w;
  for (std::size_t i = 0; i < list.size(); ++i) w += (i ? " AND " : " WHERE ") + list[i];
  return w;
}

// The conditions of a list, each with its parameters; the text search comes in two forms:
// through the indexes (`conds`, after the `with` clause and its parameters) and over the
// joined names (`joined_conds`).
struct Filter {
  bool search = false;
  std::string with;
  st::Params with_params;
  std::vector<std::string> conds, joined_conds;
  st::Params params, joined_params;

  void add(const std::string& cond, std::initializer_list<st::Value> values) {
    conds.push_back(cond);
    joined_conds.push_back(cond);
    for (const auto& v : values) {
      params.push_back(v);
      joined_params.push_back(v);
    }
  }
  // The search reads the stored punches' PINs from `pins_json` instead of the index.
  void use_pins(const std::string& pins_json) {
    with = SEARCH_WITH_PINS;
    with_params.insert(with_params.begin(), st::Value(pins_json));
  }
  // The parameters of a statement over `with` and `conds`.
  st::Params all_params() const {
    st::Params all = with_params;
    all.insert(all.end(), params.begin(), params.end());
    return all;
  }
};

Filter filter_of(const PunchQuery& q) {
  Filter f;
  f.search = !q.q.empty();
  if (f.search) {
    const std::string pattern = "%" + std::string(base::trim(q.q)) + "%";
    f.with = SEARCH_WITH;
    f.with_params = {pattern, pattern};
    f.conds.emplace_back(SEARCH_COND);
    f.params.emplace_back(pattern);
    f.joined_conds.emplace_back(SEARCH_JOINED_COND);
    for (int i = 0; i < 3; ++i) f.joined_params.emplace_back(pattern);
  } else if (!q.pin.empty()) {
    f.add("a.pin = ?", {std::string(base::trim(q.pin))});
  }
  // Stored times read "YYYY-MM-DD HH:MM:SS", so each day bound also gives a range of the
  // timestamp index; the date() test beside it keeps the meaning exact.
  if (!q.from.empty()) f.add("a.timestamp >= date(?) AND date(a.timestamp) >= date(?)", {q.from, q.from});
  if (!q.to.empty()) f.add("a.timestamp < date(?, '+1 day') AND date(a.timestamp) <= date(?)", {q.to, q.to});
  if (!q.device_serial.empty()) f.add("a.device_serial = ?", {q.device_serial});
  if (!q.punch_type.empty()) f.add("a.punch_type = ?", {q.punch_type});
  if (q.scope) {
    f.conds.emplace_back("a.pin IN (" + placeholders(q.scope->size()) + ")");
    f.joined_conds.emplace_back(f.conds.back());
    for (const auto& p : *q.scope) {
      f.params.emplace_back(p);
      f.joined_params.emplace_back(p);
    }
  }
  return f;
}

// The total of the filter, kept or counted.
long long count_total(st::Connection& conn, const Filter& f, const std::string& db_path, const PunchStamp& stamp,
                      Gone gone) {
  const std::string joined_where = where_of(f.joined_conds);
  const std::string newest = "SELECT COALESCE((SELECT MAX(id) FROM attendance), 0), ";
  const auto count_all = [&] {
    const auto r =
        only_row(conn, f.with + newest + "(SELECT COUNT(*) FROM attendance a" + where_of(f.conds) + ")", f.all_params());
    return TotalCache::Count{r.get<long long>(1), r.get<long long>(0)};
  };
  // The rows above an id, by the key's range alone; the names are read only for them.
  const auto count_since = [&](long long above) {
    st::Params p = f.joined_params;
    p.emplace_back(above);
    const auto r = only_row(conn,
                            newest + "(SELECT COUNT(*) FROM attendance a NOT INDEXED" + (f.search ? JOINS : "") +
                                (joined_where.empty() ? " WHERE " : joined_where + " AND ") + "a.id > ?)",
                            p);
    return TotalCache::Count{r.get<long long>(1), r.get<long long>(0)};
  };
  return total_cache().total(TotalCache::key(db_path, joined_where, f.joined_params), stamp, count_all, count_since,
                             gone);
}

// The page's statement, bound: for a text search through the PINs' own newest punches
// when it lends itself to it, else walking the punches newest first when that is cheaper,
// else the plain query.
st::Statement page_statement(st::Connection& conn, const Filter& f, std::optional<long long> total, long long limit,
                             long long offset) {
  const std::string select = SELECT_COLUMNS;
  if (f.search) {
    if (auto by_pin = page_by_pin(conn, f.with, f.with_params, f.conds, f.params, limit, offset)) {
      auto stmt = conn.prepare(select + " FROM attendance a" + JOINS + " WHERE a.id IN (" + by_pin->first +
                               ") ORDER BY a.timestamp DESC, a.id DESC LIMIT ? OFFSET ?");
      by_pin->second.emplace_back(limit);
      by_pin->second.emplace_back(offset);
      stmt.bind_all(by_pin->second);
      return stmt;
    }
  }
  const std::string tail = JOINS + where_of(f.conds) + " ORDER BY a.timestamp DESC, a.id DESC LIMIT ? OFFSET ?";
  std::string from_punches = " FROM attendance a";
  if (f.search && total) {
    const long long punches = only_row(conn, "SELECT COALESCE(MAX(id), 0) FROM attendance", {}).get<long long>(0);
    if (walk_newest_first(*total, punches, limit, offset)) from_punches += " INDEXED BY idx_attendance_timestamp";
  }
  std::optional<st::Statement> stmt;
  try {
    stmt.emplace(conn.prepare(f.with + select + from_punches + tail));
  } catch (const st::DbError&) {
    // The index named is missing (a file made by other means): the plain query.
    stmt.emplace(conn.prepare(f.with + select + " FROM attendance a" + tail));
  }
  st::Params page_params = f.all_params();
  page_params.emplace_back(limit);
  page_params.emplace_back(offset);
  stmt->bind_all(page_params);
  return std::move(*stmt);
}

}  // namespace

long long list_punches(const PunchQuery& query, const PunchRowSink& row, Gone gone) {
  if (query.scope && query.scope->empty()) return 0;
  Filter f = filter_of(query);
  const std::string db_path = runtime::DB.string();
  // Taken before anything is read, so a change committed meanwhile makes the total
  // counted below stale at once.
  const PunchStamp stamp{st::punch_rewrite_generation(), f.search ? st::name_generation() : 0,
                         st::file_identity(db_path)};
  auto conn = st::connect(db_path);
  st::StopWhen stop(conn, gone);
  if (f.search) {
    if (auto pins = punch_pins().json(conn, db_path)) f.use_pins(*pins);
  }
  // A text search needs its total to choose how to find its page, also when it is not
  // asked for.
  std::optional<long long> total;
  if (query.with_total || f.search) total = count_total(conn, f, db_path, stamp, gone);
  auto stmt = page_statement(conn, f, total, query.limit, query.offset);
  // The graces of the rule in force on each punch's day, read once per day listed.
  std::unordered_map<std::string, Graces> graces_by_day;
  reports::DayGraces day_graces(conn);
  // Rows go out one at a time, as they are read: a negative limit lists every stored punch.
  // Each is written straight into its text, members in the order of its columns.
  std::string text;
  while (stmt.step()) {
    const st::Row r = stmt.row();
    const auto ts = opt_text(r[5]);
    const std::string day = ts ? ts->substr(0, 10) : std::string();
    auto g = graces_by_day.find(day);
    if (g == graces_by_day.end()) g = graces_by_day.emplace(day, read_graces(conn, day, &day_graces)).first;
    auto tag = _punch_tag(ts, opt_text(r[7]), opt_text(r[8]), opt_text(r[9]), g->second.late, g->second.early);
    text.assign(1, '{');
    st::append_json_members(text, r);
    text += ",\"tag\":";
    if (tag) {
      st::append_json_string(text, *tag);
    } else {
      text += "null";
    }
    text.push_back('}');
    row(text);
  }
  return query.with_total ? total.value_or(0) : 0;
}

}  // namespace talvo::app::service::attendance
