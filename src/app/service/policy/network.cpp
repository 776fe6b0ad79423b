#include "app/service/policy/network.hpp"

#include "app/runtime/paths.hpp"
#include "app/storage/kept.hpp"
#include "base/text.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace talvo::app::service::policy {

using base::parse_int;
using base::split;
using base::trim;
namespace {

struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

// An IPv4 address in four decimal octets (no leading zeros) or an IPv6 address in
// its text forms; a zone suffix ("%eth0") of an IPv6 address is ignored.
std::optional<IpAddress> parse_ip(std::string_view text) {
  std::string s(text);
  if (s.find(':') != std::string::npos) {
    if (const auto pct = s.find('%'); pct != std::string::npos && pct > 0) s.resize(pct);
  }
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

struct IpNetwork {
  IpAddress base;
  int prefix = 0;
};

// "addr", "addr/len", and for IPv4 also "addr/netmask" or "addr/hostmask".
// Bits of the address beyond the prefix are ignored.
std::optional<IpNetwork> parse_network(std::string_view piece) {
  const auto slash = piece.find('/');
  if (slash != std::string_view::npos && piece.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  const auto addr = parse_ip(piece.substr(0, slash));
  if (!addr) return std::nullopt;
  IpNetwork net{*addr, addr->bits()};
  if (slash == std::string_view::npos) return net;
  const std::string_view rest = piece.substr(slash + 1);
  if (rest.empty()) return std::nullopt;
  if (std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (rest.size() > 3) return std::nullopt;
    const int len = static_cast<int>(base::parse_int(rest).value_or(999));
    if (len > addr->bits()) return std::nullopt;
    net.prefix = len;
    return net;
  }
  if (addr->family != AF_INET) return std::nullopt;
  IpAddress mask_addr;
  if (inet_pton(AF_INET, std::string(rest).c_str(), mask_addr.bytes.data()) != 1) return std::nullopt;
  const std::uint32_t m = (std::uint32_t{mask_addr.bytes[0]} << 24) | (std::uint32_t{mask_addr.bytes[1]} << 16) |
                          (std::uint32_t{mask_addr.bytes[2]} << 8) | std::uint32_t{mask_addr.bytes[3]};
  const std::uint32_t inv = ~m;
  if ((inv & (inv + 1)) == 0) {  // ones then zeros: a netmask
    net.prefix = std::popcount(m);
  } else if ((m & (m + 1)) == 0) {  // zeros then ones: a host mask
    net.prefix = 32 - std::popcount(m);
  } else {
    return std::nullopt;
  }
  return net;
}

bool network_holds(const IpNetwork& net, const IpAddress& a) {
  if (net.base.family != a.family) return false;
  int left = net.prefix;
  for (std::size_t i = 0; left > 0; ++i, left -= 8) {
    const unsigned char mask = left >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - left));
    if ((net.base.bytes[i] & mask) != (a.bytes[i] & mask)) return false;
  }
  return true;
}

bool loopback_address(const IpAddress& a) {
  if (a.family == AF_INET) return a.bytes[0] == 127;
  static const std::array<unsigned char, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(mapped.begin(), mapped.end(), a.bytes.begin())) return a.bytes[12] == 127;
  return std::all_of(a.bytes.begin(), a.bytes.begin() + 15, [](unsigned char b) { return b == 0; }) && a.bytes[15] == 1;
}

// The name a Host header gives, lower case, without its port and brackets; none when the
// header cannot be read.
std::optional<std::string> host_name(std::string_view header) {
  std::string_view name = header;
  if (!name.empty() && name.front() == '[') {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view port = name.substr(close + 1);
    if (!port.empty() && (port.front() != ':' || !base::parse_int(port.substr(1)) || port.size() == 1))
      return std::nullopt;
    name = name.substr(1, close - 1);
  } else if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = name.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    name = name.substr(0, colon);
  }
  if (name.empty()) return std::nullopt;
  return base::lower(std::string(name));
}

// The machine's own names: its host name, and that name without its domain.
bool names_this_machine(const std::string& name) {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return false;
  const std::string own = base::lower(buf);
  return name == own || name == own.substr(0, own.find('.'));
}

// An address of one of the machine's interfaces.
bool own_interface(const IpAddress& a) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != a.family) continue;
    if (a.family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      found = std::equal(a.bytes.begin(), a.bytes.begin() + 4, reinterpret_cast<const unsigned char*>(&in->sin_addr));
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      found = std::equal(a.bytes.begin(), a.bytes.end(), in6->sin6_addr.s6_addr);
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

bool host_allowed(const std::optional<std::string>& host_header, const std::string& peer) {
  if (!host_header) {
    if (peer == "localhost") return true;
    const auto from = parse_ip(peer);
    return from && loopback_address(*from);
  }
  const auto name = host_name(*host_header);
  if (!name) return false;
  if (*name == "localhost") return true;
  if (const auto addr = parse_ip(*name)) {
    if (loopback_address(*addr) || own_interface(*addr)) return true;
  } else if (names_this_machine(*name)) {
    return true;
  }
  const auto settings = storage::cached_settings(runtime::DB.string());
  const auto it = settings->find("allowed_hosts");
  if (it == settings->end()) return false;
  for (const auto item : split(it->second, ',')) {
    const auto listed = host_name(trim(item));
    if (listed && *listed == *name) return true;
  }
  return false;
}

bool net_allowed(const std::string& host, const std::optional<storage::Settings>& st) {
  // An address that is not known is never taken for a local one.
  if (std::find(LOCAL_HOSTS.begin(), LOCAL_HOSTS.end(), host) != LOCAL_HOSTS.end()) return true;

  // Kept in memory and read again after any settings write or when the database file is
  // replaced: a change takes effect with the next request, and a client costs no read.
  std::shared_ptr<const storage::Settings> read;
  if (!st) read = storage::cached_settings(runtime::DB.string());
  const storage::Settings& settings = st ? *st : *read;

  const auto get = [&](const char* key) -> std::string {
    const auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
  };
  if (get("net_access") != "lan") return false;

  std::vector<std::string_view> pieces;
  const std::string allowlist = get("net_allowlist");
  for (const auto item : base::split(allowlist, ',')) {
    const auto piece = base::trim(item);
    if (!piece.empty()) pieces.push_back(piece);
  }
  if (pieces.empty()) return true;

  const auto addr = parse_ip(host);
  if (!addr) return false;
  for (const auto piece : pieces) {
    const auto net = parse_network(piece);
    if (net && network_holds(*net, *addr)) return true;
  }
  return false;
}
}  // namespace talvo::app::service::policy
