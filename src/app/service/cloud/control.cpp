/*
 * Backs the operations that show and steer the connector from outside its push cycle. Every
 * operation opens its own connection on the resolved database, and all of them share the
 * connector's settings rows with the cycle: the status reads them, and setting the token, clearing
 * it or resuming writes them, so a change shows in what the next cycle reads at its start. The
 * probe passes the same outbound guard as a push and turns its failures into a result with a
 * message.
 */
#include "app/service/cloud/control.hpp"

#include "app/service/cloud/cycle.hpp"
#include "app/service/cloud/guard.hpp"
#include "app/service/cloud/token.hpp"
#include "app/storage/settings.hpp"

#include <sqlite3.h>

namespace talvo::app::service::cloud {

namespace {

using storage::Connection;

// The cycle may be writing to the same file, so a locked database is waited for up to 5000 ms
// before a statement fails as busy.
Connection open_control(const std::string& path) {
  Connection conn = storage::connect(path);
  sqlite3_busy_timeout(conn.handle(), 5000);
  return conn;
}

// The fallback is for a missing row only; a row that holds an empty text gives the empty text.
std::string value_of(const storage::Settings& s, const char* key, const std::string& fallback = "") {
  auto it = s.find(key);
  return it == s.end() ? fallback : it->second;
}

ordered_json failed(const std::string& message) { return ordered_json{{"ok", false}, {"message", message}}; }

}  // namespace

ordered_json connector_state(const std::string& db_path) {
  Connection conn = open_control(resolve_db(db_path));
  const storage::Settings s = storage::get_settings(conn);
  const std::string url = trim_base_url(value_of(s, "cloud_server_url"));
  const bool token_set = !value_of(s, "cloud_token").empty();
  const bool configured = !url.empty() && token_set;
  // Without both an address and a token the stored state is not looked at: a connector left at
  // "paused_auth" whose token is gone shows as "disabled".
  const std::string state = configured ? value_of(s, "cloud_connector_state", "active") : "disabled";

  // The cursor table keys sites by text, while `site.id` is an integer, hence the conversion of
  // each id below. A site without a cursor row counts from 0.
  std::map<std::string, std::int64_t> cursors;
  for (const auto& r : conn.query("SELECT external_site_id, last_rowid FROM connector_site_state"))
    cursors[r[0].as_text()] = r[1].value_or<std::int64_t>(0);
  ordered_json sites = ordered_json::array();
  std::int64_t total = 0;
  for (const auto& r : conn.query("SELECT id, name FROM site ORDER BY id")) {
    const std::int64_t id = r[0].as_int();
    const std::string key = std::to_string(id);
    const auto it = cursors.find(key);
    const std::int64_t cursor = it == cursors.end() ? 0 : it->second;
    // Uses the same conditions as the batch query of the cycle, so it counts what is still to be
    // sent. With cursor 120 and rows 119 to 124, of which 122 has no `punch_utc`, the result is 3.
    const std::int64_t count =
        conn.query_one("SELECT COUNT(*) FROM attendance WHERE site_id=? AND id>? AND punch_utc IS NOT NULL",
                       {id, cursor})
            ->get<std::int64_t>(0);
    total += count;
    sites.push_back(ordered_json{{"site", key},
                                 {"name", r[1].is_null() ? std::string() : r[1].as_text()},
                                 {"last_rowid", cursor},
                                 {"unpushed", count}});
  }
  return ordered_json{{"ok", true},
                      {"configured", configured},
                      {"url", url},
                      {"token_set", token_set},
                      {"state", state},
                      {"last_error", value_of(s, "cloud_connector_error")},
                      {"unpushed", total},
                      {"last_push_at", value_of(s, "cloud_last_push_at")},
                      {"sites", std::move(sites)}};
}

ordered_json health_check(const std::string& db_path, const std::string& url, const Options& options) {
  const std::string path = resolve_db(db_path);
  Connection conn = open_control(path);
  // Opening the database stays outside the try: a failure there reaches the caller as an
  // exception, not as a result with a message.
  try {
    const storage::Settings s = storage::get_settings(conn);
    // The settings are already copied into `s`, so the connection need not stay open while the
    // name lookup and the request wait on the network.
    conn.close();
    const std::string stored = trim_base_url(value_of(s, "cloud_server_url"));
    const std::string given = trim_base_url(url);
    const std::string base = given.empty() ? stored : given;
    if (base.empty()) return failed("no URL configured");
    const Verdict verdict = ssrf_guard(base, value_of(s, "net_access"), options.resolve);
    if (!verdict.allowed) return failed(verdict.message);
    const std::string token = unprotect_token(path, value_of(s, "cloud_token"));
    // A token must be stored even when another address is probed, although it is not sent there.
    if (token.empty()) return failed("no token configured");
    // The organisation's token is for its own receiver only.
    const bool own_receiver = base == stored;
    const Opener opener(verdict.target);
    // The comparison is of the trimmed texts: another spelling of the stored address that trimming
    // does not level out is probed without the token.
    const HttpResponse res = opener.request("GET", base + "/health", request_headers(own_receiver ? token : "", false),
                                            nullptr, options.probe_timeout);
    if (res.status < 200 || res.status > 299) return failed("HTTP " + std::to_string(res.status));
    const auto data = parse_reply(res);
    std::string protocol;
    // A version given as a number is kept as its JSON text, 2 becoming "2". A reply that is not an
    // object, or has no such field, still counts as a success with an empty protocol.
    if (data.is_object()) {
      auto it = data.find("protocol");
      if (it != data.end() && !it->is_null()) protocol = it->is_string() ? it->get<std::string>() : it->dump();
    }
    return ordered_json{{"ok", true}, {"protocol", protocol}, {"message", "ok"}};
  } catch (const NetworkError& e) {
    return failed("network error: " + e.kind());
  } catch (const std::exception& e) {
    return failed("network error: " + failure_kind(e));
  }
}

// Seals before the connection is opened, so a failure to seal leaves the old token and state as
// they were. The resolved path goes into the sealing because unsealing is given that same path.
ordered_json set_token(const std::string& db_path, const std::string& token) {
  const std::string path = resolve_db(db_path);
  const std::string sealed = protect_token(path, token);
  Connection conn = open_control(path);
  cloud::set_setting(conn, "cloud_token", sealed);
  // A new token must also lift the pause and the wait, or `push_once` would go on returning early
  // on the old state.
  cloud::set_setting(conn, "cloud_connector_state", "active");
  cloud::set_setting(conn, "cloud_connector_error", "");
  cloud::set_setting(conn, "cloud_backoff_s", "0");
  cloud::set_setting(conn, "cloud_next_attempt_at", "0");
  return ordered_json{{"ok", true}, {"cloud_token_set", true}};
}

// Takes away the row itself; the address, the last error and the back-off values stay.
ordered_json clear_token(const std::string& db_path) {
  Connection conn = open_control(resolve_db(db_path));
  conn.execute("DELETE FROM setting WHERE key='cloud_token'");
  cloud::set_setting(conn, "cloud_connector_state", "disabled");
  return ordered_json{{"ok", true}};
}

// Does not ask whether an address and a token exist; until both do, `connector_state` goes on
// showing "disabled".
ordered_json resume(const std::string& db_path) {
  Connection conn = open_control(resolve_db(db_path));
  cloud::set_setting(conn, "cloud_connector_state", "active");
  cloud::set_setting(conn, "cloud_connector_error", "");
  cloud::set_setting(conn, "cloud_backoff_s", "0");
  cloud::set_setting(conn, "cloud_next_attempt_at", "0");
  return ordered_json{{"ok", true}};
}

}  // namespace talvo::app::service::cloud
