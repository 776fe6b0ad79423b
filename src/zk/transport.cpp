// The client's transport: sockets and their time-outs, the TCP frame reader
// and the assembly of a prepared chunk from its frames.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>

#include "zk/base.hpp"
#include "zk/client_detail.hpp"

namespace talvo::zk {

namespace detail {

// Folds the errno values for an expired wait into ETIMEDOUT, so that is_timeout and receive_frame
// have one code to test. A blocking send that runs into SO_SNDTIMEO reports EAGAIN, for example.
void throw_errno(int err) {
    if (err == ETIMEDOUT || err == EAGAIN || err == EWOULDBLOCK) throw SocketError(ETIMEDOUT, "timed out");
    throw SocketError(err, std::strerror(err));
}

// Takes numeric IPv4 text only; host names are not resolved. The cast would turn port 65536 into
// 0, but the range test on the original value refuses it.
sockaddr_in make_addr(const std::string& ip, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port < 0 || port > 65535 || inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1)
        throw std::system_error(EINVAL, std::generic_category(), "invalid address " + ip);
    return addr;
}

// Rounds up, so 0.0004 seconds becomes 1 ms. Rounded down it would be 0, and recv_once would spin
// on polls that do not wait until its deadline passed.
int to_ms(double seconds) {
    if (seconds <= 0) return 0;
    return static_cast<int>(std::ceil(seconds * 1000.0));
}

// Returns 0 or an errno value and does not throw. The socket is made non-blocking for the attempt,
// so the wait is bounded by poll with the given time-out and not by the system's own connect
// limit.
int connect_within(int fd, const sockaddr_in& addr, double timeout) {
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int rc;
            do {
                rc = ::poll(&p, 1, to_ms(timeout));
            } while (rc < 0 && errno == EINTR);
            if (rc == 0) {
                err = ETIMEDOUT;
            } else if (rc < 0) {
                err = errno;
            } else {
                socklen_t len = sizeof err;
                // A socket also turns writable when the attempt has failed. SO_ERROR replaces
                // EINPROGRESS in err with the real outcome, 0 on success.
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            }
        }
    }
    // send_all needs the blocking mode back: on a non-blocking socket a full send buffer would
    // fail at once and be reported as a time-out.
    fcntl(fd, F_SETFL, flags);
    return err;
}

// Splits whole seconds from the fraction: 2.5 becomes 2 s and 500000 µs. As a socket time-out, an
// all-zero timeval means no limit.
timeval to_timeval(double seconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    return tv;
}

