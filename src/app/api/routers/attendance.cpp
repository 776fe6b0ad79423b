#include "app/api/routers/attendance.hpp"

#include "app/api/reply.hpp"
#include "app/api/access.hpp"
#include "app/api/body_fields.hpp"
#include "app/runtime/paths.hpp"
#include "app/runtime/logs.hpp"
#include "app/service/terminals/pull.hpp"
#include "base/json_text.hpp"
#include "app/service/collection/punch_store.hpp"
#include "app/service/terminals/driver.hpp"
#include "app/service/terminals/backup_archive.hpp"
#include "app/storage/credentials.hpp"
#include "app/storage/db.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/interrupt.hpp"
#include "app/storage/kept.hpp"
#include "app/storage/settings.hpp"
#include "base/text.hpp"
#include "web/client_gone.hpp"
#include "zk/attendance.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace talvo::app::api::routers::attendance {

namespace st = talvo::app::storage;
using web::HttpError;
using web::ordered_json;
using web::Request;
using web::Response;

namespace {

constexpr long long DEFAULT_GRACE = 15;

// Python-style slice [from, to) of a text: the characters that exist, possibly none.
std::string slice(std::string_view s, std::size_t from, std::size_t to) {
  if (from >= s.size()) return {};
  return std::string(s.substr(from, std::min(to, s.size()) - from));
}

std::optional<long long> minutes(const std::string& hours, const std::string& mins) {
  auto h = base::parse_whole_number(hours);
  auto m = base::parse_whole_number(mins);
  if (!h || !m) return std::nullopt;
  return *h * 60 + *m;
}

// HH:MM as minutes of the day; none for null or a piece that is not a whole number.
std::optional<long long> hm(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return minutes(slice(*v, 0, 2), slice(*v, 3, 5));
}

std::string text_param(const Request& req, const char* name) { return req.query_param(name).value_or(""); }

// A grace setting: 15 when the key is absent or its value is not a whole number.
long long grace(const st::Settings& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end()) return DEFAULT_GRACE;
  auto n = base::parse_whole_number(it->second);
  if (!n) {
    runtime::log("api.attendance")->warn("setting {} is not a whole number; using {}", key, DEFAULT_GRACE);
    return DEFAULT_GRACE;
  }
  return *n;
}

std::optional<std::string> opt_text(const st::Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.as_text();
}

std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// Keeps a map of kept results bounded: once it holds `max` entries, the least recently used
// of those `may_go` lets go are dropped until half remain; `keep` always stays.
template <class Map, class MayGo>
void trim_least_used(Map& entries, std::size_t max, const std::string& keep, MayGo&& may_go) {
  if (entries.size() < max) return;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> idle;
  for (const auto& [k, e] : entries)
    if (may_go(e) && k != keep) idle.emplace_back(e.used, k);
  std::sort(idle.begin(), idle.end());
  for (std::size_t i = 0; i < idle.size() && entries.size() >= max / 2; ++i) entries.erase(idle[i].second);
}

// What a kept result read from the punches is checked against, taken before it is read:
// punches changed otherwise than by adding rows, employee or terminal rows changed (where
// the result reads them), and the file at the path.
struct PunchStamp {
  std::uint64_t rewrites = 0;
  std::uint64_t names = 0;
  std::optional<st::FileIdentity> file;
  bool operator==(const PunchStamp&) const = default;
};

