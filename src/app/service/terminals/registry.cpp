#include "app/service/terminals/registry.hpp"

#include "app/runtime/paths.hpp"
#include "app/service/collection/sync_threads.hpp"
#include "app/service/terminals/private_ranges.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/settings.hpp"
#include "app/storage/server_db.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>
#include <utility>

namespace talvo::app::service::terminals {

namespace st = talvo::app::storage;
using nlohmann::ordered_json;

namespace {

// The comm key stored for one terminal, for an add that sent "<set>": the key of the terminal
// with that serial, then the key of the terminal registered at that address. A stored key goes
// only to the address its own terminal is registered at, unless an administrator names
// another one. Empty when no such key is stored.
std::vector<std::string> own_stored_keys(st::Connection& conn, const std::string& serial, const std::string& ip,
                                         bool admin) {
  std::vector<std::string> keys;
  auto take = [&](const std::optional<st::Row>& row) {
    if (!row) return;
    const std::string k = st::device_text(*row, "password");
    if (k.empty() || std::find(keys.begin(), keys.end(), k) != keys.end()) return;
    if (!admin && st::device_text(*row, "ip") != ip) return;
    keys.push_back(k);
  };
  if (!serial.empty()) take(st::get_device(conn, serial));
  if (!ip.empty()) take(st::get_device_at(conn, ip));
  return keys;
}

// Probes an address for an add. `key` "<set>" tries the key stored for that same terminal
// (see own_stored_keys; key 0 not among them); otherwise only `key` is tried. None unless a
// session opened and the terminal's description was read.
std::optional<ordered_json> probe_for_add(const ProbeFn& probe, st::Connection& conn, const std::string& ip, int port,
                                          const std::string& key, const std::string& serial, bool admin) {
  std::optional<ordered_json> hit;
  if (key == STORED_KEY) {
    auto keys = own_stored_keys(conn, serial, ip, admin);
    if (keys.empty()) return std::nullopt;
    const std::string first = keys.front();
    keys.erase(keys.begin());
    hit = probe(ip, port, first, keys);
  } else {
    hit = probe(ip, port, key, {});
  }
  if (!hit || !hit->is_object() || hit->value("locked", false)) return std::nullopt;
  return hit;
}

bool keyed_move(const st::Row& row, const std::string& ip, bool admin) {
  return !(admin || st::device_text(row, "password").empty() || st::device_text(row, "ip") == ip);
}

// The same for a description about to be stored: it moves a registered terminal when it names
// that terminal's serial at another address and brings no key of its own.
bool moves_keyed_terminal(st::Connection& conn, const ordered_json& desc, bool admin) {
  if (admin) return false;
  const auto text = [&](const char* k) {
    auto it = desc.find(k);
    return it == desc.end() || it->is_null() ? std::string() : it->is_string() ? it->get<std::string>() : it->dump();
  };
  if (!text("password").empty()) return false;
  auto row = st::get_device(conn, text("serial"));
  return row && keyed_move(*row, text("ip"), admin);
}

std::optional<std::string> claimed(const PeerAccess& p, const std::string& ip) {
  // Only private space is asked about: the peers are found around the address.
  if (!private_ranges::is_private_address(ip)) return std::nullopt;
  return p.claimed_by(ip);
}

std::string claim_refusal(const std::string& owner) { return "already managed by talvo " + owner + " on this network"; }

// Stores a description and starts the terminal's sync thread.
void register_device(st::Connection& conn, ordered_json desc, std::int64_t site_id) {
  if (desc.contains("name") && desc["name"].is_string()) desc["name"] = std::string(base::trim(desc["name"].get<std::string>()));
  st::upsert_device(conn, desc, site_id);
  conn.commit();
  collection::start_sync_thread(desc["serial"].is_string() ? desc["serial"].get<std::string>() : desc["serial"].dump(),
                                collection::sync_interval());
}

// The description of a terminal the request names by serial; its "<set>" key is read off the
// terminal itself.
ordered_json described(const NewTerminal& add, const ProbeFn& probe, st::Connection& conn) {
  if (base::trim(add.ip).empty()) throw TerminalRefusal("IP address required");
  ordered_json desc{{"serial", add.serial}, {"ip", add.ip}, {"port", *add.port}};
  for (auto it = add.fields.begin(); it != add.fields.end(); ++it) desc[it.key()] = it.value();
  std::string password = add.password;
  if (password == STORED_KEY) {
    auto hit = probe_for_add(probe, conn, add.ip, *add.port, password, add.serial, add.admin);
    if (!hit) throw TerminalRefusal(UNREACHABLE);
    password = hit->value("password", std::string());
  }
  desc["password"] = password;
  return desc;
}

}  // namespace

CommKey stored_comm_key(const std::string& text) {
  if (text.empty()) return std::int64_t{0};
  return text;
}

std::string add_terminal(const NewTerminal& add, const ProbeFn& probe, const PeerAccess& peers) {
  auto conn = st::connect_server_db();
  if (auto owner = claimed(peers, add.ip)) throw TerminalRefusal(claim_refusal(*owner));
  if (!add.port) throw TerminalRefusal(UNREACHABLE);
  ordered_json desc;
  if (add.serial.empty()) {
    auto hit = probe_for_add(probe, conn, add.ip, *add.port, add.key, "", add.admin);
    if (!hit) throw TerminalRefusal(UNREACHABLE);
    desc = std::move(*hit);
  } else {
    desc = described(add, probe, conn);
  }
  // A registered terminal keeps its stored key when the description brings none.
  if (moves_keyed_terminal(conn, desc, add.admin)) throw KeyedMoveRefusal();
  const std::string stored = desc["serial"].get<std::string>();
  register_device(conn, std::move(desc), add.site_id);
  peers.kick();
  return stored;
}

AddedTerminals add_terminals(const std::vector<ListedTerminal>& list, std::int64_t site_id, bool admin,
                             const ProbeFn& probe, const PeerAccess& peers) {
  AddedTerminals out;
  auto conn = st::connect_server_db();
  for (const auto& item : list) {
    if (auto owner = claimed(peers, item.ip)) {
      out.failed.push_back(ordered_json{{"ip", item.sent_ip}, {"error", claim_refusal(*owner)}});
      continue;
    }
    std::optional<ordered_json> hit;
    if (item.port) hit = probe_for_add(probe, conn, item.ip, *item.port, item.key, "", admin);
    if (!hit) {
      out.failed.push_back(ordered_json{{"ip", item.sent_ip}, {"error", BATCH_UNREACHABLE}});
      continue;
    }
    if (moves_keyed_terminal(conn, *hit, admin)) {
      out.failed.push_back(ordered_json{{"ip", item.sent_ip}, {"error", KEYED_MOVE}});
      continue;
    }
    const std::string serial = hit->value("serial", std::string());
    register_device(conn, std::move(*hit), site_id);
    out.added.push_back(serial);
  }
  if (!out.added.empty()) peers.kick();
  return out;
}

namespace {

// Refuses an address another registered terminal holds.
void refuse_taken_address(st::Connection& conn, const std::string& serial, const std::string& ip) {
  if (auto other = st::other_device_at(conn, ip, serial))
    throw TerminalRefusal("IP address " + ip + " is already registered to terminal " + *other);
}

}  // namespace

void change_address(const std::string& serial, const std::string& ip, bool admin, const ProbeFn& probe) {
  int port = PullDriver::DEFAULT_PORT;
  std::string key;
  {
    auto conn = st::connect_server_db();
    auto row = st::get_device(conn, serial);
    if (!row) throw TerminalRefusal("device not found");
    if (keyed_move(*row, ip, admin)) throw KeyedMoveRefusal();
    refuse_taken_address(conn, serial, ip);
    if (!row->is_null("port")) port = static_cast<int>((*row)["port"].as_int());
    key = st::device_text(*row, "password");
  }  // no connection is held while the address is probed
  const auto hit = probe(ip, port, key, {});
  std::string status = "offline";
  if (hit && hit->is_object()) {
    if (hit->value("locked", false))
      throw TerminalRefusal("the terminal at " + ip + " does not accept the comm key of " + serial +
                            ", so its serial cannot be checked");
    const std::string reported = hit->value("serial", std::string());
    if (reported != serial)
      throw TerminalRefusal("the terminal at " + ip + " reports serial " + reported + ", not " + serial);
    status = "online";
  }
  auto conn = st::connect_server_db();
  if (!st::get_device(conn, serial)) throw TerminalRefusal("device not found");
  refuse_taken_address(conn, serial, ip);
  st::set_device_address(conn, serial, ip, status);
  conn.commit();
}

void rename_terminal(const std::string& serial, const std::string& name) {
  auto conn = st::connect_server_db();
  if (!st::get_device(conn, serial)) throw TerminalRefusal("device not found");
  st::set_device_name(conn, serial, name);
  conn.commit();
}

bool change_key(const std::string& serial, const std::string& password) {
  auto conn = st::connect_server_db();
  if (!st::get_device(conn, serial)) throw TerminalRefusal("device not found");
  // The masked key sent back as it was shown: the stored key stays as it is.
  if (password == STORED_KEY) return false;
  st::set_device_password(conn, serial, password);
  conn.commit();
  return true;
}

void remove_terminal(const std::string& serial) {
  std::vector<std::string> files;
  {
    auto conn = st::connect_server_db();
    if (!st::get_device(conn, serial)) throw TerminalRefusal("device not found");
    try {
      files = st::delete_device(conn, serial);
      conn.commit();
    } catch (const std::exception& e) {
      throw TerminalRefusal(e.what());
    }
  }
  collection::stop_sync_thread(serial);
  for (const auto& f : files) {
    if (f.empty()) continue;
    std::filesystem::remove(f);  // an archive already gone is no failure
  }
}

namespace {

// What the scan needs from the registry: the terminals known by serial and by address, the
// keys to try and the network to scan.
struct ScanPlan {
  std::set<std::string> serials, ips;
  std::vector<std::string> candidates;
  std::string subnet;
};

ScanPlan plan_scan(const std::string& subnet, const std::string& key, bool admin) {
  ScanPlan plan;
  plan.subnet = subnet;
  auto conn = st::connect_server_db();
  for (const auto& row : st::get_devices(conn)) {
    if (auto s = st::device_text(row, "serial"); !s.empty()) plan.serials.insert(s);
    if (auto ip = st::device_text(row, "ip"); !ip.empty()) plan.ips.insert(ip);
    if (auto k = st::device_text(row, "password"); admin && !k.empty()) plan.candidates.push_back(k);
  }
  if (!key.empty()) plan.candidates.insert(plan.candidates.begin(), key);
  if (plan.subnet.empty()) {
    auto settings = st::get_settings(conn);
    auto it = settings.find("scan_subnet");
    plan.subnet = it == settings.end() ? std::string("192.168.1.0/24") : it->second;
  }
  return plan;
}

}  // namespace

ordered_json discover_terminals(const std::string& subnet, const std::string& key, bool admin, const ScanFn& scan) {
  // The stored keys are tried only in an administrator's scan: anyone else could name an
  // address of their own and read a key off the session the scan opens there.
  const ScanPlan plan = plan_scan(subnet, key, admin);
  auto net = private_ranges::parse_network(plan.subnet);
  if (!net) throw TerminalRefusal("invalid subnet");
  if (!private_ranges::is_private_network(*net)) {
    throw TerminalRefusal("subnet must be private (RFC1918) \xE2\x80\x94 refusing to scan public space");
  }
  if (net->prefix < 24) throw TerminalRefusal("subnet scan range too large (maximum /24 allowed)");

  const auto hits = scan(plan.subnet, plan.candidates);
  ordered_json devices = ordered_json::array();
  for (auto hit : hits) {
    const std::string serial = hit.value("serial", std::string());
    const std::string ip = hit.value("ip", std::string());
    const bool registered = (!serial.empty() && plan.serials.count(serial)) || plan.ips.count(ip);
    // Only an administrator reads the stored keys that opened a terminal; others see
    // whether one did, or the key they sent themselves.
    if (!admin) {
      const std::string pw = hit.value("password", std::string());
      if (!(pw == key && !key.empty())) hit["password"] = pw.empty() ? "" : STORED_KEY;
    }
    hit["registered"] = registered;
    devices.push_back(std::move(hit));
  }
  return ordered_json{{"ok", true}, {"scanned", devices.size()}, {"devices", devices}};
}

}  // namespace talvo::app::service::terminals
