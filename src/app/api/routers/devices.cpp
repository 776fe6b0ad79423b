#include "app/api/routers/devices.hpp"

#include "app/api/auth.hpp"
#include "app/api/body_fields.hpp"
#include "app/api/config.hpp"
#include "app/drivers/pull.hpp"
#include "app/service/claim.hpp"
#include "app/service/discovery.hpp"
#include "app/service/netrange.hpp"
#include "app/service/talvo.hpp"
#include "app/storage/db.hpp"
#include "app/storage/devices.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

namespace talvo::app::api::routers::devices {

namespace st = talvo::app::storage;
namespace svc = talvo::app::service;
using nlohmann::ordered_json;
using web::json;
using web::Request;
using web::Response;

namespace {

constexpr const char* kUnreachable = "device unreachable or comm key incorrect";
constexpr const char* kBatchUnreachable = "unreachable or comm key incorrect";
// The comm key a masked terminal row or discovery hit shows; in an add it means "the stored
// key that opens this terminal".
constexpr const char* kStoredKey = "<set>";

std::mutex g_access_mutex;
Terminals g_terminals;
Peers g_peers;

drivers::CommKey key_of(const std::string& text) {
  if (text.empty()) return std::int64_t{0};
  return text;
}

Terminals terminals() {
  Terminals t;
  {
    std::lock_guard lk(g_access_mutex);
    t = g_terminals;
  }
  if (!t.device_op) {
    t.device_op = [](const std::string& serial, const DeviceOp& fn) {
      return svc::talvo::device_op(serial, config::DB.string(), fn);
    };
  }
  if (!t.probe) {
    t.probe = [](const std::string& ip, int port, const std::string& key, const std::vector<std::string>& cands) {
      std::vector<svc::discovery::CandidateKey> keys(cands.begin(), cands.end());
      return svc::discovery::probe(ip, port, key_of(key), keys);
    };
  }
  if (!t.scan) {
    t.scan = [](const std::string& subnet, const std::vector<std::string>& cands) {
      std::vector<svc::discovery::CandidateKey> keys(cands.begin(), cands.end());
      return svc::discovery::scan_subnet(subnet, svc::discovery::DEFAULT_PORT, keys);
    };
  }
  if (!t.wake) {
    t.wake = [](std::string_view mac) { return svc::talvo::wake_on_lan(mac); };
  }
  return t;
}

Peers peers() {
  Peers p;
  {
    std::lock_guard lk(g_access_mutex);
    p = g_peers;
  }
  if (!p.claimed_by) p.claimed_by = [](const std::string& ip) { return svc::claim::claimed_by(ip); };
  if (!p.kick) p.kick = [] { svc::claim::kick(); };
  return p;
}

st::Connection open_db() { return st::connect(config::DB.string()); }

Response reply(const ordered_json& value) { return Response::json(value); }
Response refuse(const std::string& error) { return reply(ordered_json{{"ok", false}, {"error", error}}); }

std::string row_text(const st::Row& row, std::string_view column) {
  if (!row.has(column) || row.is_null(column)) return {};
  return row[column].as_text();
}

// The query parameter `site_id`: 1 when absent; a value that is no whole number is the
// HTTP layer's 422.
std::int64_t site_param(const Request& req) {
  auto v = req.query_param("site_id");
  if (!v) return 1;
  auto n = config::parse_whole_number(*v);
  if (!n) throw web::HttpError(422, std::string("site_id: Input should be a valid integer"));
  return *n;
}

// The terminal port of an add body: 4370 when absent or null; none when it is not a whole
// number from 1 to 65535 (never wrapped).
std::optional<int> port_of(const json& body) {
  auto it = body.find("port");
  if (it == body.end() || it->is_null()) return svc::discovery::DEFAULT_PORT;
  std::optional<long long> n;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      if (it->get<std::uint64_t>() <= 65535u) n = static_cast<long long>(it->get<std::uint64_t>());
    } else {
      n = it->get<std::int64_t>();
    }
  } else if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= 1 && d <= 65535) n = static_cast<long long>(d);
  } else if (it->is_string()) {
    n = config::parse_whole_number(it->get<std::string>());
  }
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<int>(*n);
}

bool is_admin(const Request& req) {
  const Identity* id = request_identity(req);
  return id && id->role == "admin";
}

