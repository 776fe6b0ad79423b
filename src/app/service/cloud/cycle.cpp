/*
 * Runs one push cycle from the settings to the stored cursors. A cycle checks the address, the
 * pause and the back-off, probes the receiver, then sends each site's employees, terminals and one
 * batch of punches in that order. The per-site cursor is the highest punch row id already
 * accepted; it moves on only after the receiver took the batch, so a failed batch is sent again.
 * The probe comes before the cursors are read, because it may move them back. Pause and back-off
 * live in the settings table, which is read afresh after a failed push to decide whether the
 * remaining sites are still tried.
 */
#include "app/service/cloud/cycle.hpp"

#include "app/runtime/paths.hpp"
#include "app/service/cloud/guard.hpp"
#include "app/service/cloud/token.hpp"
#include "app/storage/schema.hpp"
#include "app/storage/settings.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace talvo::app::service::cloud {

namespace {

using namespace std::chrono;
using storage::Connection;
using storage::Row;

// An ISO 8601 date or date-time ("YYYY-MM-DD", then "T" or " " and "HH:MM[:SS[.ffffff]]", then
// "Z" or an offset "+HH[:MM]"), as a UTC instant; a value without an offset is taken as UTC.
std::optional<sys_time<microseconds>> parse_iso(std::string_view s) {
  // Reads exactly `n` decimal digits at `pos`, or nothing when the text is too short or holds
  // another character. Signs and blanks are therefore refused, which the standard number parsers
  // would let through.
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // The third field ends at index 10, so once all three are read the separators at 4 and 7 can be
  // looked at without running past the end.
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2);
  if (!y || !mo || !d || s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Refuses days the calendar lacks, such as 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  sys_time<microseconds> t = sys_days{ymd};
  std::size_t pos = 10;
  if (pos == s.size()) return t;
  if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
  ++pos;
  auto hh = digits(pos, 2);
  // The length test comes before the look at the colon and makes sure that "HH:MM" is there in
  // full.
  if (!hh || *hh > 23 || s.size() < pos + 5 || s[pos + 2] != ':') return std::nullopt;
  auto mm = digits(pos + 3, 2);
  if (!mm || *mm > 59) return std::nullopt;
  t += hours{*hh} + minutes{*mm};
  pos += 5;
  if (pos < s.size() && s[pos] == ':') {
    auto ss = digits(pos + 1, 2);
    if (!ss || *ss > 59) return std::nullopt;
    t += seconds{*ss};
    pos += 3;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      std::size_t n = 0;
      long long frac = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits after the sixth are read but dropped, so the value is cut and not rounded.
        if (n < 6) frac = frac * 10 + (s[pos] - '0');
        ++n;
        ++pos;
      }
      if (n == 0) return std::nullopt;
      // Fills short fractions up to microseconds: ".25" gives 25 with n = 2, and four more factors
      // of ten make it 250000.
      for (std::size_t i = n; i < 6; ++i) frac *= 10;
      t += microseconds{frac};
    }
  }
  if (pos == s.size()) return t;
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) return t;
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  const int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  auto oh = digits(pos, 2);
  if (!oh || *oh > 23) return std::nullopt;
  pos += 2;
  int om = 0;
  if (pos < s.size()) {
    // The colon is optional, so "+05:30" and "+0530" read alike, and "+05" alone means no minutes.
    if (s[pos] == ':') ++pos;
    auto m = digits(pos, 2);
    if (!m || *m > 59) return std::nullopt;
    om = *m;
    pos += 2;
  }
  if (pos != s.size()) return std::nullopt;
  // Local time is ahead of UTC by a positive offset, so the offset is taken away: 14:30+02:00
  // gives 12:30 UTC, and 14:30-02:00 gives 16:30.
  return t - sign * (hours{*oh} + minutes{om});
}

// Rounds down to the whole second, also for instants before 1970, so the text never names a later
// moment than `t`.
std::string utc_seconds_text(sys_time<microseconds> t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", floor<seconds>(t));
}

// Now as ISO 8601 UTC with microseconds and "+00:00" (the fraction left out when zero).
std::string now_iso() {
  const auto t = floor<microseconds>(system_clock::now());
  const auto secs = floor<seconds>(t);
  const auto micros = (t - secs).count();
  std::string s = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  if (micros) s += fmt::format(".{:06d}", micros);
  return s + "+00:00";
}

