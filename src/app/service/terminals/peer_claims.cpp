/*
 * Lets running instances on the same private networks tell each other which terminal addresses
 * they have registered, so that one can ask whether another holds an address. Both ends of a TCP
 * connection send one line of JSON with their id and device list and merge the line they receive,
 * so one exchange informs both sides. Merged claims live in one table behind one mutex and age
 * out. A listener thread answers peers, an announcer thread sweeps the networks at an interval or
 * when kicked, and an ownership question runs a sweep of its own before it looks in the table.
 */
#include "app/service/terminals/peer_claims.hpp"

#include "app/service/terminals/private_ranges.hpp"

#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "base/crypto.hpp"
#include "base/json_text.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/server_db.hpp"
#include "platform/pool.hpp"
#include "platform/threads.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace talvo::app::service::terminals::peer_claims {

namespace {

std::string random_id() { return base::random_hex(5); }

// The claim table and its guard; never destroyed (detached threads use it until exit).
struct Table {
  // Keyed by address, so an address has one owner at a time. The mutex guards the time of the last
  // warning as well.
  std::mutex lock;
  std::map<std::string, ClaimRecord> claims;
  std::optional<double> last_full_warning;
};
Table& table() {
  static Table& t = *new Table();
  return t;
}

// Wall-clock seconds, used for the age of claims; a clock set in the tuning replaces it. Network
// deadlines use the steady clock instead, so a change of the system time does not stretch or cut a
// wait.
double now() {
  const auto& clock = tuning().clock;
  if (clock) return clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using Clock = std::chrono::steady_clock;

// A negative duration counts as zero, giving a deadline that is already due.
Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
}

// Waits until fd is ready for `events` or the deadline passes (then throws a time-out).
void wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out again on each pass, so interrupted or capped polls do not extend the deadline.
    // Less than a millisecond rounds down to 0 and counts as passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw std::system_error(std::make_error_code(std::errc::timed_out), "claim exchange");
    pollfd p{fd, events, 0};
    // The cap keeps a long remainder within poll's int argument; the loop simply polls again.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    // Also true for an error or hang-up on the socket, which the caller's next socket call then
    // reports.
    if (r > 0) return;
    if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  }
}

void send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    wait_ready(fd, POLLOUT, deadline);
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process. MSG_DONTWAIT keeps accepted sockets, which are blocking, from waiting past the
    // deadline inside send.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "send");
    // send may take only part of the bytes; the loop goes on from there.
    sent += static_cast<std::size_t>(n);
  }
}

std::optional<nlohmann::json> read_until(int fd, Clock::time_point deadline) {
  std::string buf;
  char chunk[RECV_CHUNK];
  // The size is tested before each read, so the buffer can pass READ_LIMIT by less than one chunk.
  while (buf.find('\n') == std::string::npos && buf.size() < READ_LIMIT) {
    wait_ready(fd, POLLIN, deadline);
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "recv");
    // A peer that closes without a newline has still finished its message; if it sent nothing at
    // all the result is none.
    if (n == 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  if (buf.empty()) return std::nullopt;
  // Text after the first newline is dropped. Malformed JSON throws, and the callers treat that as
  // a failed exchange.
  return nlohmann::json::parse(buf.substr(0, buf.find('\n')));
}

// Four decimal parts 0-255 (leading zeros allowed), nothing else.
bool dotted_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = i;
    unsigned v = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 3) v = v * 10 + static_cast<unsigned>(s[j++] - '0');
    // No digit at this place means an empty part, as in "1.2..4" or after a trailing dot. A part
    // of four digits stops after three, and the fourth then fails the test for a dot.
    if (j == i || v > 255) return false;
    ++parts;
    if (j == s.size()) return parts == 4;
    if (s[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
}

// Null, false, zero, and empty text, lists and objects all count as a member that was not given.
bool is_empty_value(const nlohmann::json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return v.empty();  // array, object, binary
}

int count_dots(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '.')); }