// The totals of the punch list, kept between requests: counting a year of punches on
// every page costs far more than the page.
//  - One count per filter at a time: a request that finds the total of its filter being
//    counted waits for that count instead of counting too.
//  - Added punches do not throw a total away. Punch ids only grow, so a total counted up to
//    the newest id then is brought up to date by counting the rows above that id alone.
//  - A total is counted afresh when the punches were changed in another way than by adding
//    rows (punch_rewrite_generation(), read before the count), when a text search's names
//    changed (name_generation()), when the file at the path is another file (a restore),
//    when the newest id went down (another program deleted the newest punches), and at the
//    latest after MAX_AGE, which bounds how long another program's updates and deletes stay
//    unseen.
class TotalCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Stamp = PunchStamp;
  // A total and the newest punch id it covers.
  struct Count {
    long long total = 0;
    long long newest = 0;
  };

  static std::string key(const std::string& db_path, const std::string& sql, const st::Params& params) {
    std::string k = db_path;
    k += '\0';
    k += sql;
    for (const auto& p : params) {
      k += '\0';
      k += static_cast<char>('0' + static_cast<int>(p.type()));
      if (!p.is_null()) k += p.as_text();
    }
    return k;
  }

  // The total of `key`: kept, brought up to date by `count_since(newest)`, or counted by
  // `count_all()`; each returns the count and the newest punch id it saw, read in one
  // statement. `gone` says when the request no longer needs it (waiting ends).
  template <class All, class Since>
  long long total(const std::string& key, const Stamp& stamp, All&& count_all, Since&& count_since,
                  bool (*gone)() noexcept) {
    std::unique_lock lock(m_);
    for (;;) {
      Entry& e = entries_[key];
      if (e.value && e.stamp == stamp && Clock::now() - e.counted <= MAX_AGE) {
        const Count kept = *e.value;
        lock.unlock();
        const Count added = count_since(kept.newest);
        if (added.newest >= kept.newest) {
          const Count now{kept.total + added.total, added.newest};
          lock.lock();
          Entry& again = entries_[key];
          if (again.value && again.stamp == stamp && again.value->newest < now.newest) again.value = now;
          return now.total;
        }
        lock.lock();  // the newest punches went: count afresh
        Entry& again = entries_[key];
        if (again.value && again.value->newest == kept.newest) again.value.reset();
        continue;
      }
      if (e.counting) {
        cv_.wait_for(lock, std::chrono::milliseconds(50));
        if (gone()) st::throw_stopped();
        continue;
      }
      e.counting = true;
      lock.unlock();
      const auto counted = Clock::now();
      Count c;
      try {
        c = count_all();
      } catch (...) {
        lock.lock();
        entries_[key].counting = false;
        cv_.notify_all();
        throw;
      }
      lock.lock();
      trim(key);
      Entry& done = entries_[key];
      done.counting = false;
      done.value = c;
      done.stamp = stamp;
      done.counted = counted;
      done.used = Clock::now();
      cv_.notify_all();
      return c.total;
    }
  }

 private:
  static constexpr auto MAX_AGE = std::chrono::seconds(30);
  static constexpr std::size_t MAX_ENTRIES = 256;
  struct Entry {
    std::optional<Count> value;
    Stamp stamp;
    bool counting = false;
    Clock::time_point counted, used;
  };

  void trim(const std::string& keep) {
    trim_least_used(entries_, MAX_ENTRIES, keep, [](const Entry& e) { return !e.counting; });
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Entry> entries_;
};

TotalCache& total_cache() {
  static auto* cache = new TotalCache;  // outlives the worker threads at exit
  return *cache;
}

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

// The distinct PINs of the stored punches, kept between requests as a JSON list: finding
// them in the index takes a step per PIN, each on a page of its own, which costs far more
// than the search itself once those pages have left the connection's cache. Punches added
// since bring their PINs in (by the key's range alone); anything else done to the punches,
// another file at the path, fewer punches than before, or MAX_AGE passed, and they are
// read again. None when a PIN is no valid text (the search then reads them itself).
class PunchPins {
 public:
  std::optional<std::string> json(st::Connection& conn, const std::string& db_path) {
    const std::uint64_t rewrites = st::punch_rewrite_generation();
    const auto file = st::file_identity(db_path);
    std::lock_guard lock(m_);
    const auto newest = [&] { return only_newest(conn); };
    const auto now = std::chrono::steady_clock::now();
    if (!(read_ && rewrites_ == rewrites && file_ == file && now - read_at_ <= MAX_AGE)) {
      pins_.clear();
      valid_ = true;
      newest_ = newest();
      for (const auto& r : conn.query(
               "WITH RECURSIVE punch_pin(pin) AS (SELECT (SELECT MIN(pin) FROM attendance) UNION ALL "
               "SELECT (SELECT MIN(pin) FROM attendance WHERE pin > punch_pin.pin) FROM punch_pin "
               "WHERE punch_pin.pin IS NOT NULL) SELECT pin FROM punch_pin WHERE pin IS NOT NULL"))
        add(r[0]);
      rewrites_ = rewrites;
      file_ = file;
      read_at_ = now;
      read_ = true;
      text_.reset();
    } else {
      const long long top = newest();
      if (top < newest_) {
        read_ = false;
        return std::nullopt;  // read again next time; this search reads them itself
      }
      if (top > newest_) {
        const std::size_t before = pins_.size();
        const bool valid = valid_;
        for (const auto& r : conn.query("SELECT DISTINCT pin FROM attendance NOT INDEXED WHERE id > ? AND pin IS NOT NULL", {newest_}))
          add(r[0]);
        if (pins_.size() != before || valid != valid_) text_.reset();
        newest_ = top;
      }
    }
    if (!valid_) return std::nullopt;
    if (!text_) {
      try {
        text_ = nlohmann::json(std::vector<std::string>(pins_.begin(), pins_.end())).dump();
      } catch (const nlohmann::json::exception&) {
        valid_ = false;
        return std::nullopt;
      }
    }
    return text_;
  }