// Null and empty text both give the fallback, unlike `int_or`, where only null does and a stored 0
// stays 0.
std::string text_or(const Row& r, const char* col, const std::string& fallback) {
  const auto& v = r[col];
  if (v.is_null()) return fallback;
  std::string s = v.as_text();
  return s.empty() ? fallback : s;
}
std::int64_t int_or(const Row& r, const char* col, std::int64_t fallback) {
  const auto& v = r[col];
  return v.is_null() ? fallback : v.as_int();
}

// Builds one employee as the receiver gets it, with null columns replaced so that every field has
// a value. `exempt_late` is brought to 0 or 1, so a stored 5 goes out as 1, while
// `eligible_overtime` goes out as stored and counts as 1 when null.
ordered_json employee_entry(const Row& u) {
  ordered_json e;
  e["pin"] = u["pin"].is_null() ? std::string() : u["pin"].as_text();
  e["name"] = text_or(u, "name", "");
  e["card_no"] = text_or(u, "card_no", "");
  e["privilege"] = int_or(u, "privilege", 0);
  e["dept_id"] = int_or(u, "dept_id", 0);
  e["dept_name"] = text_or(u, "dept_name", "");
  e["shift_id"] = int_or(u, "shift_id", 0);
  e["shift_start"] = text_or(u, "shift_start", "00:00");
  e["shift_end"] = text_or(u, "shift_end", "00:00");
  e["exempt_late"] = int_or(u, "exempt_late", 0) != 0 ? 1 : 0;
  e["eligible_overtime"] = int_or(u, "eligible_overtime", 1);
  return e;
}

// Brings the stored time to whole UTC seconds with "Z"; a text that does not read as a date is
// sent unchanged rather than lost.
std::string last_seen_text(const Row& d) {
  const std::string stored = text_or(d, "last_seen", "");
  if (stored.empty()) return stored;
  auto t = parse_iso(stored);
  return t ? utc_seconds_text(*t) : stored;
}

ordered_json terminal_entry(const Row& d) {
  ordered_json e;
  e["serial"] = text_or(d, "serial", "");
  e["name"] = text_or(d, "name", "");
  e["model"] = text_or(d, "model", "");
  e["firmware"] = text_or(d, "firmware", "");
  e["platform"] = text_or(d, "platform", "");
  e["mac"] = text_or(d, "mac", "");
  e["last_seen"] = last_seen_text(d);
  e["status"] = text_or(d, "status", "unknown");
  return e;
}

// Asks the database and not the settings copied at the start of the cycle, since that copy cannot
// show a state stored while the cycle was running. True means that trying further sites makes no
// sense now.
bool fatal(Connection& conn) {
  const std::string state = get_setting(conn, "cloud_connector_state", "active");
  return state == "paused_auth" || state == "paused_protocol" || state == "backoff";
}

ordered_json ended_early(const std::string& error) {
  return ordered_json{{"ok", false}, {"pushed", 0}, {"sites", ordered_json::array()}, {"error", error}};
}

// The receiver's health probe; a 200 may ask for a rewind. True when the cycle must end
// (the receiver refused our protocol version).
bool probe(Connection& conn, const Opener& opener, const std::string& base, const std::string& token,
           const Options& options) {
  HttpResponse res;
  try {
    res = opener.request("GET", base + "/health", request_headers(token, false), nullptr, options.push_timeout);
  } catch (const NetworkError&) {
    return false;  // the pushes meet the same failure and handle it
  }
  // Only a 200 can carry a replay point. Other answers except 426 are passed over here, and the
  // cycle goes on to its pushes.
  if (res.status == 200) {
    const auto data = parse_reply(res);
    if (data.is_object()) {
      auto it = data.find("replay_from");
      if (it != data.end() && it->is_string() && !it->get<std::string>().empty()) {
        try {
          // A rewind that fails is undone and the cycle goes on with the cursors as they were; a
          // bad replay point must not stop the pushes.
          do_rewind(conn, it->get<std::string>());
        } catch (const std::exception&) {
          conn.rollback();
        }
      }
    }
  } else if (res.status == 426) {
    cloud::set_setting(conn, "cloud_connector_state", "paused_protocol");
    cloud::set_setting(conn, "cloud_connector_error", "protocol mismatch");
    return true;
  }
  return false;
}