// "a.b.c.0/24" of an address with exactly three dots; throws std::invalid_argument when
// the part before the last dot is no IPv4 network prefix.
std::string net24(std::string_view ip) {
  // For "a.b.c.d" this is "a.b.c", returned without the ".0" that is added only for the check. The
  // last part is not looked at.
  const std::string prefix(ip.substr(0, ip.rfind('.')));
  if (!dotted_ipv4(prefix + ".0")) throw std::invalid_argument("'" + std::string(ip) + "' is no IPv4 address");
  return prefix;
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

// Drawn once when the process starts and not stored, so after a restart peers see a new owner.
const std::string TALVO_ID = random_id();

// Read without a lock by the threads here, so values belong in place before start().
Tuning& tuning() {
  static Tuning& t = *new Tuning();
  return t;
}

Control& control() {
  static Control& c = *new Control();
  return c;
}

void Control::request_stop() {
  {
    // Setting the flag under the mutex keeps the announcer from testing it and then missing the
    // notification. The listener sees it once its current poll or connection ends.
    std::lock_guard<std::mutex> lk(mutex);
    stop = true;
  }
  cv.notify_all();
}

bool Control::stopping() {
  std::lock_guard<std::mutex> lk(mutex);
  return stop;
}

// ---- messages ---------------------------------------------------------------------------------

nlohmann::ordered_json _our_devices() {
  auto conn = storage::connect_server_db();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : storage::get_devices(conn)) {
    nlohmann::ordered_json entry;
    const auto& ip = row["ip"];
    // A missing address stays null in the message; _merge on the other side passes over such a
    // device.
    entry["ip"] = ip.is_null() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(ip.as_text());
    entry["serial"] = row["serial"].as_text();
    list.push_back(std::move(entry));
  }
  return list;
}

std::string _payload() {
  nlohmann::ordered_json msg;
  msg["talvo"] = TALVO_ID;
  msg["devices"] = _our_devices();
  // The newline is what ends the message for read_until. JSON escapes line breaks within strings,
  // so none can cut it short.
  return base::compact_ascii_json(msg) + "\n";
}

std::optional<nlohmann::json> _read_msg(int fd, double deadline_s) { return read_until(fd, after(deadline_s)); }

std::string _member_text(const nlohmann::json& msg, std::string_view key) {
  const auto it = msg.find(key);
  if (it == msg.end() || is_empty_value(*it)) return "";
  if (it->is_string()) return it->get<std::string>();
  // A value of another type is kept as its JSON text, so the number 12 becomes "12".
  return base::compact_ascii_json(*it);
}

void _merge(const std::optional<nlohmann::json>& msg) {
  if (!msg || !msg->is_object()) return;
  const std::string sender = _member_text(*msg, "talvo");
  // A sweep covers whole networks and so can reach this process's own listener; its own id must
  // not enter the table as a foreign claim.
  if (sender.empty() || sender == TALVO_ID) return;
  const double t = now();
  const auto devs = msg->find("devices");
  // An empty list withdraws nothing: the sender's earlier claims stay until they expire or are
  // replaced.
  if (devs == msg->end() || is_empty_value(*devs)) return;
  if (!devs->is_array()) throw std::invalid_argument("claim message: devices is not a list");
  Table& tb = table();
  std::lock_guard<std::mutex> lk(tb.lock);
  for (const auto& el : *devs) {
    // Devices before the bad one are already merged and stay so.
    if (!el.is_object()) throw std::invalid_argument("claim message: a device is not an object");
    const std::string ip = _member_text(el, "ip");
    if (ip.empty() || !dotted_ipv4(ip)) continue;
    ClaimRecord rec{_member_text(el, "serial"), sender, t};
    auto found = tb.claims.find(ip);
    // The latest message wins, even over another owner. Replacing needs no room, so known
    // addresses are refreshed in a full table too.
    if (found != tb.claims.end()) {
      found->second = std::move(rec);
      continue;
    }
    // Expired claims are cleared here only when room is needed; the size is then tested again,
    // since there may have been none.
    if (tb.claims.size() >= MAX_CLAIMS)
      std::erase_if(tb.claims, [t](const auto& kv) { return t - kv.second.seen > TTL; });
    if (tb.claims.size() >= MAX_CLAIMS) {
      // The first full table warns at once, later ones at most once per FULL_WARNING_EVERY
      // seconds, so a large message does not flood the log.
      if (!tb.last_full_warning || t - *tb.last_full_warning >= FULL_WARNING_EVERY) {
        tb.last_full_warning = t;
        app::runtime::log("api")->warn("LAN CLAIMS: claim table full ({} addresses) — new addresses dropped",
                                      MAX_CLAIMS);
      }
      continue;
    }
    tb.claims.emplace(ip, std::move(rec));
  }
}

