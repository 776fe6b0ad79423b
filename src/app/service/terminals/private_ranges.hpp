// Address and network texts, and the one test of what counts as private address space.
// Discovery, the terminal add routes and the peer claims use it so the server never knocks
// on public hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace talvo::app::service::terminals::private_ranges {

// A dotted-quad IPv4 address (inet_pton rules: four decimal parts, no leading zeros, no
// blanks), in host byte order. None for anything else.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
// True for an IPv4 or IPv6 address text (inet_pton rules).
bool is_ip_address(std::string_view text);

// 10/8, 172.16/12, 192.168/16, 169.254/16 (link-local) and 127/8 (loopback).
bool is_private_ipv4(std::uint32_t addr);
// True only for an IPv4 address text inside those ranges.
bool is_private_address(std::string_view ip);

// A network: its first and last IPv4 address, or an IPv6 network (addresses not kept).
struct Network {
  bool ipv6 = false;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  int prefix = 0;
};
// "a.b.c.d/len" (host bits allowed and cleared), "a.b.c.d/m.m.m.m" with a contiguous mask,
// a bare address (a /32), and the same forms for IPv6 ("x::/len", up to 128). None for
// anything else; never throws.
std::optional<Network> parse_network(std::string_view text);
// True when the network is IPv4 and both its first and last address are private.
bool is_private_network(const Network& net);

}  // namespace talvo::app::service::terminals::private_ranges