constexpr const char* kUsersSql =
    "SELECT u.pin, u.name, u.card_no, u.privilege, u.dept_id, d.name AS dept_name, u.shift_id, u.shift_start, "
    "u.shift_end, u.exempt_late, u.eligible_overtime FROM user u LEFT JOIN department d ON d.id=u.dept_id "
    // An employee without a site belongs to site 1, like every punch of a terminal without one.
    "WHERE COALESCE(u.site_id, 1)=? ORDER BY u.pin";

}  // namespace

std::string resolve_db(const std::string& db_path) { return db_path.empty() ? runtime::DB.string() : db_path; }

// The list holds all employees of the site whether or not `full_snapshot` is set; the flag is only
// passed on. `confirm_empty` is true exactly when the list is empty, which tells the receiver that
// the emptiness is meant.
ordered_json users_body(Connection& conn, std::int64_t site_id, bool full_snapshot) {
  ordered_json users = ordered_json::array();
  auto stmt = conn.prepare(kUsersSql);
  stmt.bind(1, site_id);
  while (stmt.step()) users.push_back(employee_entry(stmt.row()));
  // Taken before the list is moved into the body, as a moved-from list could no longer be asked.
  const bool empty = users.empty();
  return ordered_json{{"full_snapshot", full_snapshot}, {"confirm_empty", empty}, {"users", std::move(users)}};
}

// `site` must carry the columns id, name and tz. A site without a name goes out under its id, and
// one without a time zone under the default one.
ordered_json meta_body(Connection& conn, const Row& site, bool full_snapshot) {
  const std::int64_t id = site["id"].as_int();
  ordered_json devices = ordered_json::array();
  for (const auto& d : conn.query("SELECT d.serial, d.name, d.model, d.firmware, d.platform, d.mac, d.last_seen, "
                                  "d.status FROM device d WHERE d.site_id=?",
                                  {id}))
    devices.push_back(terminal_entry(d));
  const bool empty = devices.empty();
  return ordered_json{{"full_snapshot", full_snapshot},
                      {"confirm_empty", empty},
                      {"site_name", text_or(site, "name", std::to_string(id))},
                      {"tz", text_or(site, "tz", storage::default_tz())},
                      {"devices", std::move(devices)}};
}

// Takes up to `limit` punches above `after_id` in id order, so the largest id sent can serve as
// the next cursor. With `after_id` 40, a limit of 3 and row 42 lacking a `punch_utc`, rows 41, 43
// and 44 are taken and `last_id` is 44. When nothing is waiting, `size` and `last_id` are 0, and
// the caller must not store that as a cursor.
PunchBatch punch_batch(Connection& conn, std::int64_t site_id, std::int64_t after_id, int limit) {
  PunchBatch b;
  ordered_json records = ordered_json::array();
  auto stmt = conn.prepare(
      "SELECT a.id, a.device_serial, a.pin, a.punch_utc, a.verify_method, a.punch_type FROM attendance a "
      "WHERE a.site_id=? AND a.id>? AND a.punch_utc IS NOT NULL ORDER BY a.id LIMIT ?");
  stmt.bind(1, site_id).bind(2, after_id).bind(3, limit);
  while (stmt.step()) {
    const Row r = stmt.row();
    b.last_id = std::max(b.last_id, r["id"].as_int());
    records.push_back(ordered_json{{"device_serial", text_or(r, "device_serial", "")},
                                   {"pin", text_or(r, "pin", "")},
                                   {"punch_utc", text_or(r, "punch_utc", "")},
                                   {"verify_method", int_or(r, "verify_method", 0)},
                                   {"punch_type", text_or(r, "punch_type", "0")}});
  }
  b.size = records.size();
  const bool empty = records.empty();
  b.body = ordered_json{{"records", std::move(records)}, {"confirm_empty", empty}};
  return b;
}

// True when no time is stored or it cannot be read. Otherwise whole elapsed days count, rounded
// down: 6 days and 23 hours give 6, which is not yet due, and 7 full days are. A stored time in
// the future gives a negative count and is not due.
bool needs_snapshot(Connection& conn) {
  const std::string last = get_setting(conn, "cloud_last_snapshot_at");
  if (last.empty()) return true;
  const auto t = parse_iso(last);
  if (!t) return true;
  const auto elapsed = system_clock::now() - *t;
  const auto days = floor<duration<std::int64_t, std::ratio<86400>>>(elapsed).count();
  return days >= SNAPSHOT_INTERVAL_DAYS;
}

