// The outbound address guard: whether the connector may talk to a receiver URL at all, judged
// from the URL's form and from the addresses its host stands for, and which addresses a request
// to it may then connect to.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::service::cloud {

// The addresses (text form) a host name stands for, in the resolver's order; none when the
// name cannot be resolved.
using Resolver = std::function<std::optional<std::vector<std::string>>(const std::string& host)>;

// The system resolver: stream sockets of any address family, no port.
std::optional<std::vector<std::string>> system_resolve(const std::string& host);

// An IPv4 or IPv6 address.
struct IpAddress {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  static std::optional<IpAddress> parse(const std::string& text);
  std::string text() const;
};

// Where an approved URL may be reached: its host (lower case, no brackets), its port and the
// addresses the guard approved for it. A request connects to these and to nothing else.
struct Target {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
};

// The refusal of a plain-HTTP receiver that is not on this machine.
inline constexpr std::string_view HTTPS_REQUIRED = "HTTPS is required for a receiver that is not on this machine";

struct Verdict {
  bool allowed = false;
  std::string message;  // empty when allowed
  Target target;        // filled when allowed
};

// The verdict on a receiver base URL under the network mode `net_access` ("lan" exactly: the
// receiver must be on the local network; anything else: a public host or this machine). A URL
// that cannot be read at all is refused with "invalid URL"; a plain-HTTP URL whose addresses are
// not all loopback ones with HTTPS_REQUIRED. Resolves the host with `resolve`
// (the system resolver when empty); opens no connection.
Verdict ssrf_guard(const std::string& base_url, const std::string& net_access, const Resolver& resolve = {});

// The address test.
bool addr_allowed(const IpAddress& ip, bool lan);
// True only for an IPv4 address inside 100.64.0.0/10.
bool is_cgnat(const IpAddress& ip);

}  // namespace talvo::app::service::cloud
