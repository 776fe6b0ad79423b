// Terminal discovery: finds terminals on a subnet and reads what they are, before they are
// registered or after they moved. Takes no terminal lock.
#pragma once

#include "app/service/terminals/pull.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::service::terminals::discovery {

// Port-test time-out of a probe (seconds); the probe's driver gets 16 times it.
inline constexpr double PROBE_TIMEOUT = 0.5;
inline constexpr int DEFAULT_PORT = 4370;
inline constexpr std::size_t DEFAULT_WORKERS = 32;
// A scan probes at most this many hosts.
inline constexpr std::size_t MAX_HOSTS = 512;

// What a probe found: the driver's description with "ip", "port", "password" (the key that
// worked, "" for key 0) and "locked" false added; or, when every key was refused, the
// locked stub {"ip", "port", "serial": "", "name": "ZK Terminal", "model": "CommKey
// Required", "firmware": "", "locked": true, "auth_required": true, "password": ""}.
using ProbeInfo = nlohmann::ordered_json;
// A candidate comm key; none stands for a missing value and is never tried.
using CandidateKey = std::optional<service::terminals::CommKey>;

// True when a TCP connection to ip:port (IPv4 only) is established within `timeout`
// seconds; false on refusal, time-out or any other failure. Sends nothing.
bool _port_open(const std::string& ip, int port, double timeout);

// The keys one probe tries, in order: `password` first, then each candidate that is not
// none and whose text form differs from every key already listed.
std::vector<service::terminals::CommKey> keys_to_try(const service::terminals::CommKey& password,
                                          const std::vector<CandidateKey>& candidate_keys);

// Tests the port, then tries the keys one after the other. None when the port is closed or
// any failure other than a refused key happens. A failure making the driver or ending a
// successful session passes on.
std::optional<ProbeInfo> probe(const std::string& ip, int port = DEFAULT_PORT,
                               const service::terminals::CommKey& password = std::int64_t{0},
                               const std::vector<CandidateKey>& candidate_keys = {},
                               double timeout = PROBE_TIMEOUT);

// The host addresses of a network text, ascending, at most `limit`: CIDR ("a.b.c.d/24",
// host bits allowed and cleared), a dotted mask in place of the length, or a bare address.
// A /30 or shorter leaves out the network and broadcast addresses; a /31 gives both, a /32
// one. An IPv6 network parses and gives no hosts. std::invalid_argument for anything else.
std::vector<std::string> subnet_hosts(std::string_view subnet, std::size_t limit = MAX_HOSTS);

// Probes the hosts of the network on `max_workers` threads and returns what answered, in
// host order (locked stubs included). Fails with the parse error before probing anything,
// or, once all probes have ended, with the error of the first failed probe in host order.
// `timeout` is each probe's port-test time-out.
std::vector<ProbeInfo> scan_subnet(std::string_view subnet, int port = DEFAULT_PORT,
                                   const std::vector<CandidateKey>& candidate_keys = {},
                                   std::size_t max_workers = DEFAULT_WORKERS, double timeout = PROBE_TIMEOUT);

}  // namespace talvo::app::service::terminals::discovery