void do_rewind(Connection& conn, const std::string& replay_from) {
  const auto t = parse_iso(replay_from);
  // The SQL below compares texts, so the point is first brought to UTC with whole seconds:
  // "2024-05-01T10:00:00.7+02:00" becomes "2024-05-01T08:00:00Z". Rounding down can only include
  // more punches, not miss one. A text that does not parse is compared as it stands.
  const std::string cutoff = t ? utc_seconds_text(*t) : replay_from;
  for (const auto& site : conn.query("SELECT id FROM site ORDER BY id")) {
    const std::int64_t id = site[0].as_int();
    auto first = conn.query_one(
        "SELECT MIN(id) FROM attendance WHERE site_id=? AND punch_utc IS NOT NULL AND punch_utc>=?", {id, cutoff});
    if (!first || (*first)[0].is_null()) continue;  // nothing to send again: the cursor stays
    // A replay point only ever moves a cursor back, so that no punch is skipped.
    conn.execute(
        "INSERT INTO connector_site_state (external_site_id, last_rowid, updated_at) VALUES (?, ?, datetime('now')) "
        "ON CONFLICT(external_site_id) DO UPDATE SET last_rowid=MIN(last_rowid, excluded.last_rowid)",
        {std::to_string(id), (*first)[0].as_int() - 1});
  }
  // One commit for all sites: when a statement fails before it, the rollback in `probe` takes back
  // the cursors already moved.
  conn.commit();
  cloud::set_setting(conn, "cloud_replay_from", "");
}

