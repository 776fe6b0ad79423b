#include "app/service/terminals/discovery.hpp"

#include "platform/pool.hpp"
#include "zk/exception.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>

namespace talvo::app::service::terminals::discovery {

bool _port_open(const std::string& ip, int port, double timeout) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return false;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool open = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, timeout));
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
  }
  ::close(fd);
  return open;
}

std::vector<service::terminals::CommKey> keys_to_try(const service::terminals::CommKey& password,
                                          const std::vector<CandidateKey>& candidate_keys) {
  std::vector<service::terminals::CommKey> keys{password};
  std::vector<std::string> seen{service::terminals::comm_key_text(password)};
  for (const auto& c : candidate_keys) {
    if (!c) continue;
    std::string text = service::terminals::comm_key_text(*c);
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
    seen.push_back(std::move(text));
    keys.push_back(*c);
  }
  return keys;
}

namespace {

ProbeInfo locked_stub(const std::string& ip, int port) {
  return ProbeInfo{{"ip", ip},          {"port", port},        {"serial", ""},
                   {"name", "ZK Terminal"}, {"model", "CommKey Required"}, {"firmware", ""},
                   {"locked", true},    {"auth_required", true}, {"password", ""}};
}

bool key_refused(const zk::ZKErrorResponse& e) {
  std::string text = e.what();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text.find("unauthenticated") != std::string::npos;
}

// Ends an attempt that already failed: the client may have dropped the session with the
// failure, and a refused end of it must not turn "no terminal here" into a failed scan.
void close_quietly(service::terminals::PullDriver& d) {
  try {
    d.disconnect();
  } catch (...) {
  }
}

}  // namespace

std::optional<ProbeInfo> probe(const std::string& ip, int port, const service::terminals::CommKey& password,
                               const std::vector<CandidateKey>& candidate_keys, double timeout) {
  if (!_port_open(ip, port, timeout)) return std::nullopt;
  for (const auto& key : keys_to_try(password, candidate_keys)) {
    service::terminals::PullDriver d(ip, port, key, 16 * timeout);
    ProbeInfo info;
    try {
      d.connect();
      info = d.get_info();
    } catch (const zk::ZKErrorResponse& e) {
      close_quietly(d);
      if (key_refused(e)) continue;
      return std::nullopt;
    } catch (const std::exception&) {
      close_quietly(d);
      return std::nullopt;
    }
    const std::string text = service::terminals::comm_key_text(key);
    info["ip"] = ip;
    info["port"] = port;
    info["password"] = service::terminals::comm_key_value(key) == 0 && (text.empty() || text == "0") ? "" : text;
    info["locked"] = false;
    d.disconnect();
    return info;
  }
  return locked_stub(ip, port);
}

// ---- network text ---------------------------------------------------------------------------

namespace {

// Four decimal parts 0-255, no leading zeros (a part "0" itself is fine), nothing else.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  std::uint32_t out = 0;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    const std::size_t len = j - i;
    if (len == 0 || len > 3 || (len > 1 && s[i] == '0')) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = i; k < j; ++k) v = v * 10 + static_cast<unsigned>(s[k] - '0');
    if (v > 255) return std::nullopt;
    out = (out << 8) | v;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.' || parts == 4) return std::nullopt;
    i = j + 1;
  }
  if (parts != 4) return std::nullopt;
  return out;
}

std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

// The prefix length of a dotted mask: a netmask (ones then zeros) or a host mask (zeros
// then ones).
std::optional<int> mask_length(std::uint32_t m) {
  for (int len = 0; len <= 32; ++len) {
    const std::uint32_t net = len == 0 ? 0 : ~std::uint32_t{0} << (32 - len);
    if (m == net || m == ~net) return len;
  }
  return std::nullopt;
}

bool is_ipv6_network(std::string_view s) {
  const auto slash = s.find('/');
  const std::string addr(s.substr(0, slash));
  in6_addr a6{};
  if (addr.find(':') == std::string::npos || ::inet_pton(AF_INET6, addr.c_str(), &a6) != 1) return false;
  if (slash == std::string_view::npos) return true;
  const auto len = s.substr(slash + 1);
  if (len.empty() || len.size() > 3) return false;
  unsigned v = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 128;
}

}  // namespace

std::vector<std::string> subnet_hosts(std::string_view subnet, std::size_t limit) {
  const auto fail = [&]() -> std::invalid_argument {
    std::string text = "'";
    text += subnet;
    text += "' does not appear to be an IPv4 or IPv6 network";
    return std::invalid_argument(text);
  };
  if (is_ipv6_network(subnet)) return {};  // no IPv4 host: nothing to probe
  const auto slash = subnet.find('/');
  const auto addr = parse_ipv4(subnet.substr(0, slash));
  if (!addr) throw fail();
  int len = 32;
  if (slash != std::string_view::npos) {
    const auto p = subnet.substr(slash + 1);
    if (p.empty()) throw fail();
    if (std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (p.size() > 2) throw fail();
      len = (p[0] - '0') * (p.size() == 2 ? 10 : 1) + (p.size() == 2 ? p[1] - '0' : 0);
      if (len > 32) throw fail();
    } else {
      const auto m = parse_ipv4(p);
      const auto l = m ? mask_length(*m) : std::nullopt;
      if (!l) throw fail();
      len = *l;
    }
  }
  const std::uint64_t size = std::uint64_t{1} << (32 - len);
  const std::uint32_t network = len == 0 ? 0 : *addr & (~std::uint32_t{0} << (32 - len));
  std::uint64_t first = network, last = network + size - 1;
  if (len <= 30) {
    ++first;
    --last;
  }
  std::vector<std::string> hosts;
  for (std::uint64_t a = first; a <= last && hosts.size() < limit; ++a) hosts.push_back(dotted(static_cast<std::uint32_t>(a)));
  return hosts;
}

std::vector<ProbeInfo> scan_subnet(std::string_view subnet, int port, const std::vector<CandidateKey>& candidate_keys,
                                   std::size_t max_workers, double timeout) {
  const auto hosts = subnet_hosts(subnet);
  std::vector<std::optional<ProbeInfo>> found(hosts.size());
  std::vector<std::exception_ptr> failed(hosts.size());
  platform::run_pool(hosts.size(), max_workers, [&](std::size_t i) {
    try {
      found[i] = probe(hosts[i], port, std::int64_t{0}, candidate_keys, timeout);
    } catch (...) {
      failed[i] = std::current_exception();
    }
  });
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
  std::vector<ProbeInfo> out;
  for (auto& f : found)
    if (f) out.push_back(std::move(*f));
  return out;
}

}  // namespace talvo::app::service::terminals::discovery
