// The terminal route group under /api/devices: the registry (list, discovery, add, change,
// removal), the information panels and status, and the operations on one terminal.
//
// Terminals are reached through `Terminals` and other instances through `Peers`; both
// default to the real services and tests put fakes in their place.
#pragma once

#include "app/storage/db.hpp"
#include "web/http.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvo::app::service::terminals {
class PullDriver;
}

namespace talvo::app::api::routers::devices {

// Work done inside a locked session with a registered terminal; returns the "result".
using DeviceOp = std::function<nlohmann::ordered_json(service::terminals::PullDriver&)>;

struct Terminals {
  // A locked session with the registered terminal: {"ok", "result"} or {"ok": false, "error"}.
  std::function<nlohmann::ordered_json(const std::string& serial, const DeviceOp& fn)> device_op;
  // Probe of one address: `key` first ("" stands for key 0), then each candidate key text.
  std::function<std::optional<nlohmann::ordered_json>(const std::string& ip, int port, const std::string& key,
                                                      const std::vector<std::string>& candidates)>
      probe;
  // Scan of a network text on port 4370, every host tried with key 0 and then the candidates.
  std::function<std::vector<nlohmann::ordered_json>(const std::string& subnet,
                                                    const std::vector<std::string>& candidates)>
      scan;
  // Sends the wake-on-LAN datagram to dest:port.
  std::function<void(const std::string& dest, int port, const std::string& bytes)> wake_sender;
  // Full pull of a terminal row (the caller holds the terminal's lock): the counts read.
  std::function<nlohmann::ordered_json(const storage::Row& device)> full_pull;
  // Time-out of the information route's own session (seconds).
  double session_timeout = 8.0;
};

struct Peers {
  // The instance that manages the terminal at this address, or none.
  std::function<std::optional<std::string>(const std::string& ip)> claimed_by;
  // Wakes the claim announcer.
  std::function<void()> kick;
};

// Replace the terminal and peer access; members left empty use the real services.
void set_terminals(Terminals t);
void set_peers(Peers p);

// The group's routes with their full paths.
web::Router make_router();

}  // namespace talvo::app::api::routers::devices
