#include "app/service/policy/network.hpp"

#include "app/runtime/paths.hpp"
#include "app/storage/kept.hpp"
#include "base/text.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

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

}  // namespace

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