ordered_json push_once(const std::string& db_path, bool force_snapshot, const Options& options) {
  const std::string path = resolve_db(db_path);
  Connection conn = storage::connect(path);
  try {
    // One copy of the settings serves all the checks up to the first request.
    const storage::Settings s = storage::get_settings(conn);
    auto setting = [&](const char* key, const std::string& fallback = "") {
      auto it = s.find(key);
      return it == s.end() ? fallback : it->second;
    };
    const std::string base = trim_base_url(setting("cloud_server_url"));
    const std::string token = unprotect_token(path, setting("cloud_token"));
    if (base.empty() || token.empty())
      return ordered_json{{"ok", true}, {"disabled", true}, {"pushed", 0}, {"sites", ordered_json::array()}};

    const Verdict verdict = ssrf_guard(base, setting("net_access"), options.resolve);
    if (!verdict.allowed) {
      // The refusal is recorded as the last error, but the state stays, so the next cycle checks
      // the address again.
      cloud::set_setting(conn, "cloud_connector_error", verdict.message);
      return ended_early("SSRF guard: " + verdict.message);
    }

    const std::string state = setting("cloud_connector_state", "active");
    if (state == "backoff") {
      // The next attempt is stored as a text of epoch seconds. An unreadable or infinite value
      // counts as 0, so a damaged row cannot block the connector for good. Once the time has
      // passed the cycle runs with the state still at "backoff"; a cycle without failures sets it
      // back to "active".
      double next = 0;
      try {
        std::size_t used = 0;
        const std::string text = setting("cloud_next_attempt_at");
        next = std::stod(text, &used);
        if (!std::isfinite(next)) next = 0;
      } catch (const std::exception&) {
        next = 0;  // not a number: the wait is over
      }
      if (epoch_now() < next) return ended_early(fmt::format("backoff until {:.0f}", next));
    } else if (state == "paused_auth" || state == "paused_protocol") {
      return ended_early("connector paused: " + state);
    }

    // The opener gets the target the guard approved, not just the address text, and the caller's
    // cancel signal, which ends the cycle through the `Cancelled` handler below.
    const Opener opener(verdict.target, options.cancel);
    if (probe(conn, opener, base, token, options)) return ended_early("protocol version mismatch");

    ordered_json results = ordered_json::array();
    bool cycle_ok = true;
    std::int64_t total = 0;
    const auto sites = conn.query("SELECT id, name, tz FROM site ORDER BY id");
    for (const auto& site : sites) {
      const std::int64_t n = site["id"].as_int();
      const std::string k = std::to_string(n);
      const std::string prefix = base + "/v1/sites/" + k;

      std::int64_t cursor = 0;
      if (auto row = conn.query_one("SELECT last_rowid FROM connector_site_state WHERE external_site_id=?", {k}))
        cursor = (*row)[0].value_or<std::int64_t>(0);
      // Makes sure that a row exists, since the update after the batch changes an existing row
      // only. An existing cursor is left alone.
      conn.execute(
          "INSERT OR IGNORE INTO connector_site_state (external_site_id, last_rowid, updated_at) "
          "VALUES (?, ?, datetime('now'))",
          {k, cursor});
      // Committed before the requests, so that no write of this cycle stays open on the database
      // while the network is waited for.
      conn.commit();
      const bool full = force_snapshot || needs_snapshot(conn);

      const ordered_json users = users_body(conn, n, full);
      if (!push_url(conn, opener, prefix + "/users", token, users, static_cast<std::int64_t>(users["users"].size()),
                    options.push_timeout)) {
        // A failure that does not stop the connector costs only this step: terminals and punches
        // of the site are still tried, but the cycle no longer counts as successful.
        cycle_ok = false;
        if (fatal(conn)) break;
      }
      const ordered_json meta = meta_body(conn, site, full);
      if (!push_url(conn, opener, prefix + "/meta", token, meta, static_cast<std::int64_t>(meta["devices"].size()),
                    options.push_timeout)) {
        cycle_ok = false;
        if (fatal(conn)) break;
      }
      const PunchBatch batch = punch_batch(conn, n, cursor);
      std::int64_t pushed = 0;
      if (batch.size > 0) {
        if (!push_url(conn, opener, prefix + "/attendance", token, batch.body, static_cast<std::int64_t>(batch.size),
                      options.push_timeout)) {
          cycle_ok = false;
          if (fatal(conn)) break;
          // The site is also left out of `results`, as it is when the loop breaks; the result
          // lists only sites that got to the end.
          continue;  // the cursor stays; the same batch goes again next time
        }
        // Compare-and-set: a cursor moved meanwhile (a rewind, another cycle) keeps its value.
        conn.execute(
            "UPDATE connector_site_state SET last_rowid=?, updated_at=datetime('now') "
            "WHERE external_site_id=? AND last_rowid=?",
            {batch.last_id, k, cursor});
        conn.commit();
        // Counts what the receiver accepted, even when the update above matched no row because the
        // cursor had moved.
        pushed = static_cast<std::int64_t>(batch.size);
      }
      total += pushed;
      results.push_back(ordered_json{{"site", text_or(site, "name", k)},
                                     {"pushed", pushed},
                                     {"state", get_setting(conn, "cloud_connector_state", "active")}});
    }

    // A single failed push keeps all of this from being written, so an error or back-off stored
    // during the cycle is not wiped by the sites that went well. The push time is also set when no
    // punches were waiting.
    if (cycle_ok) {
      cloud::set_setting(conn, "cloud_connector_state", "active");
      cloud::set_setting(conn, "cloud_connector_error", "");
      cloud::set_setting(conn, "cloud_backoff_s", "0");
      const std::string now = now_iso();
      cloud::set_setting(conn, "cloud_last_snapshot_at", now);
      cloud::set_setting(conn, "cloud_last_push_at", now);
    }
    return ordered_json{{"ok", cycle_ok}, {"pushed", total}, {"sites", std::move(results)}};
  } catch (const Cancelled&) {
    // The caller is stopping: the cursors moved only for accepted batches; nothing else is written.
    try {
      conn.rollback();
    } catch (const std::exception&) {
    }
    return ended_early("stopped");
  } catch (const std::exception& e) {
    // Only the kind of failure goes into the result and a fixed text into the settings; the
    // exception's own message is not passed on.
    const std::string kind = failure_kind(e);
    try {
      // Drops what was not committed before the error text is written, so the write does not carry
      // half-done changes along.
      conn.rollback();
      cloud::set_setting(conn, "cloud_connector_error", "unexpected error");
    } catch (const std::exception&) {
      // the database itself is what failed; the result still tells
    }
    return ended_early("unexpected error: " + kind);
  }
}

}  // namespace talvo::app::service::cloud
