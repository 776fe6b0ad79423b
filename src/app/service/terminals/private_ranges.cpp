/*
 * Turns address and network texts into numbers and tests them against one table of private IPv4
 * ranges. inet_pton does the address parsing, and IPv4 results are put in host byte order so that
 * masks and comparisons work on plain integers. parse_network reduces an IPv4 network to its first
 * and last address, which is what is_private_network checks. IPv6 texts are recognised, but no
 * IPv6 network counts as private.
 */
#include "app/service/terminals/private_ranges.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace talvo::app::service::terminals::private_ranges {

namespace {

// inet_pton needs a NUL-terminated text; an embedded NUL never parses.
bool pton(int family, std::string_view text, void* out) {
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return false;
  const std::string s(text);
  return ::inet_pton(family, s.c_str(), out) == 1;
}

std::optional<int> prefix_length(std::string_view text, int max) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

// base must have no bit set below its prefix, because the tests compare it with an address that is
// already masked.
struct Range {
  std::uint32_t base;
  int bits;
};
constexpr Range kPrivate[] = {
    {0x0A000000u, 8}, {0xAC100000u, 12}, {0xC0A80000u, 16}, {0xA9FE0000u, 16}, {0x7F000000u, 8}};

// Zero is a separate case because shifting a 32-bit value by 32 is undefined; 12 bits give
// 0xFFF00000.
std::uint32_t mask_of(int bits) { return bits == 0 ? 0u : ~std::uint32_t{0} << (32 - bits); }

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  in_addr a{};
  if (!pton(AF_INET, text, &a)) return std::nullopt;
  return ntohl(a.s_addr);
}

bool is_ip_address(std::string_view text) {
  in6_addr a6{};
  return parse_ipv4(text).has_value() || pton(AF_INET6, text, &a6);
}

bool is_private_ipv4(std::uint32_t addr) {
  for (const auto& r : kPrivate) {
    if ((addr & mask_of(r.bits)) == r.base) return true;
  }
  return false;
}

bool is_private_address(std::string_view ip) {
  const auto a = parse_ipv4(ip);
  return a && is_private_ipv4(*a);
}

std::optional<Network> parse_network(std::string_view text) {
  const auto slash = text.find('/');
  const std::string_view addr = text.substr(0, slash);
  const std::string_view len = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  const bool has_len = slash != std::string_view::npos;

  if (auto a = parse_ipv4(addr)) {
    int bits = 32;
    if (has_len) {
      if (auto n = prefix_length(len, 32)) {
        bits = *n;
      } else if (auto m = parse_ipv4(len)) {
        // A dotted mask: ones then zeros only.
        const std::uint32_t inv = ~*m;
        if ((inv & (inv + 1)) != 0) return std::nullopt;
        bits = 32 - __builtin_popcount(inv);
      } else {
        return std::nullopt;
      }
    }
    Network net;
    net.prefix = bits;
    net.first = *a & mask_of(bits);
    net.last = net.first | ~mask_of(bits);
    return net;
  }
  in6_addr a6{};
  if (pton(AF_INET6, addr, &a6)) {
    int bits = 128;
    if (has_len) {
      auto n = prefix_length(len, 128);
      if (!n) return std::nullopt;
      bits = *n;
    }
    Network net;
    net.ipv6 = true;
    net.prefix = bits;
    return net;
  }
  return std::nullopt;
}

bool is_private_network(const Network& net) {
  if (net.ipv6) return false;
  for (const auto& r : kPrivate) {
    const std::uint32_t m = mask_of(r.bits);
    if ((net.first & m) == r.base && (net.last & m) == r.base) return true;
  }
  return false;
}

}  // namespace talvo::app::service::terminals::private_ranges