// Probes an address for an add. `key` "<set>" tries the stored keys of the registered
// terminals (key 0 not among them); otherwise only `key` is tried. None unless a session
// opened and the terminal's description was read.
std::optional<ordered_json> probe_for_add(const Terminals& t, st::Connection& conn, const std::string& ip, int port,
                                          const std::string& key) {
  std::optional<ordered_json> hit;
  if (key == kStoredKey) {
    auto keys = stored_keys(conn);
    if (keys.empty()) return std::nullopt;
    const std::string first = keys.front();
    keys.erase(keys.begin());
    hit = t.probe(ip, port, first, keys);
  } else {
    hit = t.probe(ip, port, key, {});
  }
  if (!hit || !hit->is_object() || hit->value("locked", false)) return std::nullopt;
  return hit;
}

std::optional<std::string> claimed(const Peers& p, const std::string& ip) {
  // Only private space is asked about: the peers are found around the address.
  if (!svc::netrange::is_private_address(ip)) return std::nullopt;
  return p.claimed_by(ip);
}

std::string claim_refusal(const std::string& owner) { return "already managed by talvo " + owner + " on this network"; }

// Stores a description and starts the terminal's sync thread.
void register_device(st::Connection& conn, ordered_json desc, std::int64_t site_id) {
  if (desc.contains("name") && desc["name"].is_string()) desc["name"] = trim_blanks(desc["name"].get<std::string>());
  st::upsert_device(conn, desc, site_id);
  conn.commit();
  config::start_sync_thread(desc["serial"].is_string() ? desc["serial"].get<std::string>() : desc["serial"].dump(),
                            config::sync_interval());
}

// ---- registry ----------------------------------------------------------------------------

Response list_devices(Request&) {
  auto conn = open_db();
  auto rows = conn.query(
      "SELECT d.*, "
      "(SELECT COUNT(*) FROM device_user du JOIN user u ON u.pin = du.pin "
      " WHERE du.device_serial = d.serial AND u.enroll_status = 'enrolled') AS user_count, "
      "(SELECT COUNT(*) FROM attendance a WHERE a.device_serial = d.serial) AS att_count "
      "FROM device d ORDER BY d.name");
  ordered_json list = ordered_json::array();
  for (const auto& row : rows) list.push_back(config::mask_device(row));
  return reply(list);
}

Response get_device_users(Request& req) {
  const std::string& serial = req.param("serial");
  auto scope = scoped_pins(req);
  std::vector<st::Row> rows;
  {
    auto conn = open_db();
    rows = conn.query(
        "SELECT id, pin, name, card_no, privilege, enroll_status, device_serial FROM user "
        "WHERE device_serial = ?1 OR device_serial = '' "
        "OR pin IN (SELECT pin FROM device_user WHERE device_serial = ?2) "
        "UNION "
        "SELECT 0 AS id, du.pin, du.name, '' AS card_no, du.is_admin AS privilege, 'synced' AS enroll_status, "
        "?3 AS device_serial FROM device_user du "
        "WHERE du.device_serial = ?3 AND du.pin NOT IN (SELECT pin FROM user) "
        "ORDER BY name",
        {serial, serial, serial});
  }
  std::set<std::string> allowed;
  if (scope) allowed.insert(scope->begin(), scope->end());
  ordered_json users = ordered_json::array();
  for (const auto& row : rows) {
    if (scope && !allowed.count(row_text(row, "pin"))) continue;
    users.push_back(row.to_json());
  }
  return reply(ordered_json{{"ok", true}, {"users", users}});
}

Response device_detail(Request& req) {
  const std::string& serial = req.param("serial");
  std::optional<st::Row> row;
  {
    auto conn = open_db();
    row = st::get_device(conn, serial);
  }
  if (!row) return refuse("unknown device");
  return reply(config::mask_device(*row));
}

