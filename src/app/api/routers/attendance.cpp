#include "app/api/routers/attendance.hpp"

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
#include "app/storage/kept.hpp"
#include "app/storage/settings.hpp"
#include "base/text.hpp"
#include "zk/attendance.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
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

st::Connection open_db() { return st::connect(runtime::DB.string()); }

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

// The totals of the punch list, kept between requests: counting a year of punches on
// every page costs far more than the page. A total is served again only while
//  - no commit through this process's connections has touched the punches since it was
//    counted (punch_generation(), read before the count);
//  - the file at the path is the same file (a restore may put another one there);
//  - the newest punch id is the same, which another program's inserts move;
//  - it is younger than MAX_AGE, which bounds how long another program's updates and
//    deletes stay unseen.
// Only counts over the punch table alone are kept: the text search also reads the names of
// employees and terminals.
class TotalCache {
 public:
  using Clock = std::chrono::steady_clock;
  // What a total is checked against, taken before the count is read.
  struct Stamp {
    std::uint64_t generation = 0;
    std::optional<st::FileIdentity> file;
    std::optional<long long> newest;
    bool operator==(const Stamp&) const = default;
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

  std::optional<long long> find(const std::string& key, const Stamp& stamp) {
    std::lock_guard lock(m_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    const auto now = Clock::now();
    if (!(it->second.stamp == stamp) || now - it->second.counted > MAX_AGE) {
      entries_.erase(it);
      return std::nullopt;
    }
    it->second.used = now;
    return it->second.total;
  }

  void put(const std::string& key, const Stamp& stamp, long long total, Clock::time_point counted) {
    std::lock_guard lock(m_);
    if (entries_.size() >= MAX_ENTRIES && !entries_.contains(key)) {
      std::erase_if(entries_, [&](const auto& e) { return e.second.stamp.generation != stamp.generation; });
      if (entries_.size() >= MAX_ENTRIES) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        entries_.erase(oldest);
      }
    }
    entries_.insert_or_assign(key, Entry{stamp, total, counted, counted});
  }

 private:
  static constexpr auto MAX_AGE = std::chrono::seconds(30);
  static constexpr std::size_t MAX_ENTRIES = 256;
  struct Entry {
    Stamp stamp;
    long long total = 0;
    Clock::time_point counted, used;
  };
  std::mutex m_;
  std::unordered_map<std::string, Entry> entries_;
};

TotalCache& total_cache() {
  static auto* cache = new TotalCache;  // outlives the worker threads at exit
  return *cache;
}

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

  std::vector<std::string> conds;
  st::Params params;
  if (!q.empty()) {
    const std::string pattern = "%" + std::string(base::trim(q)) + "%";
    conds.emplace_back("(a.pin LIKE ? OR u.name LIKE ? OR d.name LIKE ?)");
    for (int i = 0; i < 3; ++i) params.emplace_back(pattern);
  } else if (!pin.empty()) {
    conds.emplace_back("a.pin = ?");
    params.emplace_back(std::string(base::trim(pin)));
  }
  // Stored times read "YYYY-MM-DD HH:MM:SS", so each day bound also gives a range of the
  // timestamp index; the date() test beside it keeps the meaning exact.
  if (!from.empty()) {
    conds.emplace_back("a.timestamp >= date(?) AND date(a.timestamp) >= date(?)");
    params.emplace_back(from);
    params.emplace_back(from);
  }
  if (!to.empty()) {
    conds.emplace_back("a.timestamp < date(?, '+1 day') AND date(a.timestamp) <= date(?)");
    params.emplace_back(to);
    params.emplace_back(to);
  }
  if (!device_serial.empty()) {
    conds.emplace_back("a.device_serial = ?");
    params.emplace_back(device_serial);
  }
  if (!punch_type.empty()) {
    conds.emplace_back("a.punch_type = ?");
    params.emplace_back(punch_type);
  }
  if (scope) {
    conds.emplace_back("a.pin IN (" + placeholders(scope->size()) + ")");
    for (const auto& p : *scope) params.emplace_back(p);
  }
  std::string where;
  for (std::size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : " WHERE ") + conds[i];
  const std::string joins =
      " LEFT JOIN user u ON u.pin = a.pin LEFT JOIN device d ON d.serial = a.device_serial";