 private:
  static constexpr auto MAX_AGE = std::chrono::seconds(30);
  static long long only_newest(st::Connection& conn) {
    return conn.query_one("SELECT COALESCE(MAX(id), 0) FROM attendance")->get<long long>(0);
  }
  void add(const st::Value& v) {
    if (v.type() != st::Value::Type::Text) {
      valid_ = false;
      return;
    }
    pins_.insert(v.as_text());
  }

  std::mutex m_;
  bool read_ = false;
  bool valid_ = true;
  std::uint64_t rewrites_ = 0;
  std::optional<st::FileIdentity> file_;
  std::chrono::steady_clock::time_point read_at_;
  long long newest_ = 0;
  std::set<std::string> pins_;
  std::optional<std::string> text_;
};

PunchPins& punch_pins() {
  static auto* pins = new PunchPins;  // outlives the worker threads at exit
  return *pins;
}

const char* const SEARCH_COND =
    "(a.pin IN q_pin OR a.device_serial IN (SELECT serial FROM device WHERE name LIKE ?))";
// The same condition over the joined names, for a few rows at a time.
const char* const SEARCH_JOINED_COND = "(a.pin LIKE ? OR u.name LIKE ? OR d.name LIKE ?)";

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

st::Row only_row(st::Connection& conn, const std::string& sql, const st::Params& params) {
  auto row = conn.query_one(sql, params);
  if (!row) throw st::DbError("a count gave no row");
  return *row;
}

// Today's counts for the dashboard, kept between requests: every request read and tagged
// each of today's punches again, and a busy day's punches make that the slowest of the
// routes polled most. Kept per day, scope and grace minutes, with the newest punch id they
// cover; the punches added since are read by the key's range alone and added in. Counted
// afresh when punches were changed otherwise than by adding (punch_rewrite_generation()),
// when an employee or terminal row changed (their shift times decide "late"), when the file
// at the path is another file, when the newest id went down, and at the latest after
// MAX_AGE, which bounds how long another program's changes stay unseen. One request at a
// time brings a day's counts up to date; the others wait for it.
class TodayCounts {
 public:
  struct Counts {
    long long punched = 0;
    long long punches = 0;
    long long late = 0;
  };
  using Stamp = PunchStamp;

