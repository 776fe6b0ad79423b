/*
 * Decides whether the connector may talk to an address, and to which IP addresses exactly.
 * `ssrf_guard` takes the URL apart, gets the addresses from the literal or a name lookup, and puts
 * each through `addr_allowed`, which sorts them by network tables. What passes goes to `approved`,
 * which limits plain HTTP to loopback. The verdict carries the checked addresses, so that a caller
 * can connect to those and need not look the name up again.
 */
#include "app/service/cloud/guard.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace talvo::app::service::cloud {

namespace {

// A network as its first address and the number of leading bits that must match.
struct Net {
  IpAddress base;
  int bits;
};

// The parse result is used unchecked, so `text` must be a valid address; it is meant for the
// constants here, not for input.
Net net(const char* text, int bits) { return Net{*IpAddress::parse(text), bits}; }

bool in(const IpAddress& ip, const Net& n) {
  if (ip.v4 != n.base.v4) return false;
  int bits = n.bits;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((ip.bytes[i] & mask) != (n.base.bytes[i] & mask)) return false;
  }
  return true;
}

bool in_any(const IpAddress& ip, const std::vector<Net>& nets) {
  return std::any_of(nets.begin(), nets.end(), [&](const Net& n) { return in(ip, n); });
}

const std::vector<Net>& v4_non_global() {
  static const std::vector<Net> t = {
      net("0.0.0.0", 8),       net("10.0.0.0", 8),      net("127.0.0.0", 8),     net("169.254.0.0", 16),
      net("172.16.0.0", 12),   net("192.0.0.0", 24),    net("192.0.0.170", 31),  net("192.0.2.0", 24),
      net("192.168.0.0", 16),  net("198.18.0.0", 15),   net("198.51.100.0", 24), net("203.0.113.0", 24),
      net("240.0.0.0", 4),     net("255.255.255.255", 32)};
  return t;
}
const std::vector<Net>& v4_global_exceptions() {
  static const std::vector<Net> t = {net("192.0.0.9", 32), net("192.0.0.10", 32)};
  return t;
}
const std::vector<Net>& v6_non_global() {
  static const std::vector<Net> t = {
      net("::1", 128),       net("::", 128),        net("::ffff:0:0", 96), net("64:ff9b:1::", 48),
      net("100::", 64),      net("2001::", 23),     net("2001:db8::", 32), net("2002::", 16),
      net("3fff::", 20),     net("fc00::", 7),      net("fe80::", 10)};
  return t;
}
// All of these lie inside 2001::/23 of the table above and are taken out of it again.
const std::vector<Net>& v6_global_exceptions() {
  static const std::vector<Net> t = {net("2001:1::1", 128), net("2001:1::2", 128), net("2001:3::", 32),
                                     net("2001:4:112::", 48), net("2001:20::", 28), net("2001:30::", 28)};
  return t;
}
// A second net for IPv6 outside LAN mode: 64:ff9b::1 is in no entry of the non-global table, but
// falls under ::/8 here and is refused.
const std::vector<Net>& v6_reserved() {
  static const std::vector<Net> t = {net("::", 8),     net("100::", 8),   net("200::", 7),   net("400::", 6),
                                     net("800::", 5),  net("1000::", 4),  net("4000::", 3),  net("6000::", 3),
                                     net("8000::", 3), net("a000::", 3),  net("c000::", 3),  net("e000::", 4),
                                     net("f000::", 5), net("f800::", 6),  net("fe00::", 9)};
  return t;
}

bool non_global(const IpAddress& ip) {
  if (ip.v4) return in_any(ip, v4_non_global()) && !in_any(ip, v4_global_exceptions());
  return in_any(ip, v6_non_global()) && !in_any(ip, v6_global_exceptions());
}
bool is_global(const IpAddress& ip) { return ip.v4 ? !non_global(ip) && !is_cgnat(ip) : !non_global(ip); }
bool is_multicast(const IpAddress& ip) { return ip.v4 ? in(ip, net("224.0.0.0", 4)) : in(ip, net("ff00::", 8)); }
bool is_unspecified(const IpAddress& ip) { return ip.v4 ? in(ip, net("0.0.0.0", 32)) : in(ip, net("::", 128)); }
bool is_loopback(const IpAddress& ip) { return ip.v4 ? in(ip, net("127.0.0.0", 8)) : in(ip, net("::1", 128)); }
bool is_link_local(const IpAddress& ip) { return ip.v4 ? in(ip, net("169.254.0.0", 16)) : in(ip, net("fe80::", 10)); }
bool is_reserved(const IpAddress& ip) { return ip.v4 ? in(ip, net("240.0.0.0", 4)) : in_any(ip, v6_reserved()); }

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The scheme of a text that does not read as a URL, when it has one.
std::string leading_scheme(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return {};
  }
  return lower(url.substr(0, colon));
}