Response discover(Request& req) {
  const std::string subnet_q = req.query_param("subnet").value_or("");
  const std::string key = trim_blanks(req.query_param("key").value_or(""));

  std::set<std::string> serials, ips;
  std::vector<std::string> candidates;
  std::string subnet = subnet_q;
  {
    auto conn = open_db();
    for (const auto& row : st::get_devices(conn)) {
      if (auto s = row_text(row, "serial"); !s.empty()) serials.insert(s);
      if (auto ip = row_text(row, "ip"); !ip.empty()) ips.insert(ip);
      if (auto k = row_text(row, "password"); !k.empty()) candidates.push_back(k);
    }
    if (!key.empty()) candidates.insert(candidates.begin(), key);
    if (subnet.empty()) {
      auto settings = st::get_settings(conn);
      auto it = settings.find("scan_subnet");
      subnet = it == settings.end() ? std::string("192.168.1.0/24") : it->second;
    }
  }

  auto net = svc::netrange::parse_network(subnet);
  if (!net) return refuse("invalid subnet");
  if (!svc::netrange::is_private_network(*net)) {
    return refuse("subnet must be private (RFC1918) \xE2\x80\x94 refusing to scan public space");
  }
  if (net->prefix < 24) return refuse("subnet scan range too large (maximum /24 allowed)");

  const auto hits = terminals().scan(subnet, candidates);
  const bool admin = is_admin(req);
  ordered_json devices = ordered_json::array();
  for (auto hit : hits) {
    const std::string serial = hit.value("serial", std::string());
    const std::string ip = hit.value("ip", std::string());
    const bool registered = (!serial.empty() && serials.count(serial)) || ips.count(ip);
    // Only an administrator reads the stored keys that opened a terminal; others see
    // whether one did, or the key they sent themselves.
    if (!admin) {
      const std::string pw = hit.value("password", std::string());
      if (!(pw == key && !key.empty())) hit["password"] = pw.empty() ? "" : kStoredKey;
    }
    hit["registered"] = registered;
    devices.push_back(std::move(hit));
  }
  return reply(ordered_json{{"ok", true}, {"scanned", devices.size()}, {"devices", devices}});
}

Response add_device(Request& req) {
  const json body = body_object(req, true);
  const std::int64_t site_id = site_param(req);
  const Terminals t = terminals();
  const Peers p = peers();
  const std::string ip = body_text(body, "ip");
  std::string key = body_text(body, "password");
  if (key.empty()) key = body_text(body, "comm_key");
  const std::string serial = body_text(body, "serial");

  auto conn = open_db();
  if (auto owner = claimed(p, ip)) return refuse(claim_refusal(*owner));
  const auto port = port_of(body);
  if (!port) return refuse(kUnreachable);

  ordered_json desc;
  if (serial.empty()) {
    auto hit = probe_for_add(t, conn, ip, *port, key);
    if (!hit) return refuse(kUnreachable);
    desc = std::move(*hit);
  } else {
    if (trim_blanks(ip).empty()) return refuse("IP address required");
    desc = ordered_json{{"serial", serial}, {"ip", ip}, {"port", *port}};
    for (const char* k : {"name", "model", "firmware", "platform", "mac", "fp_version"}) {
      if (auto it = body.find(k); it != body.end()) desc[k] = *it;
    }
    std::string password = body_text(body, "password");
    if (password == kStoredKey) {
      auto hit = probe_for_add(t, conn, ip, *port, password);
      if (!hit) return refuse(kUnreachable);
      password = hit->value("password", std::string());
    }
    desc["password"] = password;
  }
  const std::string stored = desc["serial"].get<std::string>();
  register_device(conn, std::move(desc), site_id);
  p.kick();
  return reply(ordered_json{{"ok", true}, {"serial", stored}});
}

Response add_devices_batch(Request& req) {
  const json body = body_object(req, true);
  const std::int64_t site_id = site_param(req);
  json items = json::array();
  if (auto it = body.find("devices"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) throw web::HttpError(422, std::string("devices: Input should be a valid list"));
    for (const auto& item : *it) {
      if (!item.is_object()) throw web::HttpError(422, std::string("devices: Input should be a valid dictionary"));
    }
    items = *it;
  }
  std::string shared = body_text(body, "comm_key");
  if (shared.empty()) shared = body_text(body, "password");

  const Terminals t = terminals();
  const Peers p = peers();
  ordered_json added = ordered_json::array(), failed = ordered_json::array();
  auto conn = open_db();
  for (const auto& item : items) {
    const std::string ip = body_text(item, "ip");
    if (ip.empty()) continue;
    const ordered_json sent_ip = item.at("ip");
    if (auto owner = claimed(p, ip)) {
      failed.push_back(ordered_json{{"ip", sent_ip}, {"error", claim_refusal(*owner)}});
      continue;
    }
    std::string key = body_text(item, "password");
    if (key.empty()) key = shared;
    const auto port = port_of(item);
    std::optional<ordered_json> hit;
    if (port) hit = probe_for_add(t, conn, ip, *port, key);
    if (!hit) {
      failed.push_back(ordered_json{{"ip", sent_ip}, {"error", kBatchUnreachable}});
      continue;
    }
    const std::string serial = hit->value("serial", std::string());
    register_device(conn, std::move(*hit), site_id);
    added.push_back(serial);
  }
  if (!added.empty()) p.kick();
  return reply(ordered_json{{"ok", true}, {"added", added}, {"failed", failed}});
}