  // `cond` and `cond_params`: the scope's condition on `a.pin` (empty for everyone), part of
  // `key`. `stamp` is taken before anything is read.
  Counts counts(st::Connection& conn, const std::string& key, const Stamp& stamp, const std::string& today,
                const std::string& cond, const st::Params& cond_params, long long late_grace, long long early_grace,
                bool (*gone)() noexcept) {
    std::unique_lock lock(m_);
    for (;;) {
      Entry& e = entries_[key];
      if (e.busy) {
        cv_.wait_for(lock, std::chrono::milliseconds(50));
        if (gone()) st::throw_stopped();
        continue;
      }
      // While busy, the entry is this request's alone (other requests only wait, and
      // trim() leaves it be); a reference into the map stays valid while others are added.
      e.busy = true;
      e.used = Clock::now();
      const bool fresh = !(e.kept && e.stamp == stamp && Clock::now() - e.counted <= MAX_AGE);
      lock.unlock();
      Counts out;
      try {
        const long long newest = only_row(conn, "SELECT COALESCE(MAX(id), 0) FROM attendance", {}).get<long long>(0);
        const bool again = fresh || newest < e.newest;
        if (again) {
          e.kept = false;
          e.newest = e.punches = e.late = 0;
          e.pins.clear();
          e.counted = Clock::now();
        }
        if (again || newest > e.newest) {
          e.kept = false;  // until the update is whole
          // A first count reads the day through the index on the day of each punch; an
          // update reads only the rows above the newest id already counted.
          std::string sql =
              "SELECT a.pin, a.timestamp, a.punch_type, u.shift_start, u.shift_end FROM attendance a" +
              std::string(again ? "" : " NOT INDEXED") +
              " LEFT JOIN user u ON u.pin = a.pin WHERE date(a.timestamp) = ? AND a.id > ? AND a.id <= ?" + cond;
          st::Params params{today, e.newest, newest};
          params.insert(params.end(), cond_params.begin(), cond_params.end());
          auto rows = conn.prepare(sql);
          rows.bind_all(params);
          while (rows.step()) {
            const st::Row r = rows.row();
            ++e.punches;
            if (!r[0].is_null()) e.pins.insert(r[0].as_text());
            auto tag = _punch_tag(opt_text(r[1]), opt_text(r[2]), opt_text(r[3]), opt_text(r[4]), late_grace,
                                  early_grace);
            if (tag && *tag == "late-in") ++e.late;
          }
          e.newest = newest;
          if (again) e.stamp = stamp;
          e.kept = true;
        }
        out = Counts{static_cast<long long>(e.pins.size()), e.punches, e.late};
      } catch (...) {
        lock.lock();
        e.kept = false;
        e.busy = false;
        cv_.notify_all();
        throw;
      }
      lock.lock();
      e.busy = false;
      trim(key);
      cv_.notify_all();
      return out;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto MAX_AGE = std::chrono::seconds(5);
  static constexpr std::size_t MAX_ENTRIES = 64;
  struct Entry {
    bool kept = false;
    bool busy = false;
    Stamp stamp;
    long long newest = 0;
    long long punches = 0;
    long long late = 0;
    std::set<std::string> pins;
    Clock::time_point counted, used;
  };

  void trim(const std::string& keep) {
    trim_least_used(entries_, MAX_ENTRIES, keep, [](const Entry& e) { return !e.busy; });
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Entry> entries_;
};

TodayCounts& today_counts() {
  static auto* counts = new TodayCounts;  // outlives the worker threads at exit
  return *counts;
}

// Answers an abandoned request: nobody reads it, the request's audit record shows it.
Response client_went_away() { return Response::text("Client Closed Request", 499); }

Response attendance_list(Request& req) {
  const auto limit = _int_param(req, "limit").value_or(50);
  const auto offset = _int_param(req, "offset").value_or(0);
  const bool with_total = _bool_param(req, "with_total").value_or(true);
  const std::string q = text_param(req, "q");
  const std::string pin = text_param(req, "pin");
  std::string from = text_param(req, "from_d");
  if (from.empty()) from = text_param(req, "date_from");
  std::string to = text_param(req, "to_d");
  if (to.empty()) to = text_param(req, "date_to");
  const std::string device_serial = text_param(req, "device_serial");
  const std::string punch_type = text_param(req, "punch_type");

  const auto scope = scoped_pins(req);
  if (scope && scope->empty()) return Response::json(ordered_json{{"rows", ordered_json::array()}, {"total", 0}});

  // The conditions, each with its parameters; the text search comes in two forms: through
  // the indexes (`conds`) and over the joined names (`joined_conds`).
  std::vector<std::string> conds, joined_conds;
  st::Params params, joined_params, with_params;
  std::string with;
  const auto add = [&](const std::string& cond, std::initializer_list<st::Value> values) {
    conds.push_back(cond);
    joined_conds.push_back(cond);
    for (const auto& v : values) {
      params.push_back(v);
      joined_params.push_back(v);
    }
  };
  const bool search = !q.empty();
  if (search) {
    const std::string pattern = "%" + std::string(base::trim(q)) + "%";
    with = SEARCH_WITH;
    with_params = {pattern, pattern};
    conds.emplace_back(SEARCH_COND);
    params.emplace_back(pattern);
    joined_conds.emplace_back(SEARCH_JOINED_COND);
    for (int i = 0; i < 3; ++i) joined_params.emplace_back(pattern);
  } else if (!pin.empty()) {
    add("a.pin = ?", {std::string(base::trim(pin))});
  }
  // Stored times read "YYYY-MM-DD HH:MM:SS", so each day bound also gives a range of the
  // timestamp index; the date() test beside it keeps the meaning exact.
  if (!from.empty()) add("a.timestamp >= date(?) AND date(a.timestamp) >= date(?)", {from, from});
  if (!to.empty()) add("a.timestamp < date(?, '+1 day') AND date(a.timestamp) <= date(?)", {to, to});
  if (!device_serial.empty()) add("a.device_serial = ?", {device_serial});
  if (!punch_type.empty()) add("a.punch_type = ?", {punch_type});
  if (scope) {
    conds.emplace_back("a.pin IN (" + placeholders(scope->size()) + ")");
    joined_conds.emplace_back(conds.back());
    for (const auto& p : *scope) {
      params.emplace_back(p);
      joined_params.emplace_back(p);
    }
  }
  const auto where_of = [](const std::vector<std::string>& list) {
    std::string w;
    for (std::size_t i = 0; i < list.size(); ++i) w += (i ? " AND " : " WHERE ") + list[i];
    return w;
  };
  const std::string where = where_of(conds);
  const std::string joins =
      " LEFT JOIN user u ON u.pin = a.pin LEFT JOIN device d ON d.serial = a.device_serial";
  st::Params all_params = with_params;
  all_params.insert(all_params.end(), params.begin(), params.end());

  const std::string db_path = runtime::DB.string();
  // Taken before anything is read, so a change committed meanwhile makes the total
  // counted below stale at once.
  TotalCache::Stamp stamp{st::punch_rewrite_generation(), search ? st::name_generation() : 0,
                          st::file_identity(db_path)};
  auto conn = st::connect(db_path);
  st::StopWhen stop(conn, web::client_gone);
  try {
    if (search) {
      if (auto pins = punch_pins().json(conn, db_path)) {
        with = SEARCH_WITH_PINS;
        with_params.insert(with_params.begin(), st::Value(*pins));
        all_params.insert(all_params.begin(), st::Value(*pins));
      }
    }
    // A text search needs its total to choose how to find its page, also when it is not
    // asked for.
    std::optional<long long> total;
    if (with_total || search) {
      const std::string joined_where = where_of(joined_conds);
      const std::string newest = "SELECT COALESCE((SELECT MAX(id) FROM attendance), 0), ";
      const auto count_all = [&] {
        const auto r = only_row(conn, with + newest + "(SELECT COUNT(*) FROM attendance a" + where + ")", all_params);
        return TotalCache::Count{r.get<long long>(1), r.get<long long>(0)};
      };
      // The rows above an id, by the key's range alone; the names are read only for them.
      const auto count_since = [&](long long above) {
        st::Params p = joined_params;
        p.emplace_back(above);
        const auto r = only_row(conn,
                                newest + "(SELECT COUNT(*) FROM attendance a NOT INDEXED" + (search ? joins : "") +
                                    (joined_where.empty() ? " WHERE " : joined_where + " AND ") + "a.id > ?)",
                                p);
        return TotalCache::Count{r.get<long long>(1), r.get<long long>(0)};
      };
      total = total_cache().total(TotalCache::key(db_path, joined_where, joined_params), stamp, count_all,
                                  count_since, web::client_gone);
    }
    const auto settings = st::get_settings(conn);
    const long long late_grace = grace(settings, "salary_grace_min");
    const long long early_grace = grace(settings, "salary_early_grace_min");

    st::Params page_params = all_params;
    page_params.emplace_back(limit);
    page_params.emplace_back(offset);
    const std::string select =
        "SELECT a.id, a.device_serial, a.pin, u.name AS name, d.name AS device_name, a.timestamp, a.verify_method, "
        "a.punch_type, u.shift_start AS shift_start, u.shift_end AS shift_end";
    const std::string tail = joins + where + " ORDER BY a.timestamp DESC, a.id DESC LIMIT ? OFFSET ?";
    std::optional<st::Statement> stmt;
    if (search) {
      auto by_pin = page_by_pin(conn, with, with_params, conds, params, limit, offset);
      if (by_pin) {
        stmt.emplace(conn.prepare(select + " FROM attendance a" + joins + " WHERE a.id IN (" + by_pin->first +
                                  ") ORDER BY a.timestamp DESC, a.id DESC LIMIT ? OFFSET ?"));
        by_pin->second.emplace_back(limit);
        by_pin->second.emplace_back(offset);
        page_params = std::move(by_pin->second);
      }
    }
    if (!stmt) {
      std::string from_punches = " FROM attendance a";
      if (search && total) {
        const long long punches = only_row(conn, "SELECT COALESCE(MAX(id), 0) FROM attendance", {}).get<long long>(0);
        if (walk_newest_first(*total, punches, limit, offset)) from_punches += " INDEXED BY idx_attendance_timestamp";
      }
      try {
        stmt.emplace(conn.prepare(with + select + from_punches + tail));
      } catch (const st::DbError&) {
        // The index named is missing (a file made by other means): the plain query.
        stmt.emplace(conn.prepare(with + select + " FROM attendance a" + tail));
      }
    }
    stmt->bind_all(page_params);
    // Rows go straight into the reply text: a negative limit lists every stored punch.
    std::string body = "{\"rows\":[";
    bool first = true;
    while (stmt->step()) {
      const st::Row row = stmt->row();
      ordered_json item = row.to_json();
      auto tag = _punch_tag(opt_text(row[5]), opt_text(row[7]), opt_text(row[8]), opt_text(row[9]), late_grace,
                            early_grace);
      item["tag"] = tag ? ordered_json(*tag) : ordered_json(nullptr);
      if (!first) body += ',';
      first = false;
      body += item.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    }
    body += "],\"total\":" + std::to_string(with_total ? total.value_or(0) : 0) + "}";
    return Response::text(std::move(body), 200, "application/json");
  } catch (const st::DbError& e) {
    if (st::stopped(e) && web::client_gone()) return client_went_away();
    throw;
  }
}

Response stats_today(Request& req) {
  const auto scope = scoped_pins(req);
  if (scope && scope->empty()) {
    return Response::json(ordered_json{{"punched", 0},
                                       {"punches", 0},
                                       {"users", 0},
                                       {"late", 0},
                                       {"devices", ordered_json::array()},
                                       {"offline", 0}});
  }
  std::string c_joined, c_where;
  st::Params scope_params;
  if (scope) {
    const std::string ph = placeholders(scope->size());
    c_joined = " AND a.pin IN (" + ph + ")";
    c_where = " WHERE pin IN (" + ph + ")";
    for (const auto& p : *scope) scope_params.emplace_back(p);
  }
  const std::string db_path = runtime::DB.string();
  const TodayCounts::Stamp stamp{st::punch_rewrite_generation(), st::name_generation(), st::file_identity(db_path)};
  auto conn = st::connect(db_path);
  st::StopWhen stop(conn, web::client_gone);
  try {
    const std::string today = only_row(conn, "SELECT date('now', 'localtime')", {}).get<std::string>(0);
    const long long users = only_row(conn, "SELECT COUNT(*) FROM user" + c_where, scope_params).get<long long>(0);
    const auto settings = st::get_settings(conn);
    const long long late_grace = grace(settings, "salary_grace_min");
    const long long early_grace = grace(settings, "salary_early_grace_min");
    std::string key = db_path + '\0' + today + '\0' + std::to_string(late_grace) + '\0' + std::to_string(early_grace);
    for (const auto& p : scope_params) key += '\0' + p.as_text();
    const auto counts = today_counts().counts(conn, key, stamp, today, c_joined, scope_params, late_grace,
                                              early_grace, web::client_gone);
    ordered_json devices = ordered_json::array();
    long long offline = 0;
    for (const auto& dev : st::get_devices(conn)) {
      if (dev.value_or<std::string>("status", "") != "online") ++offline;
      devices.push_back(storage::mask_device(dev));
    }
    return Response::json(ordered_json{{"punched", counts.punched},
                                       {"punches", counts.punches},
                                       {"users", users},
                                       {"late", counts.late},
                                       {"devices", std::move(devices)},
                                       {"offline", offline}});
  } catch (const st::DbError& e) {
    if (st::stopped(e) && web::client_gone()) return client_went_away();
    throw;
  }
}

Response events(Request& req) {
  const auto limit = _int_param(req, "limit").value_or(50);
  const auto offset = _int_param(req, "offset").value_or(0);
  const auto status = _int_param(req, "status").value_or(0);
  std::string method = text_param(req, "method");
  const std::string page = text_param(req, "page");
  const std::string q = text_param(req, "q");
  const std::string from = text_param(req, "from_d");
  const std::string to = text_param(req, "to_d");

  // A journal entry whose payload is no JSON (an empty one) matches no payload filter
  // instead of failing the whole query.
  const auto field = [](const char* path) {
    return std::string("json_extract(CASE WHEN json_valid(payload) THEN payload END, '") + path + "')";
  };
  std::vector<std::string> conds{"1=1"};
  st::Params params;
  if (!method.empty()) {
    conds.emplace_back(field("$.how") + " = ?");
    params.emplace_back(base::upper(method));
  }
  if (status != 0) {
    conds.emplace_back(field("$.status") + " = ?");
    params.emplace_back(status);
  }
  if (!page.empty()) {
    conds.emplace_back(field("$.where") + " = ?");
    params.emplace_back(page);
  }
  if (!q.empty()) {
    conds.emplace_back("(" + field("$.what") + " LIKE ? OR " + field("$.who") + " LIKE ?)");
    params.emplace_back("%" + q + "%");
    params.emplace_back("%" + q + "%");
  }
  if (!from.empty()) {
    conds.emplace_back("ts >= ?");
    params.emplace_back(from);
  }
  if (!to.empty()) {
    conds.emplace_back("ts <= ?");
    params.emplace_back(to + " 23:59:59");
  }
  std::string where;
  for (std::size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : "") + conds[i];

  auto conn = open_db();
  st::StopWhen stop(conn, web::client_gone);
  try {
    const long long total = conn.query_one("SELECT count(*) FROM event WHERE " + where, params)->get<long long>(0);
    st::Params page_params = params;
    page_params.emplace_back(limit);
    page_params.emplace_back(offset);
    ordered_json rows = ordered_json::array();
    for (const auto& r : conn.query("SELECT * FROM event WHERE " + where + " ORDER BY id DESC LIMIT ? OFFSET ?",
                                    page_params)) {
      ordered_json item = r.to_json();
      const auto payload = opt_text(r["payload"]);
      // An unreadable payload fails the request (the parser throws).
      item["payload"] = payload && !payload->empty() ? ordered_json::parse(*payload) : ordered_json::object();
      rows.push_back(std::move(item));
    }
    return Response::json(ordered_json{{"rows", std::move(rows)}, {"total", total}});
  } catch (const st::DbError& e) {
    if (st::stopped(e) && web::client_gone()) return client_went_away();
    throw;
  }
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

std::optional<std::string> _punch_tag(const std::optional<std::string>& ts, const std::optional<std::string>& punch_type,
                                      const std::optional<std::string>& shift_start,
                                      const std::optional<std::string>& shift_end, long long grace_min,
                                      long long early_grace_min) {
  if (!ts || ts->empty() || ts->find(':') == std::string::npos) return std::nullopt;
  const auto at = minutes(slice(*ts, 11, 13), slice(*ts, 14, 16));
  if (!at) return std::nullopt;
  if (punch_type && *punch_type == "1") {
    const auto end = hm(shift_end);
    if (!end) return std::nullopt;
    if (*at > *end) return "late-out";
    if (*at < *end - early_grace_min) return "during-shift-out";
    return "early-out";
  }
  const auto start = hm(shift_start);
  if (!start) return std::nullopt;
  if (*at < *start) return "early-in";
  if (*at > *start + grace_min) return "late-in";
  return std::nullopt;
}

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
