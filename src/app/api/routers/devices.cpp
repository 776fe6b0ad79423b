#include "app/api/routers/devices.hpp"

#include "app/api/reply.hpp"
#include "app/api/access.hpp"
#include "app/api/body_fields.hpp"
#include "app/api/gate.hpp"
#include "app/runtime/paths.hpp"
#include "app/runtime/logs.hpp"
#include "app/service/collection/sync_threads.hpp"
#include "app/service/terminals/pull.hpp"
#include "app/service/terminals/peer_claims.hpp"
#include "app/service/terminals/discovery.hpp"
#include "app/service/terminals/private_ranges.hpp"
#include "app/service/collection/pull_session.hpp"
#include "app/service/terminals/driver.hpp"
#include "app/storage/db.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/settings.hpp"
#include "base/text.hpp"
#include "zk/base.hpp"
#include "zk/finger.hpp"
#include "zk/user.hpp"

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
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

service::terminals::CommKey key_of(const std::string& text) {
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
      return svc::terminals::device_op(serial, runtime::DB.string(), fn);
    };
  }
  if (!t.probe) {
    t.probe = [](const std::string& ip, int port, const std::string& key, const std::vector<std::string>& cands) {
      std::vector<svc::terminals::discovery::CandidateKey> keys(cands.begin(), cands.end());
      return svc::terminals::discovery::probe(ip, port, key_of(key), keys);
    };
  }
  if (!t.scan) {
    t.scan = [](const std::string& subnet, const std::vector<std::string>& cands) {
      std::vector<svc::terminals::discovery::CandidateKey> keys(cands.begin(), cands.end());
      return svc::terminals::discovery::scan_subnet(subnet, svc::terminals::discovery::DEFAULT_PORT, keys);
    };
  }
  if (!t.full_pull) {
    t.full_pull = [](const st::Row& device) {
      return svc::collection::PullSession(device, runtime::DB.string()).full().to_json();
    };
  }
  return t;
}

Peers peers() {
  Peers p;
  {
    std::lock_guard lk(g_access_mutex);
    p = g_peers;
  }
  if (!p.claimed_by) p.claimed_by = [](const std::string& ip) { return svc::terminals::peer_claims::claimed_by(ip); };
  if (!p.kick) p.kick = [] { svc::terminals::peer_claims::kick(); };
  return p;
}

Response reply(const ordered_json& value) { return Response::json(value); }
std::string row_text(const st::Row& row, std::string_view column) {
  if (!row.has(column) || row.is_null(column)) return {};
  return row[column].as_text();
}

// The query parameter `site_id`: 1 when absent; a value that is no whole number is the
// HTTP layer's 422.
std::int64_t site_param(const Request& req) {
  auto v = req.query_param("site_id");
  if (!v) return 1;
  auto n = base::parse_whole_number(*v);
  if (!n) throw web::HttpError(422, std::string("site_id: Input should be a valid integer"));
  return *n;
}

// The terminal port of an add body: 4370 when absent or null; none when it is not a whole
// number from 1 to 65535 (never wrapped).
std::optional<int> port_of(const json& body) {
  auto it = body.find("port");
  if (it == body.end() || it->is_null()) return svc::terminals::discovery::DEFAULT_PORT;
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
    n = base::parse_whole_number(it->get<std::string>());
  }
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<int>(*n);
}

// Set when the caller is limited to departments: such an operator works on its employees,
// never on a terminal as a whole.
std::optional<Response> whole_terminal_refusal(const Request& req) {
  const Identity* id = request_identity(req);
  if (!id || !id->dept_ids) return std::nullopt;
  return gate_error(403, "department-limited operators cannot change the whole terminal");
}