void set_timeouts(int fd, double seconds) {
    const timeval tv = to_timeval(seconds);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void say(const ZK& zk, const std::string& line) {
    if (zk.verbose) std::cout << line << std::endl;
}

void warn(const std::string& line) { std::cout << "WRN: " << line << std::endl; }

// An exception_ptr cannot be inspected directly, so the exception is thrown again and caught by
// type. Anything not derived from std::exception gets the fixed text.
std::string what_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

bool is_timeout(const std::system_error& e) { return e.code() == std::errc::timed_out; }

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------
// FrameReader

void FrameReader::make_room(std::size_t max) {
    // Makes sure that max bytes are free behind end_. The bytes from pos_ to end_ are received but
    // not yet consumed; with none left, both indexes return to the front without a copy.
    if (pos_ == end_) pos_ = end_ = 0;
    if (cap_ - end_ >= max) return;
    const std::size_t at_hand = end_ - pos_;
    // memcpy must not overlap, hence the second condition. With pos_ 10 and 4 bytes at hand, bytes
    // 10 to 13 move to 0 to 3; with pos_ 20 and 40 bytes at hand the ranges would overlap, so a
    // new buffer is taken instead.
    if (cap_ - at_hand >= max && pos_ >= at_hand) {
        // Enough room once the bytes at hand move to the front.
        std::memcpy(buf_.get(), buf_.get() + pos_, at_hand);
    } else {
        // Doubling keeps the number of copies low while a long frame comes in piece by piece.
        const std::size_t cap = std::max(cap_ * 2, at_hand + max);
        auto grown = std::make_unique_for_overwrite<char[]>(cap);
        if (at_hand) std::memcpy(grown.get(), buf_.get() + pos_, at_hand);
        buf_ = std::move(grown);
        cap_ = cap;
    }
    pos_ = 0;
    end_ = at_hand;
}

// One call to source_, which for a ZK is recv_once. Zero bytes mean that the peer has closed the
// stream, and going on would loop in fill() without end.
std::size_t FrameReader::receive_some(std::size_t max) {
    make_room(max);
    const std::size_t n = std::min(source_(buf_.get() + end_, max), max);
    if (n == 0) throw ZKNetworkError("connection closed by the terminal");
    end_ += n;
    return n;
}

void FrameReader::fill(std::size_t n, std::size_t min_read) {
    // Grow only by what arrives: a length field is no promise of bytes.
    constexpr std::size_t max_read = 256 * 1024;
    while (pending() < n) receive_some(std::min(std::max(n - pending(), min_read), max_read));
}

// The view points into buf_ and holds only until the next receive, which may move or replace the
// buffer. take() and read_frame() copy for callers that keep the bytes.
std::string_view FrameReader::consume(std::size_t n) {
    fill(n);
    const std::string_view out(buf_.get() + pos_, n);
    pos_ += n;
    return out;
}

Bytes FrameReader::take(std::size_t n) { return Bytes(consume(n)); }

std::string_view FrameReader::next_frame() {
    // Small frames (command replies, acknowledgements) usually arrive whole:
    // ask for a little more than the top header so they take one receive.
    fill(8, 1024);
    // The top is two marker words and a 32-bit length that does not count these 8 bytes: a length
    // of 16 yields a frame of 24. It is only looked at here, since consume() below returns the top
    // together with the body.
    const std::string_view top(buf_.get() + pos_, 8);
    if (read_u16(top, 0) != MACHINE_PREPARE_DATA_1 || read_u16(top, 2) != MACHINE_PREPARE_DATA_2 ||
        read_u32(top, 4) == 0)
        throw ZKNetworkError("TCP packet invalid");
    return consume(8 + static_cast<std::size_t>(read_u32(top, 4)));
}

Bytes FrameReader::read_frame() { return Bytes(next_frame()); }

bool append_tcp_chunk(FrameReader& reader, std::uint32_t size, Bytes& out,
                      const std::function<void(std::size_t)>& on_broken_ack,
                      const std::function<void(const Bytes&)>& on_event) {
    // out may already hold earlier chunks. Only bytes from start on belong to this one, and a
    // false return cuts out back to that length.
    const std::size_t start = out.size();
    const auto got = [&] { return out.size() - start; };
    bool too_long = false;
    for (;;) {
        if (!too_long && got() == size && reader.pending() < 16) {
            // The acknowledgement is due: one receive for it, then report a
            // piece that is still short before completing it.
            reader.receive_some(16 - reader.pending());
            if (reader.pending() < 16 && on_broken_ack) on_broken_ack(reader.pending());
        }
        std::string_view frame;
        try {
            frame = reader.next_frame();
        } catch (...) {
            out.resize(start);
            throw;
        }
        // 8 bytes of top and 8 of command header are the least a reply can have; the code is read
        // at offset 8 and the payload starts at 16.
        if (frame.size() < 16) {
            out.resize(start);
            throw ZKNetworkError("TCP packet invalid");
        }
        const std::uint16_t code = read_u16(frame, 8);
        if (code == CMD_REG_EVENT) {
            // Pushed by the terminal in the middle of the chunk: not part of it.
            if (on_event) on_event(Bytes(frame));
            continue;
        }
        if (code == CMD_DATA) {
            const std::size_t part = frame.size() - 16;
            if (too_long || got() + part > size)
                too_long = true;  // keep reading to the acknowledgement, drop the bytes
            else
                out.append(frame.substr(16));
            continue;
        }
        // too_long is needed besides the size test: with size 1000, a frame of 1000 bytes and
        // another of 10, got() is still 1000 because the surplus was dropped, yet the chunk is
        // wrong.
        if (code != CMD_ACK_OK || too_long || got() != size) {
            out.resize(start);
            return false;
        }
        return true;
    }
}

std::optional<Bytes> assemble_tcp_chunk(FrameReader& reader, std::uint32_t size,
                                        const std::function<void(std::size_t)>& on_broken_ack,
                                        const std::function<void(const Bytes&)>& on_event) {
    Bytes payload;
    // The announced size is only a hint, so at most 1 MiB is reserved up front and the rest grows
    // with the data.
    payload.reserve(std::min<std::uint32_t>(size, 1U << 20));
    if (!append_tcp_chunk(reader, size, payload, on_broken_ack, on_event)) return std::nullopt;
    return payload;
}

// ---------------------------------------------------------------------------
// The session socket

void ZK::log(const std::string& line) const {
    if (verbose) std::cout << line << std::endl;
}

// Can be called repeatedly. Buffered bytes and queued events belong to the old stream and must not
// be read as part of the next one.
void ZK::close_socket() {
    if (sock_ >= 0) ::close(sock_);
    sock_ = -1;
    reader_.clear();
    events_.clear();
}

void ZK::mark_broken() {
    close_socket();
    is_connect = false;
}

void ZK::create_socket() {
    close_socket();
    connect_errno_ = 0;
    sockaddr_in addr{};
    try {
        addr = make_addr(address_.first, address_.second);
    } catch (const std::system_error& e) {
        // A bad address is not thrown here but kept in connect_errno_, like a failed connect, and
        // send_all raises it at the first command.
        connect_errno_ = e.code().value();
    }
    sock_ = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (sock_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    set_timeouts(sock_, timeout_);
    recv_timeout_ = timeout_;
    if (connect_errno_ != 0) return;
    // The outcome of a TCP connection attempt shows at the first send.
    if (tcp)
        connect_errno_ = connect_within(sock_, addr, timeout_);
    else if (::connect(sock_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        connect_errno_ = errno;
}

// recv_timeout_ is what arm() turns into a deadline; an open socket's own receive option is kept
// in step.
void ZK::set_recv_timeout(double seconds) {
    recv_timeout_ = seconds;
    if (sock_ >= 0) {
        const timeval tv = to_timeval(seconds);
        setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
}

Bytes ZK::receive_frame() {
    try {
        // One deadline covers the whole frame, however many receives it takes, so a slow trickle
        // of bytes cannot extend the wait.
        arm();
        if (tcp) return reader_.read_frame();
        // Over UDP one receive is one datagram, and whatever exceeds 1032 bytes is cut off by the
        // system.
        Bytes packet(1032, '\0');
        packet.resize(recv_once(packet.data(), packet.size()));
        return packet;
    } catch (const std::system_error& e) {
        // A time-out or an interrupt leaves the stream as it was.
        if (e.code() != std::errc::timed_out && e.code() != std::errc::interrupted) mark_broken();
        throw;
    } catch (...) {
        mark_broken();
        throw;
    }
}

// send may take only part of the bytes, so the loop continues from sent. A closed socket and a
// stored connection error are reported before anything goes out.
void ZK::send_all(const Bytes& bytes) {
    if (sock_ < 0) throw SocketError(EBADF, "socket is closed");
    if (connect_errno_ != 0) throw_errno(connect_errno_);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: a peer that reset the connection must not raise SIGPIPE.
        ssize_t n = ::send(sock_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        sent += static_cast<std::size_t>(n);
    }
}

void ZK::arm() {
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(recv_timeout_));
}

// Waits until deadline_, which arm() must have set, and returns what one receive gives. A result
// of 0 is a closed stream over TCP, but an empty datagram over UDP.
std::size_t ZK::recv_once(char* buf, std::size_t max) {
    if (sock_ < 0) throw SocketError(EBADF, "socket is closed");
    for (;;) {
        const auto left = std::chrono::duration<double>(deadline_ - Clock::now()).count();
        if (left <= 0) throw SocketError(ETIMEDOUT, "timed out");
        pollfd p{sock_, POLLIN, 0};
        int rc = ::poll(&p, 1, to_ms(left));
        if (rc < 0) {
            if (errno == EINTR) {
                // A live capture asked to stop looks at its flag at once.
                if (interruptible_ && end_live_capture) throw SocketError(EINTR, "interrupted");
                continue;
            }
            throw_errno(errno);
        }
        if (rc == 0) continue;  // re-check the time left
        // poll can announce data that is gone by the time it is read. MSG_DONTWAIT then gives
        // EAGAIN and the loop returns to the deadline check, where a blocking read could overrun
        // it.
        ssize_t n = ::recv(sock_, buf, max, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            throw_errno(errno);
        }
        return static_cast<std::size_t>(n);
    }
}

// The session is closed before the throw, so a caller that catches the error finds is_connect
// already false.
void ZK::fail_network(const std::string& text) {
    mark_broken();
    throw ZKNetworkError(text);
}

}  // namespace talvo::zk
