// Feeds arbitrary bytes as a peer's claim message: read from a socket, merged into the claim
// table, looked up. Nothing may crash or hang, and the table keeps its bounds.
#include "app/service/terminals/peer_claims.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace peer_claims = talvo::app::service::terminals::peer_claims;
  int fd[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) return 0;
  const std::size_t n = std::min<std::size_t>(size, 16384);  // fits the socket buffer: no blocking write
  if (n) [[maybe_unused]] auto w = ::send(fd[1], data, n, MSG_NOSIGNAL);
  ::close(fd[1]);
  try {
    auto msg = peer_claims::_read_msg(fd[0], 1.0);
    peer_claims::_merge(msg);
    if (msg && msg->is_object()) (void)peer_claims::_member_text(*msg, "talvo");
  } catch (const std::exception&) {
    // unreadable or malformed messages are refused, not crashes
  }
  ::close(fd[0]);
  const auto snap = peer_claims::_claims_snapshot();
  if (snap.size() > peer_claims::MAX_CLAIMS) __builtin_trap();
  for (const auto& [ip, rec] : snap) {
    if (rec.owner.empty() || rec.owner == peer_claims::TALVO_ID) __builtin_trap();
    if (std::count(ip.begin(), ip.end(), '.') != 3) __builtin_trap();
    (void)peer_claims::_lookup(ip);
  }
  return 0;
}