// The comm key stored for one terminal, for an add that sent "<set>": the key of the terminal
// with that serial, then the key of the terminal registered at that address. A stored key goes
// only to the address its own terminal is registered at, unless an administrator names
// another one. Empty when no such key is stored.
std::vector<std::string> own_stored_keys(st::Connection& conn, const std::string& serial, const std::string& ip,
                                         bool admin) {
  std::vector<std::string> keys;
  auto take = [&](const std::optional<st::Row>& row) {
    if (!row) return;
    const std::string k = row_text(*row, "password");
    if (k.empty() || std::find(keys.begin(), keys.end(), k) != keys.end()) return;
    if (!admin && row_text(*row, "ip") != ip) return;
    keys.push_back(k);
  };
  if (!serial.empty()) take(st::get_device(conn, serial));
  if (!ip.empty()) {
    take(conn.query_one("SELECT * FROM device WHERE ip=? AND ip != '' ORDER BY serial LIMIT 1", {ip}));
  }
  return keys;
}

// Probes an address for an add. `key` "<set>" tries the key stored for that same terminal
// (see own_stored_keys; key 0 not among them); otherwise only `key` is tried. None unless a
// session opened and the terminal's description was read.
std::optional<ordered_json> probe_for_add(const Terminals& t, st::Connection& conn, const std::string& ip, int port,
                                          const std::string& key, const std::string& serial, bool admin) {
  std::optional<ordered_json> hit;
  if (key == kStoredKey) {
    auto keys = own_stored_keys(conn, serial, ip, admin);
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

// A terminal's sync thread opens its sessions with the stored comm key at the stored address,
// so only an administrator may move a terminal that has a key to an address of their choice
// without giving a new key.
constexpr const char* kKeyedMove = "only an administrator can move a terminal that has a comm key";

std::optional<Response> keyed_move_refusal(const Request& req, const st::Row& row, const std::string& ip) {
  if (is_admin(req) || row_text(row, "password").empty() || row_text(row, "ip") == ip) return std::nullopt;
  return gate_error(403, kKeyedMove);
}

// The same for a description about to be stored: it moves a registered terminal when it names
// that terminal's serial at another address and brings no key of its own.
bool moves_keyed_terminal(const Request& req, st::Connection& conn, const ordered_json& desc) {
  if (is_admin(req)) return false;
  const auto text = [&](const char* k) {
    auto it = desc.find(k);
    return it == desc.end() || it->is_null() ? std::string() : it->is_string() ? it->get<std::string>() : it->dump();
  };
  if (!text("password").empty()) return false;
  auto row = st::get_device(conn, text("serial"));
  return row && keyed_move_refusal(req, *row, text("ip")).has_value();
}

std::optional<std::string> claimed(const Peers& p, const std::string& ip) {
  // Only private space is asked about: the peers are found around the address.
  if (!svc::terminals::private_ranges::is_private_address(ip)) return std::nullopt;
  return p.claimed_by(ip);
}

std::string claim_refusal(const std::string& owner) { return "already managed by talvo " + owner + " on this network"; }

// Stores a description and starts the terminal's sync thread.
void register_device(st::Connection& conn, ordered_json desc, std::int64_t site_id) {
  if (desc.contains("name") && desc["name"].is_string()) desc["name"] = std::string(base::trim(desc["name"].get<std::string>()));
  st::upsert_device(conn, desc, site_id);
  conn.commit();
  service::collection::start_sync_thread(desc["serial"].is_string() ? desc["serial"].get<std::string>() : desc["serial"].dump(),
                            service::collection::sync_interval());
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
  for (const auto& row : rows) list.push_back(storage::mask_device(row));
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
  return reply(storage::mask_device(*row));
}

Response discover(Request& req) {
  const std::string subnet_q = req.query_param("subnet").value_or("");
  const std::string key(base::trim(req.query_param("key").value_or("")));

  // The stored keys are tried only in an administrator's scan: anyone else could name an
  // address of their own and read a key off the session the scan opens there.
  const bool admin = is_admin(req);
  std::set<std::string> serials, ips;
  std::vector<std::string> candidates;
  std::string subnet = subnet_q;
  {
    auto conn = open_db();
    for (const auto& row : st::get_devices(conn)) {
      if (auto s = row_text(row, "serial"); !s.empty()) serials.insert(s);
      if (auto ip = row_text(row, "ip"); !ip.empty()) ips.insert(ip);
      if (auto k = row_text(row, "password"); admin && !k.empty()) candidates.push_back(k);
    }
    if (!key.empty()) candidates.insert(candidates.begin(), key);
    if (subnet.empty()) {
      auto settings = st::get_settings(conn);
      auto it = settings.find("scan_subnet");
      subnet = it == settings.end() ? std::string("192.168.1.0/24") : it->second;
    }
  }

  auto net = svc::terminals::private_ranges::parse_network(subnet);
  if (!net) return refuse("invalid subnet");
  if (!svc::terminals::private_ranges::is_private_network(*net)) {
    return refuse("subnet must be private (RFC1918) \xE2\x80\x94 refusing to scan public space");
  }
  if (net->prefix < 24) return refuse("subnet scan range too large (maximum /24 allowed)");

  const auto hits = terminals().scan(subnet, candidates);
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
  if (auto no = whole_terminal_refusal(req)) return *no;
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

  const bool admin = is_admin(req);
  ordered_json desc;
  if (serial.empty()) {
    auto hit = probe_for_add(t, conn, ip, *port, key, "", admin);
    if (!hit) return refuse(kUnreachable);
    desc = std::move(*hit);
  } else {
    if (base::trim(ip).empty()) return refuse("IP address required");
    desc = ordered_json{{"serial", serial}, {"ip", ip}, {"port", *port}};
    for (const char* k : {"name", "model", "firmware", "platform", "mac", "fp_version"}) {
      if (auto it = body.find(k); it != body.end()) desc[k] = *it;
    }
    std::string password = body_text(body, "password");
    if (password == kStoredKey) {
      auto hit = probe_for_add(t, conn, ip, *port, password, serial, admin);
      if (!hit) return refuse(kUnreachable);
      password = hit->value("password", std::string());
    }
    desc["password"] = password;
  }
  // A registered terminal keeps its stored key when the description brings none.
  if (moves_keyed_terminal(req, conn, desc)) return gate_error(403, kKeyedMove);
  const std::string stored = desc["serial"].get<std::string>();
  register_device(conn, std::move(desc), site_id);
  p.kick();
  return reply(ordered_json{{"ok", true}, {"serial", stored}});
}

Response add_devices_batch(Request& req) {
  if (auto no = whole_terminal_refusal(req)) return *no;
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
    if (port) hit = probe_for_add(t, conn, ip, *port, key, "", is_admin(req));
    if (!hit) {
      failed.push_back(ordered_json{{"ip", sent_ip}, {"error", kBatchUnreachable}});
      continue;
    }
    if (moves_keyed_terminal(req, conn, *hit)) {
      failed.push_back(ordered_json{{"ip", sent_ip}, {"error", kKeyedMove}});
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
  if (auto no = whole_terminal_refusal(req)) return *no;
  const std::string& serial = req.param("serial");
  const json body = body_object(req, true);
  const std::string ip(base::trim(body_text(body, "ip")));
  if (ip.empty()) return refuse("IP address required");
  if (!svc::terminals::private_ranges::is_ip_address(ip)) return refuse("invalid IP address");
  {
    auto conn = open_db();
    auto row = st::get_device(conn, serial);
    if (!row) return refuse("device not found");
    if (auto no = keyed_move_refusal(req, *row, ip)) return *no;
    conn.execute("UPDATE device SET ip='', status='offline' WHERE ip=? AND serial != ?", {ip, serial});
    conn.execute("UPDATE device SET ip=?, status='online', last_seen=datetime('now') WHERE serial=?", {ip, serial});
    conn.commit();
  }
  runtime::log("api.devices")->info("DEVICE IP updated: {} -> {}", serial, ip);
  return reply(ordered_json{{"ok", true}, {"serial", serial}, {"ip", ip}});
}

Response rename_device(Request& req) {
  if (auto no = whole_terminal_refusal(req)) return *no;
  const std::string& serial = req.param("serial");
  const json body = body_object(req, true);
  const std::string name(base::trim(body_text(body, "name")));
  if (name.empty()) return refuse("name required");
  {
    auto conn = open_db();
    if (!st::get_device(conn, serial)) return refuse("device not found");
    conn.execute("UPDATE device SET name=? WHERE serial=?", {name, serial});
    conn.commit();
  }
  runtime::log("api.devices")->info("DEVICE renamed: {} -> {}", serial, name);
  return reply(ordered_json{{"ok", true}, {"serial", serial}, {"name", name}});
}

Response update_device_password(Request& req) {
  if (auto no = whole_terminal_refusal(req)) return *no;
  const std::string& serial = req.param("serial");
  const json body = body_object(req, true);
  const std::string password(base::trim(body_text(body, "password")));
  {
    auto conn = open_db();
    if (!st::get_device(conn, serial)) return refuse("device not found");
    // The masked key sent back as it was shown: the stored key stays as it is.
    if (password == kStoredKey) return reply(ordered_json{{"ok", true}, {"serial", serial}});
    conn.execute("UPDATE device SET password=? WHERE serial=?",
                 {password.empty() ? st::Value() : st::Value(password), serial});
    conn.commit();
  }
  runtime::log("api.devices")->info("DEVICE password updated: {}", serial);
  return reply(ordered_json{{"ok", true}, {"serial", serial}});
}

Response delete_device(Request& req) {
  if (auto no = whole_terminal_refusal(req)) return *no;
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
  service::collection::stop_sync_thread(serial);
  for (const auto& f : files) {
    if (f.empty()) continue;
    std::filesystem::remove(f);  // an archive already gone is no failure
  }
  return reply(ordered_json{{"ok", true}});
}

// ---- information panels and status ----------------------------------------------------------

std::string local_now_iso() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// One read of the connected client; null when that read fails, so one command a terminal
// does not support never spoils the rest of the panel.
template <class F>
ordered_json safe(F&& read) {
  try {
    return read();
  } catch (const std::exception&) {
    return nullptr;
  }
}

ordered_json pull_device_info(service::terminals::PullDriver& driver, const st::Row& dev) {
  zk::ZK& c = *driver._conn();
  safe([&] { return ordered_json(c.read_sizes()); });
  ordered_json capacity{{"users", c.users},   {"users_cap", c.users_cap},     {"fingers", c.fingers},
                        {"fingers_cap", c.fingers_cap}, {"faces", c.faces}, {"faces_cap", c.faces_cap},
                        {"cards", c.cards}, {"records", c.records},         {"rec_cap", c.rec_cap}};
  ordered_json device{{"serial", safe([&] { return ordered_json(c.get_serialnumber()); })},
                      {"name", safe([&] { return ordered_json(c.get_device_name()); })},
                      {"platform", safe([&] { return ordered_json(c.get_platform()); })},
                      {"mac", safe([&] { return ordered_json(c.get_mac()); })},
                      {"ip", dev["ip"].to_json()},
                      {"port", dev["port"].to_json()}};
  ordered_json firmware{{"kernel_version", safe([&] { return ordered_json(c.get_firmware_version()); })},
                        {"mcu_version", nullptr},
                        {"sensor_version", nullptr},
                        {"pcb_version", nullptr},
                        {"fp_version", safe([&] { return ordered_json(c.get_fp_version()); })},
                        {"face_version", safe([&] { return ordered_json(c.get_face_version().value_or(0)); })},
                        {"platform", safe([&] { return ordered_json(c.get_platform()); })}};
  ordered_json time = safe([&] { return ordered_json(c.get_time().str()); });
  ordered_json net = safe([&] {
    ordered_json n = ordered_json::object();
    for (const auto& [k, v] : c.get_network_params()) n[k] = v;
    return n;
  });
  // The lock state last: on some firmware it unsettles the session.
  ordered_json lock = safe([&] { return ordered_json(c.get_lock_state()); });
  ordered_json clock{{"device_time", time.is_null() ? ordered_json("None") : time}, {"net", net}, {"lock_state", lock}};
  return ordered_json{{"ok", true},         {"capacity", capacity}, {"device", device},
                      {"firmware", firmware}, {"clock", clock},     {"unreachable", false}};
}

// What the info route serves when the terminal is out of reach: the stored snapshot, else one
// built from the row once the terminal has been seen, else none.
std::optional<ordered_json> _info_snapshot(const st::Row& dev) {
  const std::string stored = row_text(dev, "info_json");
  if (!stored.empty()) {
    auto j = ordered_json::parse(stored, nullptr, false);
    if (j.is_object()) return j;
  }
  if (row_text(dev, "last_seen").empty()) return std::nullopt;
  auto col = [&](std::string_view k) { return dev.has(k) ? dev[k].to_json() : ordered_json(nullptr); };
  return ordered_json{
      {"device",
       {{"serial", col("serial")}, {"name", col("name")}, {"platform", col("platform")}, {"mac", col("mac")},
        {"ip", col("ip")}, {"port", col("port")}}},
      {"firmware",
       {{"kernel_version", col("firmware")}, {"fp_version", col("fp_version")}, {"platform", col("platform")},
        {"mcu_version", nullptr}, {"sensor_version", nullptr}, {"pcb_version", nullptr}, {"face_version", nullptr}}},
      {"capacity", nullptr},
      {"clock", nullptr},
      {"cached_at", col("last_seen")}};
}

void _remember_info(const std::string& serial, const ordered_json& payload) {
  try {
    ordered_json snap = payload;
    snap["cached_at"] = local_now_iso();
    auto conn = open_db();
    conn.execute("UPDATE device SET info_json=? WHERE serial=?", {snap.dump(), serial});
    conn.commit();
  } catch (const std::exception& e) {
    runtime::log("api.devices")->warn("device info cache write failed for {}: {}", serial, e.what());
  }
}

Response device_info(Request& req) {
  const std::string& serial = req.param("serial");
  std::optional<st::Row> row;
  {
    auto conn = open_db();
    row = st::get_device(conn, serial);
  }
  if (!row) return refuse("device not found");
  const auto snapshot = _info_snapshot(*row);
  const Terminals t = terminals();
  std::string failure;
  {
    svc::terminals::DeviceLockHolder lock(serial);
    service::terminals::PullDriver driver(row_text(*row, "ip"), static_cast<int>(row->value_or<std::int64_t>("port", 4370)),
                               key_of(row_text(*row, "password")), t.session_timeout);
    try {
      driver.connect();
      ordered_json payload = pull_device_info(driver, *row);
      _remember_info(serial, payload);
      try {
        driver.disconnect();
      } catch (const std::exception&) {
      }
      return reply(payload);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    try {
      driver.disconnect();
    } catch (const std::exception&) {
    }
  }
  if (!snapshot) return refuse(failure);
  // A cached reply always says the terminal is out of reach.
  ordered_json cached = *snapshot;
  cached["ok"] = true;
  cached["cached"] = true;
  cached["error"] = failure;
  cached["unreachable"] = true;
  return reply(cached);
}

Response device_status(Request& req) {
  const std::string& serial = req.param("serial");
  std::optional<st::Row> row;
  ordered_json counts;
  {
    auto conn = open_db();
    row = st::get_device(conn, serial);
    auto c = conn.query_one(
        "SELECT (SELECT COUNT(*) FROM device_user WHERE device_serial=?1) AS users, "
        "(SELECT COUNT(DISTINCT user_id) FROM template WHERE device_serial=?1) AS templates, "
        "(SELECT COUNT(*) FROM attendance WHERE device_serial=?1) AS attendance, "
        "(SELECT COUNT(*) FROM attendance WHERE device_serial=?1 "
        " AND date(timestamp) = date('now', 'localtime')) AS today",
        {serial});
    counts = c->to_json();
  }
  std::optional<ordered_json> hit;
  if (row) {
    hit = terminals().probe(row_text(*row, "ip"), static_cast<int>(row->value_or<std::int64_t>("port", 4370)),
                            row_text(*row, "password"), {});
  }
  return reply(ordered_json{{"ok", hit.has_value()},
                            {"info", hit ? storage::mask_device(*hit) : ordered_json(nullptr)},
                            {"counts", counts}});
}

// ---- operations -----------------------------------------------------------------------------

zk::DateTime local_now_clock() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  zk::DateTime dt;
  dt.year = tm.tm_year + 1900;
  dt.month = tm.tm_mon + 1;
  dt.day = tm.tm_mday;
  dt.hour = tm.tm_hour;
  dt.minute = tm.tm_min;
  dt.second = tm.tm_sec;
  return dt;
}

std::string iso_text(const zk::DateTime& dt) {
  std::string s = dt.str();
  if (s.size() > 10) s[10] = 'T';
  return s;
}

Response set_clock(Request& req) {
  if (auto no = whole_terminal_refusal(req)) return *no;
  const std::string& serial = req.param("serial");
  const json body = body_object(req, false);
  const std::string text = body_text(body, "time");
  zk::DateTime dt;
  if (!text.empty()) {
    auto wall = _read_iso_time(text);
    if (!wall) return refuse("time must be ISO (YYYY-MM-DDTHH:MM[:SS])");
    dt.year = wall->year;
    dt.month = wall->month;
    dt.day = wall->day;
    dt.hour = wall->hour;
    dt.minute = wall->minute;
    dt.second = wall->second;
  } else {
    dt = local_now_clock();
  }
  return reply(terminals().device_op(serial, [dt](service::terminals::PullDriver& d) {
    d.set_time(dt);
    return ordered_json(iso_text(d.get_time()));
  }));
}

// The unlock time of a command body: 3 when absent or not a whole number; none when it is a
// whole number outside 0 to 3600 (never wrapped into the terminal's unsigned tenths).
std::optional<int> unlock_seconds(const json& body) {
  auto it = body.find("seconds");
  if (it == body.end()) return 3;
  const json& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n <= 3600 ? std::optional<int>(static_cast<int>(n)) : std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n >= 0 && n <= 3600 ? std::optional<int>(static_cast<int>(n)) : std::nullopt;
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return 3;
    return d >= 0 && d <= 3600 ? std::optional<int>(static_cast<int>(d)) : std::nullopt;
  }
  if (v.is_string()) {
    const std::string s(base::trim(v.get<std::string>()));
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size()) return 3;
    for (std::size_t k = i; k < s.size(); ++k) {
      if (s[k] < '0' || s[k] > '9') return 3;
    }
    const bool negative = s[0] == '-';
    std::size_t first = s.find_first_not_of('0', i);
    const std::string digits = first == std::string::npos ? "0" : s.substr(first);
    if (digits.size() > 4) return std::nullopt;
    const int n = std::stoi(digits);
    if (negative && n != 0) return std::nullopt;
    return n <= 3600 ? std::optional<int>(n) : std::nullopt;
  }
  return 3;
}

Response device_command(Request& req) {
  if (auto no = whole_terminal_refusal(req)) return *no;
  const std::string& serial = req.param("serial");
  const json body = body_object(req, true);
  std::string cmd;
  if (auto it = body.find("cmd"); it != body.end() && !it->is_null()) cmd = it->is_string() ? it->get<std::string>() : it->dump();
  if (cmd == "clear_data" && body_text(body, "confirm") != "CLEAR_ALL") {
    return refuse("send confirm='CLEAR_ALL' to wipe all users + templates from device");
  }
  const auto seconds = unlock_seconds(body);
  static const std::map<std::string, std::function<ordered_json(service::terminals::PullDriver&, int)>> table = {
      {"restart", [](service::terminals::PullDriver& d, int) { d.restart(); return ordered_json(nullptr); }},
      {"poweroff", [](service::terminals::PullDriver& d, int) { d.poweroff(); return ordered_json(nullptr); }},
      {"clear_attendance", [](service::terminals::PullDriver& d, int) { d.clear_attendance(); return ordered_json(nullptr); }},
      {"clear_data", [](service::terminals::PullDriver& d, int) { d.clear_data(); return ordered_json(nullptr); }},
      {"disable", [](service::terminals::PullDriver& d, int) { d.disable_device(); return ordered_json("device disabled"); }},
      {"enable", [](service::terminals::PullDriver& d, int) { d.enable_device(); return ordered_json("device enabled"); }},
      {"unlock", [](service::terminals::PullDriver& d, int s) { d.unlock(s); return ordered_json(nullptr); }},
  };
  auto it = table.find(cmd);
  if (it == table.end()) return refuse("unknown command '" + cmd + "'");
  if (cmd == "unlock" && !seconds) return refuse("seconds must be between 0 and 3600");
  const auto op = it->second;
  const int s = seconds.value_or(3);
  return reply(terminals().device_op(serial, [op, s](service::terminals::PullDriver& d) { return op(d, s); }));
}

Response full_sync(Request& req) {
  const std::string& serial = req.param("serial");
  std::optional<st::Row> row;
  {
    auto conn = open_db();
    row = st::get_device(conn, serial);
  }
  if (!row) return refuse("unknown device");
  const Terminals t = terminals();
  ordered_json counts;
  try {
    svc::terminals::DeviceLockHolder lock(serial);
    counts = t.full_pull(*row);
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  ordered_json out{{"ok", true}};
  for (auto it = counts.begin(); it != counts.end(); ++it) out[it.key()] = it.value();
  return reply(out);
}

// Copies the source terminal's users and templates onto the connected target.
ordered_json copy_users(service::terminals::PullDriver& target, const st::Row& source, double timeout) {
  std::vector<zk::User> users;
  std::vector<zk::Finger> fingers;
  {
    service::terminals::PullDriver src(row_text(source, "ip"), static_cast<int>(source.value_or<std::int64_t>("port", 4370)),
                            key_of(row_text(source, "password")), timeout);
    src.connect();
    try {
      users = src.get_users();
      fingers = src.get_templates();
    } catch (...) {
      try {
        src.disconnect();
      } catch (const std::exception&) {
      }
      throw;
    }
    src.disconnect();
  }
  // Users by PIN in first-seen order; a later record with the same PIN replaces the earlier.
  std::vector<std::string> order;
  std::map<std::string, zk::User> by_pin;
  for (auto& u : users) {
    if (!by_pin.count(u.user_id)) order.push_back(u.user_id);
    by_pin.insert_or_assign(u.user_id, u);
  }
  std::map<std::string, service::terminals::FingerList> templates;
  for (const auto& f : fingers) {
    for (const auto& pin : order) {
      if (by_pin.at(pin).uid == f.uid) {
        templates[pin].emplace_back(f.fid, f.template_);
        break;
      }
    }
  }
  int pushed = 0, failed = 0;
  for (const auto& pin : order) {
    const zk::User& u = by_pin.at(pin);
    try {
      target.set_user(pin, u.name.empty() ? pin : u.name, std::to_string(u.card), u.privilege, std::nullopt);
      if (auto t = templates.find(pin); t != templates.end()) target.set_user_templates(pin, t->second);
      ++pushed;
    } catch (const std::exception& e) {
      runtime::log("api.devices")->warn("clone source->target user {} error: {}", pin, e.what());
      ++failed;
    }
  }
  return ordered_json{{"pushed", pushed}, {"failed", failed}};
}

Response clone_device(Request& req) {
  if (auto no = whole_terminal_refusal(req)) return *no;
  const json body = body_object(req, true);
  const std::string source(base::trim(body_text(body, "source")));
  std::vector<std::string> targets;
  if (auto it = body.find("targets"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) throw web::HttpError(422, std::string("targets: Input should be a valid list"));
    for (const auto& item : *it) {
      std::string s(base::trim(item.is_string() ? item.get<std::string>() : item.dump()));
      if (!s.empty()) targets.push_back(s);
    }
  }
  if (source.empty()) return refuse("source device required");
  if (targets.empty()) return refuse("at least one target device required");
  std::optional<st::Row> src;
  std::set<std::string> known;
  {
    auto conn = open_db();
    src = st::get_device(conn, source);
    if (!src) return refuse("unknown source device");
    for (const auto& row : st::get_devices(conn)) known.insert(row_text(row, "serial"));
  }
  std::string unknown;
  for (const auto& t : targets) {
    if (!known.count(t)) unknown += (unknown.empty() ? "" : ", ") + t;
  }
  if (!unknown.empty()) return refuse("unknown target device(s): " + unknown);
  const Terminals t = terminals();
  ordered_json results = ordered_json::object();
  const st::Row source_row = *src;
  for (const auto& target : targets) {
    if (target == source) continue;
    const double timeout = t.session_timeout;
    results[target] = t.device_op(target, [&source_row, timeout](service::terminals::PullDriver& d) {
      return copy_users(d, source_row, timeout);
    });
  }
  return reply(ordered_json{{"ok", true}, {"results", results}});
}

Response wake(Request& req) {
  const std::string& serial = req.param("serial");
  std::optional<st::Row> row;
  {
    auto conn = open_db();
    row = st::get_device(conn, serial);
  }
  if (!row) return refuse("unknown device");
  const std::string mac = row_text(*row, "mac");
  if (mac.empty()) return refuse("mac address not recorded for device");
  ordered_json sent;
  try {
    const Terminals t = terminals();
    sent = t.wake_sender ? svc::terminals::wake_on_lan(mac, "", t.wake_sender) : svc::terminals::wake_on_lan(mac);
  } catch (const std::invalid_argument& e) {
    return refuse(e.what());
  }
  if (!sent.value("ok", false)) return refuse(sent.value("error", std::string()));
  return reply(ordered_json{{"ok", true}, {"mac", mac}});
}

}  // namespace

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int days_in(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::optional<WallClock> _read_iso_time(std::string_view s) {
  WallClock t;
  if (!digits(s, 0, 4, t.year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, t.month) || s[7] != '-' ||
      !digits(s, 8, 2, t.day)) {
    return std::nullopt;
  }
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in(t.year, t.month)) return std::nullopt;
  std::size_t pos = 10;
  if (pos == s.size()) return t;
  if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, t.hour) || t.hour > 23) return std::nullopt;
  pos += 2;
  if (pos < s.size() && s[pos] == ':') {
    if (!digits(s, pos + 1, 2, t.minute) || t.minute > 59) return std::nullopt;
    pos += 3;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, pos + 1, 2, t.second) || t.second > 59) return std::nullopt;
      pos += 3;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        std::size_t n = 0;
        while (pos + 1 + n < s.size() && s[pos + 1 + n] >= '0' && s[pos + 1 + n] <= '9') ++n;
        if (n == 0 || n > 9) return std::nullopt;
        pos += 1 + n;
      }
    }
  }
  if (pos == s.size()) return t;
  // A zone designator: read and ignored.
  if (s[pos] == 'Z' && pos + 1 == s.size()) return t;
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  int zh = 0, zm = 0;
  if (!digits(s, pos + 1, 2, zh) || zh > 23) return std::nullopt;
  pos += 3;
  if (pos == s.size()) return t;
  if (s[pos] == ':') ++pos;
  if (!digits(s, pos, 2, zm) || zm > 59 || pos + 2 != s.size()) return std::nullopt;
  return t;
}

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
  r.get("/api/devices/{serial}/info", device_info);
  r.get("/api/devices/{serial}/status", device_status);
  r.post("/api/devices/{serial}/clock", set_clock);
  r.post("/api/devices/{serial}/command", device_command);
  r.get("/api/devices/{serial}", device_detail);
  r.post("/api/devices/{serial}/sync", full_sync);
  r.post("/api/devices/clone", clone_device);
  r.post("/api/devices/{serial}/wake", wake);
  r.del("/api/devices/{serial}", delete_device);
  return r;
}

}  // namespace talvo::app::api::routers::devices
