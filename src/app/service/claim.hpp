// Peer claims: tells other instances on the network which terminals this one owns.
#pragma once

#include <string>

namespace talvo::app::service::claim {

// TCP port of the claim service (not the server's own port).
inline constexpr int PORT = 45900;
// This instance's claim identifier: 10 hexadecimal digits made at random at start.
extern const std::string TALVO_ID;

// Starts the daemon threads "claim-serve" and "claim-announce" on the first call;
// later calls do nothing. Returns at once.
void start();

}  // namespace talvo::app::service::claim