// ---- changes and removal ------------------------------------------------------------------

Response update_device_ip(Request& req) {
  const std::string& serial = req.param("serial");
  const json body = body_object(req, true);
  const std::string ip = trim_blanks(body_text(body, "ip"));
  if (ip.empty()) return refuse("IP address required");
  if (!svc::netrange::is_ip_address(ip)) return refuse("invalid IP address");
  {
    auto conn = open_db();
    if (!st::get_device(conn, serial)) return refuse("device not found");
    conn.execute("UPDATE device SET ip='', status='offline' WHERE ip=? AND serial != ?", {ip, serial});
    conn.execute("UPDATE device SET ip=?, status='online', last_seen=datetime('now') WHERE serial=?", {ip, serial});
    conn.commit();
  }
  config::log("api.devices")->info("DEVICE IP updated: {} -> {}", serial, ip);
  return reply(ordered_json{{"ok", true}, {"serial", serial}, {"ip", ip}});
}

Response rename_device(Request& req) {
  const std::string& serial = req.param("serial");
  const json body = body_object(req, true);
  const std::string name = trim_blanks(body_text(body, "name"));
  if (name.empty()) return refuse("name required");
  {
    auto conn = open_db();
    if (!st::get_device(conn, serial)) return refuse("device not found");
    conn.execute("UPDATE device SET name=? WHERE serial=?", {name, serial});
    conn.commit();
  }
  config::log("api.devices")->info("DEVICE renamed: {} -> {}", serial, name);
  return reply(ordered_json{{"ok", true}, {"serial", serial}, {"name", name}});
}

Response update_device_password(Request& req) {
  const std::string& serial = req.param("serial");
  const json body = body_object(req, true);
  const std::string password = trim_blanks(body_text(body, "password"));
  {
    auto conn = open_db();
    if (!st::get_device(conn, serial)) return refuse("device not found");
    conn.execute("UPDATE device SET password=? WHERE serial=?",
                 {password.empty() ? st::Value() : st::Value(password), serial});
    conn.commit();
  }
  config::log("api.devices")->info("DEVICE password updated: {}", serial);
  return reply(ordered_json{{"ok", true}, {"serial", serial}});
}

Response delete_device(Request& req) {
  const std::string& serial = req.param("serial");
  std::vector<std::string> files;
  {
    auto conn = open_db();
    try {
      for (const auto& row : conn.query("SELECT file_path FROM backup WHERE device_serial=?", {serial})) {
        files.push_back(row_text(row, "file_path"));
      }
      conn.execute("UPDATE attendance SET device_serial=NULL WHERE device_serial=?", {serial});
      conn.execute("DELETE FROM template WHERE device_serial=?", {serial});
      conn.execute("DELETE FROM event WHERE device_serial=?", {serial});
      conn.execute("DELETE FROM backup WHERE device_serial=?", {serial});
      conn.execute("DELETE FROM device WHERE serial=?", {serial});
      conn.commit();
    } catch (const std::exception& e) {
      return refuse(e.what());
    }
  }
  config::stop_sync_thread(serial);
  for (const auto& f : files) {
    if (f.empty()) continue;
    std::filesystem::remove(f);  // an archive already gone is no failure
  }
  return reply(ordered_json{{"ok", true}});
}

}  // namespace

void set_terminals(Terminals t) {
  std::lock_guard lk(g_access_mutex);
  g_terminals = std::move(t);
}

void set_peers(Peers p) {
  std::lock_guard lk(g_access_mutex);
  g_peers = std::move(p);
}

std::vector<std::string> stored_keys(st::Connection& conn) {
  std::vector<std::string> keys;
  for (const auto& row : st::get_devices(conn)) {
    if (auto k = row_text(row, "password"); !k.empty()) keys.push_back(k);
  }
  return keys;
}

web::Router make_router() {
  web::Router r;
  r.get("/api/devices", list_devices);
  r.get("/api/devices/{serial}/users", get_device_users);
  r.get("/api/devices/discover", discover);
  r.post("/api/devices", add_device);
  r.post("/api/devices/batch", add_devices_batch);
  r.put("/api/devices/{serial}/ip", update_device_ip);
  r.put("/api/devices/{serial}/name", rename_device);
  r.put("/api/devices/{serial}/password", update_device_password);
  r.get("/api/devices/{serial}", device_detail);
  r.del("/api/devices/{serial}", delete_device);
  return r;
}

}  // namespace talvo::app::api::routers::devices
