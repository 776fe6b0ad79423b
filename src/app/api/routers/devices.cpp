/*
 * Serves the registry of terminals: listing, discovery, adding one or many, changing address, name
 * or key, and removal. The handlers read and check the request, then leave the work to the service
 * layer or to storage. Access to terminals and peers goes through two sets of replaceable
 * functions, kept in globals under one mutex; terminals() and peers() return copies with each
 * empty slot filled by a live default. A caller of set_terminals or set_peers therefore fills in
 * only the slots it wants to replace.
 */
#include "app/api/routers/devices.hpp"

#include "app/api/access.hpp"
#include "app/api/body_fields.hpp"
#include "app/api/gate.hpp"
#include "app/api/reply.hpp"
#include "app/api/routers/devices_ops.hpp"
#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/collection/pull_session.hpp"
#include "app/service/terminals/discovery.hpp"
#include "app/service/terminals/driver.hpp"
#include "app/service/terminals/peer_claims.hpp"
#include "app/service/terminals/private_ranges.hpp"
#include "app/service/terminals/registry.hpp"
#include "app/storage/db.hpp"
#include "app/storage/devices.hpp"
#include "base/text.hpp"

#include <cmath>
#include <mutex>
#include <utility>

namespace talvo::app::api::routers::devices {

namespace st = talvo::app::storage;
namespace svc = talvo::app::service;
using nlohmann::ordered_json;
using web::json;
using web::Request;
using web::Response;

namespace {

// Guards both sets below. It is held only to copy or replace them, not while one of their
// functions runs.
std::mutex g_access_mutex;
Terminals g_terminals;
Peers g_peers;

}  // namespace

Terminals terminals() {
  Terminals t;
  {
    std::lock_guard lk(g_access_mutex);
    t = g_terminals;
  }
  // The defaults go into the copy, not into the global, so an empty slot stays empty there and is
  // filled anew on each call. The lock is already released here.
  if (!t.device_op) {
    t.device_op = [](const std::string& serial, const DeviceOp& fn) {
      // runtime::DB is read when the function is called, not when the slot is filled, so a later
      // change of the path is followed.
      return svc::terminals::device_op(serial, runtime::DB.string(), fn);
    };
  }
  if (!t.probe) {
    t.probe = [](const std::string& ip, int port, const std::string& key, const std::vector<std::string>& cands) {
      std::vector<svc::terminals::discovery::CandidateKey> keys(cands.begin(), cands.end());
      return svc::terminals::discovery::probe(ip, port, svc::terminals::stored_comm_key(key), keys);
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

std::optional<Response> whole_terminal_refusal(const Request& req) { return limited_refusal(req, "the whole terminal"); }

namespace {

Response reply(const ordered_json& value) { return Response::json(value); }

svc::terminals::PeerAccess peer_access() {
  // One copy supplies both functions, so they belong to the same set even if set_peers runs in
  // between.
  const Peers p = peers();
  return svc::terminals::PeerAccess{p.claimed_by, p.kick};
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
      // The value is compared before it is narrowed: 4294971666 is 2^32 + 4370 and could turn into
      // port 4370 if it were cut to 32 bits. Above 65535 n stays empty and the port is refused.
      if (it->get<std::uint64_t>() <= 65535u) n = static_cast<long long>(it->get<std::uint64_t>());
    } else {
      n = it->get<std::int64_t>();
    }
  } else if (it->is_number_float()) {
    const double d = it->get<double>();
    // Whole floats pass, so 4370.0 is port 4370 and 4370.5 is none. The bounds are tested before
    // the cast, because converting a double outside the integer type's range is undefined.
    if (std::isfinite(d) && d == std::trunc(d) && d >= 1 && d <= 65535) n = static_cast<long long>(d);
  } else if (it->is_string()) {
    n = base::parse_whole_number(it->get<std::string>());
  }
  // One test serves all the branches: it catches 0 and negatives, text that is no whole number,
  // and types such as true that took no branch.
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<int>(*n);
}

// ---- registry ----------------------------------------------------------------------------

Response list_devices(Request&) {
  auto conn = open_db();
  return reply(st::list_devices(conn));
}

Response get_device_users(Request& req) {
  const std::string& serial = req.param("serial");
  auto scope = scoped_pins(req);
  ordered_json users;
  {
    auto conn = open_db();
    users = st::device_users(conn, serial, scope);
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
  // The reply is built from the stored row, without contacting the terminal, and the row passes
  // through mask_device before it leaves.
  return reply(storage::mask_device(*row));
}

Response discover(Request& req) {
  const std::string subnet = req.query_param("subnet").value_or("");
  const std::string key(base::trim(req.query_param("key").value_or("")));
  const bool admin = is_admin(req);
  return answered([&] { return reply(svc::terminals::discover_terminals(subnet, key, admin, terminals().scan)); });
}

Response add_device(Request& req) {
  if (auto no = whole_terminal_refusal(req)) return *no;
  const json body = body_object(req, true);
  svc::terminals::NewTerminal add;
  // The site comes from the query string, while the terminal's own values come from the body.
  add.site_id = site_param(req);
  const Terminals t = terminals();
  const auto p = peer_access();
  add.ip = body_text(body, "ip");
  // For the key, "password" wins over "comm_key", while add.password keeps only what was sent as
  // "password". A body with just "comm_key": "5" gives key "5" and an empty password.
  add.key = body_text(body, "password");
  if (add.key.empty()) add.key = body_text(body, "comm_key");
  add.serial = body_text(body, "serial");
  add.password = body_text(body, "password");
  // An unusable port is not refused here but handed on as an empty optional, for add_terminal to
  // deal with.
  add.port = port_of(body);
  // Only these six members are copied, in the JSON type they were sent with; an absent one gets no
  // entry.
  for (const char* k : {"name", "model", "firmware", "platform", "mac", "fp_version"}) {
    if (auto it = body.find(k); it != body.end()) add.fields[k] = *it;
  }
  add.admin = is_admin(req);
  return answered([&] {
    const std::string stored = svc::terminals::add_terminal(add, t.probe, p);
    return reply(ordered_json{{"ok", true}, {"serial", stored}});
  });
}

Response add_devices_batch(Request& req) {
  if (auto no = whole_terminal_refusal(req)) return *no;
  const json body = body_object(req, true);
  const std::int64_t site_id = site_param(req);
  json items = json::array();
  if (auto it = body.find("devices"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) throw web::HttpError(422, std::string("devices: Input should be a valid list"));
    // The whole list is checked before the first terminal is added, so one malformed entry gives a
    // 422 and leaves no part of the batch added.
    for (const auto& item : *it) {
      if (!item.is_object()) throw web::HttpError(422, std::string("devices: Input should be a valid dictionary"));
    }
    items = *it;
  }
  // The shared key serves entries that send no "password" of their own. Here "comm_key" is asked
  // before "password", the reverse of add_device, so it wins when the body has both.
  std::string shared = body_text(body, "comm_key");
  if (shared.empty()) shared = body_text(body, "password");

  std::vector<svc::terminals::ListedTerminal> list;
  for (const auto& item : items) {
    svc::terminals::ListedTerminal one;
    one.ip = body_text(item, "ip");
    // An entry without an address is dropped here and does not reach add_terminals.
    if (one.ip.empty()) continue;
    one.sent_ip = item.at("ip");
    one.key = body_text(item, "password");
    if (one.key.empty()) one.key = shared;
    one.port = port_of(item);
    list.push_back(std::move(one));
  }
  const Terminals t = terminals();
  const auto added = svc::terminals::add_terminals(list, site_id, is_admin(req), t.probe, peer_access());
  return reply(ordered_json{{"ok", true}, {"added", added.added}, {"failed", added.failed}});
}

// ---- changes and removal ------------------------------------------------------------------

Response update_device_ip(Request& req) {
  if (auto no = whole_terminal_refusal(req)) return *no;
  const std::string& serial = req.param("serial");
  const json body = body_object(req, true);
  const std::string ip(base::trim(body_text(body, "ip")));
  if (ip.empty()) return refuse("IP address required");
  if (!svc::terminals::private_ranges::is_ip_address(ip)) return refuse("invalid IP address");
  return answered([&] {
    // The log line and the reply come after change_address returns; if it throws, the lambda is
    // left and no change is logged.
    svc::terminals::change_address(serial, ip, is_admin(req), terminals().probe);
    runtime::log("api.devices")->info("DEVICE IP updated: {} -> {}", serial, ip);
    return reply(ordered_json{{"ok", true}, {"serial", serial}, {"ip", ip}});
  });
}

Response rename_device(Request& req) {
  if (auto no = whole_terminal_refusal(req)) return *no;
  const std::string& serial = req.param("serial");
  const json body = body_object(req, true);
  const std::string name(base::trim(body_text(body, "name")));
  if (name.empty()) return refuse("name required");
  return answered([&] {
    svc::terminals::rename_terminal(serial, name);
    runtime::log("api.devices")->info("DEVICE renamed: {} -> {}", serial, name);
    return reply(ordered_json{{"ok", true}, {"serial", serial}, {"name", name}});
  });
}

Response update_device_password(Request& req) {
  if (auto no = whole_terminal_refusal(req)) return *no;
  const std::string& serial = req.param("serial");
  const json body = body_object(req, true);
  const std::string password(base::trim(body_text(body, "password")));
  return answered([&] {
    // An empty password is passed on and not refused, unlike an empty name or address above. Only
    // the log line depends on the result; the reply is the same either way.
    if (svc::terminals::change_key(serial, password)) {
      runtime::log("api.devices")->info("DEVICE password updated: {}", serial);
    }
    return reply(ordered_json{{"ok", true}, {"serial", serial}});
  });
}

Response delete_device(Request& req) {
  if (auto no = whole_terminal_refusal(req)) return *no;
  const std::string& serial = req.param("serial");
  return answered([&] {
    svc::terminals::remove_terminal(serial);
    return reply(ordered_json{{"ok", true}});
  });
}

}  // namespace

void set_terminals(Terminals t) {
  // Requests that already took a copy keep using it. An empty slot in t brings the live default
  // back.
  std::lock_guard lk(g_access_mutex);
  g_terminals = std::move(t);
}

void set_peers(Peers p) {
  std::lock_guard lk(g_access_mutex);
  g_peers = std::move(p);
}

web::Router make_router() {
  web::Router r;
  r.get("/api/devices", list_devices);
  r.get("/api/devices/{serial}/users", get_device_users);
  // This path also fits /api/devices/{serial}, registered further down. Keep it ahead of that one,
  // unless the router is known to rank fixed paths first.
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
