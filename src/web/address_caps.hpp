// How many connections one client address may hold on the servers of this process.
//
// When an address holds its cap, a new connection from it still gets in: the address's
// connection that has waited longest for a request head (idle between requests, or still
// sending its head) is closed to make room. Only when every one of them has a request in
// progress (or is a WebSocket) is the new one closed at once.
//
// Ordinary addresses have ServerOptions::max_connections_per_address. The loopback addresses
// and the generous addresses (a reverse proxy in front of the server carries every user's
// connections from one address) have the local cap.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace talvo::web {

inline constexpr std::size_t DEFAULT_LOCAL_ADDRESS_CAP = 1024;

struct AddressCaps {
  std::size_t local = DEFAULT_LOCAL_ADDRESS_CAP;
  std::vector<std::string> generous;  // addresses (as the peer address text) with the local cap
};

// Replaces the caps for connections accepted from now on.
void set_address_caps(AddressCaps caps);
AddressCaps address_caps();

}  // namespace talvo::web
