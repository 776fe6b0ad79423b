// A terminal session over UDP against a terminal that answers with the input's datagrams:
// connecting, the free sizes, the option and information replies, the clock, and the tables
// read through the prepare-buffer reply and its data datagrams. Whatever comes back, each
// call ends with its value or a failure of the protocol client's own kinds (or a socket
// time-out), never a crash, another exception or an allocation the reply alone decides.
//
// Input: one byte choosing the calls (bit per call), then datagrams, each as a flags byte,
// a 16-bit little-endian length and the bytes. Flags: bit 0, wait for the client's next
// request first; bit 1, put that request's reply id into the datagram (bytes 6-7). When the
// datagrams run out the terminal answers every request with an error reply.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/loopback.hpp"
#include "zk/base.hpp"
#include "zk/const.hpp"
#include "zk/exception.hpp"

namespace {

using namespace talvo::zk;

struct Datagram {
  bool wait = false;
  bool patch_id = false;
  std::string bytes;
};

std::string header(std::uint16_t code, std::uint16_t reply_id) {
  std::string h;
  put_u16(h, code);
  put_u16(h, 0);
  put_u16(h, 0);
  put_u16(h, reply_id);
  return h;
}

class FakeUdpTerminal {
 public:
  explicit FakeUdpTerminal(std::vector<Datagram> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address().c_str(), &a.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeUdpTerminal() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  static std::string address() { return talvo::test::loopback_block().host(11); }
  int port() const { return port_; }

 private:
  // The next request, or false when none came before the stop.
  bool next_request() {
    char buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      socklen_t len = sizeof peer_;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer_), &len);
      if (n < 8) continue;
      have_peer_ = true;
      last_id_ = read_u16(ByteView(buf, static_cast<std::size_t>(n)), 6);
      return true;
    }
    return false;
  }
  void send(std::string bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
  }
  void run() {
    for (auto& d : script_) {
      if ((d.wait || !have_peer_) && !next_request()) return;
      if (d.patch_id && d.bytes.size() >= 8) {
        d.bytes[6] = static_cast<char>(last_id_ & 0xFF);
        d.bytes[7] = static_cast<char>(last_id_ >> 8);
      }
      send(d.bytes);
    }
    // A client still waiting for data datagrams hears this one; it matches no request.
    if (have_peer_) send(header(CMD_ACK_ERROR, 0x7777));
    while (next_request()) send(header(CMD_ACK_ERROR, last_id_));
  }

  std::vector<Datagram> script_;
  int fd_ = -1;
  int port_ = 0;
  sockaddr_in peer_{};
  bool have_peer_ = false;
  std::uint16_t last_id_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

template <class F>
void call(F&& f) {
  try {
    f();
  } catch (const ZKError&) {
  } catch (const DecodeError&) {
  } catch (const std::system_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t calls = data[0];
  std::vector<Datagram> script;
  for (std::size_t pos = 1; pos + 3 <= size && script.size() < 64;) {
    Datagram d;
    d.wait = (data[pos] & 1) != 0;
    d.patch_id = (data[pos] & 2) != 0;
    std::size_t len = data[pos + 1] | (data[pos + 2] << 8);
    pos += 3;
    len = std::min(len, size - pos);
    d.bytes.assign(reinterpret_cast<const char*>(data + pos), len);
    pos += len;
    script.push_back(std::move(d));
  }

  FakeUdpTerminal terminal(std::move(script));
  ZK zk(FakeUdpTerminal::address(), terminal.port(), 0.25, std::int64_t{0}, /*force_udp=*/true, /*ommit_ping=*/true);
  try {
    zk.connect();
  } catch (const ZKError&) {
    return 0;
  } catch (const DecodeError&) {
    return 0;
  } catch (const std::system_error&) {
    return 0;
  }
  if (calls & 1) call([&] { zk.read_sizes(); });
  if (calls & 2) {
    call([&] { (void)zk.get_firmware_version(); });
    call([&] { (void)zk.get_serialnumber(); });
    call([&] { (void)zk.get_platform(); });
    call([&] { (void)zk.get_mac(); });
    call([&] { (void)zk.get_device_name(); });
    call([&] { (void)zk.get_face_version(); });
    call([&] { (void)zk.get_fp_version(); });
    call([&] { (void)zk.get_extend_fmt(); });
    call([&] { (void)zk.get_network_params(); });
    call([&] { (void)zk.get_pin_width(); });
  }
  if (calls & 4) call([&] { (void)zk.get_time(); });
  if (calls & 8) call([&] { (void)zk.get_users(); });
  if (calls & 16) call([&] { (void)zk.get_attendance(); });
  if (calls & 32) call([&] { (void)zk.get_templates(); });
  if (calls & 64) call([&] { (void)zk.read_with_buffer(CMD_ATTLOG_RRQ); });
  call([&] { zk.disconnect(); });
  return 0;
}