  const std::string db_path = runtime::DB.string();
  // Taken before anything is read, so a change committed meanwhile makes the total
  // counted below stale at once.
  TotalCache::Stamp stamp;
  const bool keep_total = with_total && q.empty();
  if (keep_total) {
    stamp.generation = st::punch_generation();
    stamp.file = st::file_identity(db_path);
  }
  auto conn = st::connect(db_path);
  long long total = 0;
  if (with_total) {
    // Without a filter SQLite counts the table from its pages alone.
    const std::string sql = q.empty() ? "SELECT COUNT(*) FROM attendance a" + where
                                      : "SELECT COUNT(*) FROM attendance a" + joins + where;
    std::optional<long long> kept;
    std::string key;
    if (keep_total) {
      stamp.newest = conn.query_one("SELECT MAX(id) FROM attendance")->get<std::optional<long long>>(0);
      key = TotalCache::key(db_path, sql, params);
      kept = total_cache().find(key, stamp);
    }
    if (kept) {
      total = *kept;
    } else {
      const auto counted = TotalCache::Clock::now();
      total = conn.query_one(sql, params)->get<long long>(0);
      if (keep_total) total_cache().put(key, stamp, total, counted);
    }
  }
  const auto settings = st::get_settings(conn);
  const long long late_grace = grace(settings, "salary_grace_min");
  const long long early_grace = grace(settings, "salary_early_grace_min");

  st::Params page_params = params;
  page_params.emplace_back(limit);
  page_params.emplace_back(offset);
  auto stmt = conn.prepare(
      "SELECT a.id, a.device_serial, a.pin, u.name AS name, d.name AS device_name, a.timestamp, a.verify_method, "
      "a.punch_type, u.shift_start AS shift_start, u.shift_end AS shift_end FROM attendance a" +
      joins + where + " ORDER BY a.timestamp DESC, a.id DESC LIMIT ? OFFSET ?");
  stmt.bind_all(page_params);
  // Rows go straight into the reply text: a negative limit lists every stored punch.
  std::string body = "{\"rows\":[";
  bool first = true;
  while (stmt.step()) {
    const st::Row row = stmt.row();
    ordered_json item = row.to_json();
    auto tag = _punch_tag(opt_text(row[5]), opt_text(row[7]), opt_text(row[8]), opt_text(row[9]), late_grace,
                          early_grace);
    item["tag"] = tag ? ordered_json(*tag) : ordered_json(nullptr);
    if (!first) body += ',';
    first = false;
    body += item.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  }
  body += "],\"total\":" + std::to_string(total) + "}";
  return Response::text(std::move(body), 200, "application/json");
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
  std::string c_plain, c_joined, c_where;
  st::Params params;
  if (scope) {
    const std::string ph = placeholders(scope->size());
    c_plain = " AND pin IN (" + ph + ")";
    c_joined = " AND a.pin IN (" + ph + ")";
    c_where = " WHERE pin IN (" + ph + ")";
    for (const auto& p : *scope) params.emplace_back(p);
  }
  auto conn = open_db();
  auto counts = conn.query_one(
      "SELECT COUNT(DISTINCT pin) AS punched, COUNT(*) AS punches FROM attendance "
      "WHERE date(timestamp)=date('now', 'localtime')" + c_plain,
      params);
  const long long users = conn.query_one("SELECT COUNT(*) FROM user" + c_where, params)->get<long long>(0);
  const auto settings = st::get_settings(conn);
  const long long late_grace = grace(settings, "salary_grace_min");
  const long long early_grace = grace(settings, "salary_early_grace_min");
  long long late = 0;
  for (const auto& r : conn.query("SELECT a.timestamp, a.punch_type, u.shift_start, u.shift_end FROM attendance a "
                                  "LEFT JOIN user u ON u.pin=a.pin WHERE date(a.timestamp)=date('now', 'localtime')" +
                                      c_joined,
                                  params)) {
    auto tag = _punch_tag(opt_text(r[0]), opt_text(r[1]), opt_text(r[2]), opt_text(r[3]), late_grace, early_grace);
    if (tag && *tag == "late-in") ++late;
  }
  ordered_json devices = ordered_json::array();
  long long offline = 0;
  for (const auto& dev : st::get_devices(conn)) {
    if (dev.value_or<std::string>("status", "") != "online") ++offline;
    devices.push_back(storage::mask_device(dev));
  }
  return Response::json(ordered_json{{"punched", counts->get<long long>("punched")},
                                     {"punches", counts->get<long long>("punches")},
                                     {"users", users},
                                     {"late", late},
                                     {"devices", std::move(devices)},
                                     {"offline", offline}});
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