Verdict refuse(std::string message) { return Verdict{false, std::move(message), {}}; }

// Plain HTTP carries the connector's token in the clear: it may only go to a receiver on this
// machine, every address of the target a loopback one.
Verdict approved(const std::string& scheme, Target target) {
  if (scheme != "https") {
    for (const auto& text : target.addresses) {
      auto ip = IpAddress::parse(text);
      if (ip && !ip->v4 && in(*ip, net("::ffff:0:0", 96))) {
        IpAddress v4;
        v4.v4 = true;
        std::copy(ip->bytes.begin() + 12, ip->bytes.end(), v4.bytes.begin());
        ip = v4;
      }
      if (!ip || !is_loopback(*ip)) return refuse(std::string(HTTPS_REQUIRED));
    }
  }
  return Verdict{true, {}, std::move(target)};
}

}  // namespace

// Tries IPv4, then IPv6. `inet_pton` wants all four decimal parts, so short forms such as "127.1"
// are refused. The bytes are kept in network order, first part first, which the prefix comparison
// relies on.
std::optional<IpAddress> IpAddress::parse(const std::string& text) {
  IpAddress ip;
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

// Gives one normal spelling per address, "0:0:0:0:0:0:0:1" becoming "::1"; `ssrf_guard` relies on
// it to spot duplicates.
std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<std::vector<std::string>> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the lookup would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    else if (p->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

bool is_cgnat(const IpAddress& ip) { return ip.v4 && in(ip, net("100.64.0.0", 10)); }

bool addr_allowed(const IpAddress& given, bool lan) {
  IpAddress ip = given;
  // The mapped range is itself in the non-global table, so the inner IPv4 address has to be judged
  // instead of its wrapping.
  if (!ip.v4 && in(ip, net("::ffff:0:0", 96))) {
    IpAddress v4;
    v4.v4 = true;
    std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
    ip = v4;
  }
  if (is_multicast(ip) || is_unspecified(ip)) return false;
  if (is_loopback(ip)) return true;
  if (is_cgnat(ip)) return lan;
  if (lan) return non_global(ip) || is_link_local(ip);
  return is_global(ip) && !is_reserved(ip);
}

Verdict ssrf_guard(const std::string& base_url, const std::string& net_access, const Resolver& resolve) {
  auto parsed = boost::urls::parse_uri(base_url);
  // A text that does not parse is still refused in either case; only the message depends on the
  // scheme.
  if (!parsed) {
    const std::string scheme = leading_scheme(base_url);
    if (scheme != "http" && scheme != "https") return refuse("URL must be http or https");
    return refuse("invalid URL");
  }
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = lower(std::string(u.scheme()));
  if (scheme != "http" && scheme != "https") return refuse("URL must be http or https");
  if (u.has_userinfo() && (!u.user().empty() || (u.has_password() && !u.password().empty())))
    return refuse("URL must not contain credentials");
  if (!u.has_authority()) return refuse("invalid URL");
  const auto type = u.host_type();
  std::string host;
  if (type == boost::urls::host_type::ipv6 || type == boost::urls::host_type::ipvfuture) {
    // The host address is taken without the square brackets of the URL, as `IpAddress::parse`
    // accepts none.
    std::string enc(u.encoded_host_address());
    host = lower(enc);
  } else {
    host = lower(std::string(u.host()));
  }
  if (host.empty()) return refuse("invalid URL");

  Target target;
  target.host = host;
  target.port = u.has_port() ? u.port_number() : (scheme == "https" ? 443 : 80);
  if (u.has_port() && target.port == 0) return refuse("invalid URL");

  const bool lan = net_access == "lan";
  // A literal address is checked directly and needs no name lookup.
  if (type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6) {
    auto ip = IpAddress::parse(host);
    if (!ip || !addr_allowed(*ip, lan)) return refuse("URL resolved to disallowed address");
    target.addresses.push_back(ip->text());
    return approved(scheme, std::move(target));
  }

  const auto found = resolve ? resolve(host) : system_resolve(host);
  if (!found || found->empty()) return refuse("DNS resolution failed");
  // Every address of the name must pass, since a connection could go to any one of them.
  // Duplicates are dropped by their normal spelling, and the order of the lookup is kept.
  for (const auto& text : *found) {
    auto ip = IpAddress::parse(text);
    if (!ip || !addr_allowed(*ip, lan)) return refuse("URL resolved to disallowed address");
    const std::string norm = ip->text();
    if (std::find(target.addresses.begin(), target.addresses.end(), norm) == target.addresses.end())
      target.addresses.push_back(norm);
  }
  return approved(scheme, std::move(target));
}

}  // namespace talvo::app::service::cloud