std::optional<std::string> _lookup(const std::string& ip) {
  const double t = now();
  Table& tb = table();
  std::lock_guard<std::mutex> lk(tb.lock);
  // Expired claims go before the search, so a silent peer stops owning its addresses. A claim
  // exactly TTL seconds old still counts.
  std::erase_if(tb.claims, [t](const auto& kv) { return t - kv.second.seen > TTL; });
  const auto it = tb.claims.find(ip);
  if (it == tb.claims.end() || it->second.owner == TALVO_ID) return std::nullopt;
  return it->second.owner;
}

std::vector<std::pair<std::string, ClaimRecord>> _claims_snapshot() {
  Table& tb = table();
  std::lock_guard<std::mutex> lk(tb.lock);
  // A copy, so the caller can walk it without holding the lock.
  return {tb.claims.begin(), tb.claims.end()};
}

void _clear_claims() {
  Table& tb = table();
  std::lock_guard<std::mutex> lk(tb.lock);
  tb.claims.clear();
  // Lets the next full table warn at once.
  tb.last_full_warning.reset();
}

// ---- exchanges --------------------------------------------------------------------------------

void _exchange(const std::string& ip, const std::string& payload) {
  // Declared outside the try so that the close at the end also covers a thrown failure; the early
  // returns close for themselves.
  int fd = -1;
  try {
    const Tuning& tn = tuning();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(tn.port));
    if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return;
    // Non-blocking, so that connect returns at once and the wait is bounded by connect_timeout and
    // not by the system's own, much longer limit.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINPROGRESS) {
        close_fd(fd);
        return;
      }
      wait_ready(fd, POLLOUT, after(tn.connect_timeout));
      // A socket becomes writable when the connection fails as well; SO_ERROR tells which of the
      // two happened.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        close_fd(fd);
        return;
      }
    }
    // One deadline for sending and reading together, counted from the moment the connection
    // stands.
    const auto deadline = after(tn.exchange_deadline);
    send_all(fd, payload, deadline);
    _merge(read_until(fd, deadline));
  } catch (...) {
    // A peer that is absent, slow or speaks nonsense is no error of ours.
  }
  close_fd(fd);
}

std::vector<std::string> _peers(const std::string& target_ip) {
  // A set, so terminals on the same network cause one sweep of it, not one each.
  std::set<std::string> nets;
  // Only private networks are asked: a public address never makes us knock on 254 hosts.
  if (count_dots(target_ip) == 3) {
    const std::string net = net24(target_ip);
    if (private_ranges::is_private_address(target_ip)) nets.insert(net);
  }
  for (const auto& dev : _our_devices()) {
    if (!dev["ip"].is_string()) continue;
    const std::string ip = dev["ip"].get<std::string>();
    if (count_dots(ip) != 3 || !private_ranges::is_private_address(ip)) continue;
    try {
      nets.insert(net24(ip));
    } catch (const std::invalid_argument&) {
      // A stored address that is no IPv4 address names no network to ask.
    }
  }
  std::vector<std::string> out;
  // Hosts 1 to 254 of each network, leaving out 0 and 255: two networks give 508 addresses.
  out.reserve(nets.size() * 254);
  for (const auto& n : nets) {
    // Normalise the prefix's parts ("010" -> "10") for the dotted hosts.
    unsigned a = 0, b = 0, c = 0;
    // %u reads decimal, so "010" gives 10. The rewriting matters because inet_pton in _exchange
    // refuses leading zeros and would skip the host.
    std::sscanf(n.c_str(), "%u.%u.%u", &a, &b, &c);
    const std::string p = std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + ".";
    for (int h = 1; h <= 254; ++h) out.push_back(p + std::to_string(h));
  }
  return out;
}

std::optional<std::string> claimed_by(const std::string& ip) {
  // Only private addresses can be claimed; others are answered without any traffic.
  if (ip.empty() || count_dots(ip) != 3 || !private_ranges::is_private_address(ip)) return std::nullopt;
  const auto peers = _peers(ip);
  // Every peer of a round is sent the same list: read it once, not once per address asked.
  const std::string payload = _payload();
  platform::run_pool(peers.size(), 64, [&](std::size_t i) { _exchange(peers[i], payload); });
  // Looked up after the round, so fresh answers count. A peer that stayed silent this time is
  // still named while its earlier claim has not expired.
  return _lookup(ip);
}

void kick() {
  Control& c = control();
  {
    std::lock_guard<std::mutex> lk(c.mutex);
    // The flag outlives the notification: a kick during a sweep makes the next wait end at once,
    // and several kicks before that lead to one sweep.
    c.kicked = true;
  }
  c.cv.notify_all();
}

// ---- listener and announcer -----------------------------------------------------------------

void _serve_connection(int fd) {
  try {
    // Covers reading and answering together. Peers are served one after another, so this bounds
    // how long a slow one holds up the next.
    const auto deadline = after(tuning().serve_deadline);
    auto msg = read_until(fd, deadline);
    // A message that cannot be parsed or merged throws, and the peer gets no reply. One that
    // closes its sending side without a message still gets our list.
    _merge(msg);
    send_all(fd, _payload(), deadline);
  } catch (...) {
    // Whatever went wrong with this peer, the next one is served.
  }
  close_fd(fd);
}

void _serve(Control& ctl) {
  const Tuning& tn = tuning();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto unavailable = [&](int err) {
    app::runtime::log("api")->warn("LAN CLAIMS: listener unavailable ({}) — claims degraded",
                                  std::generic_category().message(err));
    close_fd(fd);
  };
  if (fd < 0) return unavailable(errno);
  const int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(tn.port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // With no address set the listener takes all interfaces; text that is no IPv4 address is
  // reported as an invalid argument.
  if (!tn.listen_address.empty() && ::inet_pton(AF_INET, tn.listen_address.c_str(), &addr.sin_addr) != 1)
    return unavailable(EINVAL);
  // SO_REUSEADDR has to be set before bind: it lets a restarted process take the port while old
  // connections still linger. The tests stop at the first failure, so errno belongs to that call.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 32) != 0)
    return unavailable(errno);
  while (!ctl.stopping()) {
    pollfd p{fd, POLLIN, 0};
    // The time-out, turned from seconds into milliseconds, is what lets an idle listener notice a
    // stop request.
    const int r = ::poll(&p, 1, static_cast<int>(tn.accept_timeout * 1000));
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    if (r < 0) break;
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // These errors concern one connection or a passing state; any other ends the listener.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      break;
    }
    _serve_connection(conn);
  }
  close_fd(fd);
}

void _announce_loop(Control& ctl) {
  while (!ctl.stopping()) {
    // Counts sweeps begun, including those skipped for an error or for lack of peers.
    ++ctl.sweeps;
    std::vector<std::string> peers;
    std::string payload;
    try {
      // An empty target adds no network, so only those of our own registered terminals are swept.
      peers = _peers("");
      if (!peers.empty()) payload = _payload();
    } catch (const std::exception& e) {
      // An exception leaving a thread's function would end the process; here only this sweep is
      // lost and the next one tries again.
      app::runtime::log("api")->warn("LAN CLAIMS: cannot list the peers to announce to ({}) — sweep skipped",
                                    e.what());
      peers.clear();
    }
    for (const auto& ip : peers) {
      // Peers are asked one at a time, so a stop request waits for at most the exchange in
      // progress.
      if (ctl.stopping()) break;
      _exchange(ip, payload);
    }
    std::unique_lock<std::mutex> lk(ctl.mutex);
    // The condition is tested before sleeping, so a kick or stop that came during the sweep is
    // acted on without waiting out the interval.
    ctl.cv.wait_for(lk, std::chrono::duration<double>(tuning().interval), [&] { return ctl.kicked || ctl.stop; });
    // Cleared while the mutex is held again, so a later kick sets it anew and is not lost.
    ctl.kicked = false;
  }
}

namespace {
std::atomic<bool> started{false};
}

void start() {
  // exchange returns the previous value, so of several callers only the first starts the threads,
  // and only once per process.
  if (started.exchange(true)) return;
  Control& ctl = control();
  // Detached threads may run until the process exits; the reference stays valid because the
  // control object is never destroyed.
  std::thread([&ctl] {
    platform::set_thread_name("claim-serve");
    _serve(ctl);
  }).detach();
  std::thread([&ctl] {
    platform::set_thread_name("claim-announce");
    _announce_loop(ctl);
  }).detach();
}

}  // namespace talvo::app::service::terminals::peer_claims
