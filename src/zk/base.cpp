/*
 * Speaks the terminal's command protocol over TCP or UDP: opens the session, exchanges commands
 * and moves large tables in chunks. A command is built by create_header and sent by send_command,
 * which leaves the reply in header_, response_ and data_; get_data_size and recieve_chunk_into
 * work on that shared reply, so no other command may come between. Waits run against one deadline,
 * set by arm and kept by recv_once, which is also the source FrameReader cuts TCP frames from. A
 * network failure during a command closes the socket and clears is_connect, while a refusal by the
 * terminal throws ZKErrorResponse and leaves the connection open.
 */
#include "zk/base.hpp"

#include "zk/user.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <system_error>
#include <vector>

// The program has to declare this POSIX variable itself; test_ping passes it on so that the child
// gets the same environment.
extern char** environ;

namespace talvo::zk {

namespace {

using Clock = std::chrono::steady_clock;

// A failure of the socket itself, with the text that callers see.
class SocketError : public std::system_error {
public:
    SocketError(int err, std::string text)
        : std::system_error(err, std::generic_category()), text_(std::move(text)) {}
    // Overridden because std::system_error would append the system's own message to the text.
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// A send that runs into SO_SNDTIMEO reports EAGAIN, not ETIMEDOUT. All three numbers become
// ETIMEDOUT here, so callers have a single code to test for a time-out.
[[noreturn]] void throw_errno(int err) {
    if (err == ETIMEDOUT || err == EAGAIN || err == EWOULDBLOCK) throw SocketError(ETIMEDOUT, "timed out");
    throw SocketError(err, std::strerror(err));
}

// Low byte first. The casts to an unsigned byte matter: a plain char of 0xFF may be -1, and its
// sign bits would flood the high byte. The caller makes sure that off + 1 lies within b.
std::uint16_t get16(const Bytes& b, std::size_t off) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[off]) |
                                      (static_cast<std::uint8_t>(b[off + 1]) << 8));
}

std::uint32_t get32(const Bytes& b, std::size_t off) {
    return static_cast<std::uint32_t>(get16(b, off)) | (static_cast<std::uint32_t>(get16(b, off + 2)) << 16);
}

// Overwrites two bytes that must exist already, low byte first; bits of v above the sixteenth are
// dropped.
void put16(Bytes& b, std::size_t off, std::uint32_t v) {
    b[off] = static_cast<char>(v & 0xFF);
    b[off + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// Low byte first: 0x01020304 is appended as 04 03 02 01.
void append32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Splits a decimal text into its sign and digits; throws std::invalid_argument.
std::pair<bool, std::string_view> split_decimal(std::string_view text) {
    // The digits handed back are a view into the caller's text, so they live no longer than it
    // does. A lone sign or a blank text has no digits and throws.
    std::string_view s = trim(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw std::invalid_argument("invalid literal for int() with base 10: '" + std::string(text) + "'");
    return {negative, s};
}

sockaddr_in make_addr(const std::string& ip, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Takes dotted IPv4 addresses and looks up no host names. Port 0 passes; a port outside 0 to
    // 65535 throws before its truncated value can be used.
    if (port < 0 || port > 65535 || inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1)
        throw std::system_error(EINVAL, std::generic_category(), "invalid address " + ip);
    return addr;
}

int to_ms(double seconds) {
    // A negative number would make poll wait without end, so it becomes 0. Fractions are rounded
    // up: 0.0004 s gives 1 ms, where rounding down would give 0 and make recv_once spin until its
    // deadline.
    if (seconds <= 0) return 0;
    return static_cast<int>(std::ceil(seconds * 1000.0));
}

// Connects fd to addr within timeout seconds; returns 0 or the error number.
int connect_within(int fd, const sockaddr_in& addr, double timeout) {
    // The socket is made non-blocking for the attempt, as a blocking connect would wait for as
    // long as the system likes. The old flags are put back at the end because send_all counts on
    // blocking sends.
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
                // Being writable says that the attempt has ended, not how. SO_ERROR gives the
                // outcome and overwrites EINPROGRESS in err, with 0 when the connection stands.
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            }
        }
    }
    fcntl(fd, F_SETFL, flags);
    return err;
}

void set_timeouts(int fd, double seconds) {
    // The fraction goes into microseconds: 2.5 s becomes 2 and 500000. The system takes a zero
    // timeval as no limit at all.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (char c : b) {
        // Made unsigned first, since a negative char would index before the start of the digit
        // table.
        auto u = static_cast<std::uint8_t>(c);
        out.push_back(digits[u >> 4]);
        out.push_back(digits[u & 15]);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Module functions

long long parse_int(std::string_view text) {
    auto [negative, digits] = split_decimal(text);
    unsigned long long value = 0;
    for (char c : digits) {
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so value never wraps. The bound is 2^63, one above INT64_MAX,
        // to let the lowest negative number in. With 922337203685477580 read so far, a last digit
        // 8 passes (the limit is that same number) and a 9 throws (the limit is one less).
        if (value > (static_cast<unsigned long long>(INT64_MAX) + 1 - d) / 10)
            throw std::out_of_range("integer out of range: " + std::string(text));
        value = value * 10 + d;
    }
    // The magnitude 2^63 got through the loop but fits only as a negative number.
    if (!negative && value > static_cast<unsigned long long>(INT64_MAX))
        throw std::out_of_range("integer out of range: " + std::string(text));
    // The subtraction is done unsigned, where wrapping is defined; negating 2^63 as a signed value
    // would overflow.
    return negative ? static_cast<long long>(0ULL - value) : static_cast<long long>(value);
}

long long parse_int(const std::optional<std::string>& text) {
    // Gives a missing text the same exception type as a text that is no number, so callers can
    // handle both alike.
    if (!text) throw std::invalid_argument("int() argument must be a string, not no value");
    return parse_int(std::string_view(*text));
}

Bytes make_commkey(std::int64_t key, std::int64_t session_id, int ticks) {
    const auto bits = static_cast<std::uint64_t>(key);
    std::uint32_t k = 0;
    // Reverses the order of the low 32 bits: key 1 becomes 0x80000000. Higher bits of the key have
    // no effect.
    for (int i = 0; i < 32; ++i) k = (k << 1) | static_cast<std::uint32_t>((bits >> i) & 1U);
    // The sum wraps at 2^32: a key whose low 16 bits are all ones still
    // authenticates whatever session id the terminal hands out.
    k += static_cast<std::uint32_t>(session_id);
    // The sum is split low byte first, mixed with four letters, and its halves are swapped on the
    // way out. Key 0, session 0 and ticks 0 give 53 4F 00 4B in hex.
    std::uint8_t s[4];
    for (int i = 0; i < 4; ++i) s[i] = static_cast<std::uint8_t>((k >> (8 * i)) & 0xFF);
    s[0] ^= 'Z';
    s[1] ^= 'K';
    s[2] ^= 'S';
    s[3] ^= 'O';
    const auto b = static_cast<std::uint8_t>(ticks & 0xFF);
    Bytes out(4, '\0');
    out[0] = static_cast<char>(s[2] ^ b);
    out[1] = static_cast<char>(s[3] ^ b);
    // This place holds ticks itself rather than s[0], so s[0] has no part in the result. The other
    // three bytes are xored with the same value.
    out[2] = static_cast<char>(b);
    out[3] = static_cast<char>(s[1] ^ b);
    return out;
}

Bytes make_commkey(std::string_view key, std::int64_t session_id, int ticks) {
    // The text may be longer than parse_int would accept, as no range is checked here. A text that
    // is not decimal still throws std::invalid_argument.
    auto [negative, digits] = split_decimal(key);
    // Only the low 32 bits count, so the value may wrap while it is read.
    std::uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Taken as two's complement, so "-1" gives the same key as the integer -1.
    if (negative) value = 0 - value;
    return make_commkey(static_cast<std::int64_t>(value), session_id, ticks);
}

// ---------------------------------------------------------------------------
// ZK_helper

ZK_helper::ZK_helper(std::string ip_, int port_) : ip(std::move(ip_)), port(port_), address(ip, port) {}

ZK_helper::~ZK_helper() {
    // test_udp leaves its socket open in client; this is where it is closed in the end.
    if (client >= 0) ::close(client);
}

bool ZK_helper::test_ping() {
    std::vector<std::string> args{"ping", "-c", "1", "-W", "5", ip};
    std::vector<char*> argv;
    // argv holds pointers into the strings of args, so args must neither change nor go away before
    // the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's output and error streams go to /dev/null, so that ping prints nothing into the
    // caller's own output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "ping", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number instead of setting errno. A program that cannot be run
    // may also show up as a child with exit code 127, which then counts as no answer.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "ping");
    int status = 0;
    // The child has to be collected or it would stay as a zombie; a signal during the wait just
    // starts the wait again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int ZK_helper::test_tcp() {
    // Built before the old socket is touched, so an invalid address throws and leaves client as it
    // was.
    const sockaddr_in addr = make_addr(ip, port);
    if (client >= 0) ::close(client);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) throw std::system_error(errno, std::generic_category(), "socket");
    int err = connect_within(client, addr, test_timeout);
    ::close(client);
    // The number may soon belong to another file; left in client, it would be closed a second time
    // by the destructor.
    client = -1;
    // 0 means that the port accepted a connection; otherwise this is the error number, not an
    // exception.
    return err;
}

void ZK_helper::test_udp() {
    // Opens a socket with its time-outs and keeps it in client, but sends nothing: success says
    // nothing about whether the terminal answers.
    if (client >= 0) ::close(client);
    client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (client < 0) throw std::system_error(errno, std::generic_category(), "socket");
    set_timeouts(client, test_timeout);
}

// ---------------------------------------------------------------------------
// FrameReader

void FrameReader::make_room(std::size_t max) {
    // The bytes not yet consumed lie in [pos_, end_) of a buffer of cap_ bytes. With none left,
    // both go back to the front, which costs no copying.
    if (pos_ == end_) pos_ = end_ = 0;
    if (cap_ - end_ >= max) return;
    const std::size_t at_hand = end_ - pos_;
    // Requiring pos_ >= at_hand keeps source and target apart, as memcpy needs, and means that no
    // more bytes are moved than were consumed before. With cap_ 1024, pos_ 1000, end_ 1020 and max
    // 100, the 20 bytes at hand move to the front.
    if (cap_ - at_hand >= max && pos_ >= at_hand) {
        // Enough room once the bytes at hand move to the front.
        std::memcpy(buf_.get(), buf_.get() + pos_, at_hand);
    } else {
        // Doubling keeps the copying small while a large frame comes in piece by piece; the second
        // term covers a request larger than that.
        const std::size_t cap = std::max(cap_ * 2, at_hand + max);
        auto grown = std::make_unique_for_overwrite<char[]>(cap);
        if (at_hand) std::memcpy(grown.get(), buf_.get() + pos_, at_hand);
        buf_ = std::move(grown);
        cap_ = cap;
    }
    pos_ = 0;
    end_ = at_hand;
}

std::size_t FrameReader::receive_some(std::size_t max) {
    // This may move or replace the buffer, so views handed out by consume or next_frame end here.
    make_room(max);
    // The outer min keeps end_ within the buffer even if the source reports more than it was asked
    // for.
    const std::size_t n = std::min(source_(buf_.get() + end_, max), max);
    if (n == 0) throw ZKNetworkError("connection closed by the terminal");
    end_ += n;
    return n;
}

// Returns with at least n bytes pending, or throws through receive_some. What arrived before a
// failure stays pending, so a later call goes on from there. With 3 bytes pending, fill(8, 1024)
// asks for 1024, and what comes beyond the 8 is kept for the next frame.
void FrameReader::fill(std::size_t n, std::size_t min_read) {
    // Grow only by what arrives: a length field is no promise of bytes.
    constexpr std::size_t max_read = 256 * 1024;
    while (pending() < n) receive_some(std::min(std::max(n - pending(), min_read), max_read));
}

// The view stays good only until the next receive; a caller that needs the bytes for longer copies
// them, as take does.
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
    const std::string_view top(buf_.get() + pos_, 8);
    // A wrong start or a length of zero means that the stream is not at the beginning of a frame,
    // and there is no way to find the next one from here.
    if (read_u16(top, 0) != MACHINE_PREPARE_DATA_1 || read_u16(top, 2) != MACHINE_PREPARE_DATA_2 ||
        read_u32(top, 4) == 0)
        throw ZKNetworkError("TCP packet invalid");
    // The frame is handed out with its 8-byte top. Nothing is consumed until all of it is there,
    // so after a time-out the same frame can be read again from its start.
    return consume(8 + static_cast<std::size_t>(read_u32(top, 4)));
}

Bytes FrameReader::read_frame() { return Bytes(next_frame()); }

// Collects data frames until the acknowledgement comes. True means that exactly size bytes were
// added to out. On false or an exception out is back at its old length, so the caller can ask for
// the chunk again without cleaning up.
bool append_tcp_chunk(FrameReader& reader, std::uint32_t size, Bytes& out,
                      const std::function<void(std::size_t)>& on_broken_ack,
                      const std::function<void(const Bytes&)>& on_event) {
    const std::size_t start = out.size();
    const auto got = [&] { return out.size() - start; };
    bool too_long = false;
    for (;;) {
        // An acknowledgement takes 16 bytes, an 8-byte top and an 8-byte header. This branch
        // serves the report on a split one; next_frame would complete it anyway.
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
            // Bytes from earlier frames are already in out and must not pass for part of a whole
            // chunk.
            out.resize(start);
            throw;
        }
        // Without 16 bytes there is no complete packet header, and the code at offset 8 could not
        // be relied on.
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
            // For a size of 1000, frames of 600 and 500 bytes make 1100: the second is dropped and
            // the chunk fails at its acknowledgement. Reading on until then leaves the stream at a
            // frame boundary, ready for another attempt.
            if (too_long || got() + part > size)
                too_long = true;  // keep reading to the acknowledgement, drop the bytes
            else
                out.append(frame.substr(16));
            continue;
        }
        // Any other code also ends the chunk, as does an acknowledgement that comes before all the
        // bytes.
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
    // The size is the terminal's claim, so no more than 1 MiB is set aside at once; a larger chunk
    // grows as its bytes arrive.
    payload.reserve(std::min<std::uint32_t>(size, 1U << 20));
    if (!append_tcp_chunk(reader, size, payload, on_broken_ack, on_event)) return std::nullopt;
    return payload;
}

// ---------------------------------------------------------------------------
// ZK: construction and socket

ZK::ZK(std::string ip, int port, double timeout, std::int64_t password, bool force_udp_, bool ommit_ping_,
       bool verbose_, std::string encoding_)
    : helper(ip, port),
      force_udp(force_udp_),
      ommit_ping(ommit_ping_),
      verbose(verbose_),
      encoding(std::move(encoding_)),
      tcp(!force_udp_),
      address_(std::move(ip), port),
      timeout_(timeout),
      recv_timeout_(timeout),
      password_(password),
      reader_([this](char* buf, std::size_t max) { return recv_once(buf, max); }) {
    // This is a call on the User class, not on an object that belongs to this connection.
    User::set_encoding(encoding);
}

ZK::ZK(std::string ip, int port, double timeout, std::string password, bool force_udp_, bool ommit_ping_,
       bool verbose_, std::string encoding_)
    : ZK(std::move(ip), port, timeout, std::int64_t{0}, force_udp_, ommit_ping_, verbose_, std::move(encoding_)) {
    // Replaces the integer 0 that the other constructor stored, so that connect picks the text
    // overload of make_commkey. The text is parsed there, when the terminal asks for it, and not
    // here.
    password_ = std::move(password);
}

ZK::~ZK() { close_socket(); }

void ZK::log(const std::string& line) const {
    if (verbose) std::cout << line << std::endl;
}

void ZK::close_socket() {
    // May be called any number of times. Buffered bytes and queued events go too, or a new
    // connection would begin with leftovers of the old one. is_connect is left alone; mark_broken
    // clears it.
    if (sock_ >= 0) ::close(sock_);
    sock_ = -1;
    reader_.clear();
    events_.clear();
}

void ZK::take_unasked_event(Bytes frame) {
    // Acknowledged first, so events that are dropped below are acknowledged as well. If the
    // sending fails, this throws and the connection is closed.
    ack_ok();
    if (!keep_events_) {
        log("dropped an event the terminal sent while no live capture was running");
        return;
    }
    // When the queue is full the new event is dropped and the older ones keep their place.
    if (events_.size() >= kMaxQueuedEvents) {
        log("dropped an event: " + std::to_string(events_.size()) + " events already wait for the live capture");
        return;
    }
    events_.push_back(std::move(frame));
}

std::optional<Bytes> ZK::next_queued_event() {
    if (events_.empty()) return std::nullopt;
    Bytes frame = std::move(events_.front());
    events_.pop_front();
    return frame;
}

void ZK::keep_events(bool on) {
    keep_events_ = on;
    // Turning it off discards what is queued, so a later live capture does not start with old
    // events.
    if (!on) events_.clear();
}

void ZK::mark_broken() {
    // From here on send_command refuses everything except CMD_CONNECT and CMD_AUTH until connect
    // succeeds again.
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
        // A bad address or a failed connection is noted rather than thrown; send_all raises it at
        // the first send, where send_command turns it into a ZKNetworkError. A UDP socket is
        // connected as well, which lets send and recv do without an address.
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

void ZK::set_recv_timeout(double seconds) {
    // A wait already under way keeps its deadline; the new value counts from the next arm.
    recv_timeout_ = seconds;
    if (sock_ >= 0) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(seconds);
        tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
        setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
}

Bytes ZK::receive_frame() {
    try {
        arm();
        // Over TCP the frame comes with its 8-byte top, while a datagram begins directly with the
        // packet header.
        if (tcp) return reader_.read_frame();
        Bytes packet(1032, '\0');
        packet.resize(recv_once(packet.data(), packet.size()));
        return packet;
    } catch (const std::system_error& e) {
        // A time-out or an interrupt leaves the stream as it was.
        if (e.code() != std::errc::timed_out && e.code() != std::errc::interrupted) mark_broken();
        throw;
    } catch (...) {
        // Other errors, such as an invalid top, mean that the place in the stream is lost, so the
        // connection cannot be used further.
        mark_broken();
        throw;
    }
}

void ZK::send_all(const Bytes& bytes) {
    if (sock_ < 0) throw SocketError(EBADF, "socket is closed");
    // The failure noted by create_socket comes out here and is raised again at each send until a
    // new socket is made.
    if (connect_errno_ != 0) throw_errno(connect_errno_);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: a peer that reset the connection must not raise SIGPIPE.
        ssize_t n = ::send(sock_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        // The system may take just a part of the bytes; the loop sends the rest.
        sent += static_cast<std::size_t>(n);
    }
}

void ZK::arm() {
    // The steady clock is used because a change of the system time must not stretch or cut a wait.
    // All receives up to the next arm share this deadline.
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(recv_timeout_));
}

std::size_t ZK::recv_once(char* buf, std::size_t max) {
    if (sock_ < 0) throw SocketError(EBADF, "socket is closed");
    for (;;) {
        // Worked out afresh in each round, so interrupted or fruitless polls use up the same
        // allowance instead of starting a new one.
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
        // Readiness can prove false, for instance when a datagram is discarded for a bad checksum.
        // A blocking recv would then sleep past the deadline; this one returns and the loop checks
        // the time.
        ssize_t n = ::recv(sock_, buf, max, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            throw_errno(errno);
        }
        // 0 is passed on as it is: over TCP the peer has closed, which receive_some reports as an
        // error, and over UDP it is an empty datagram.
        return static_cast<std::size_t>(n);
    }
}

void ZK::fail_network(const std::string& text) {
    // Closed before throwing, so whoever catches the error finds is_connect already false.
    // send_command relies on this call not returning.
    mark_broken();
    throw ZKNetworkError(text);
}

// ---------------------------------------------------------------------------
// Packets

Bytes ZK::create_checksum(const Bytes& p) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < p.size(); i += 2) {
        // Adds the packet up as 16-bit words, low byte first. Subtracting as soon as the sum
        // passes ZK_USHRT_MAX keeps it small whatever the length.
        sum += get16(p, i);
        if (sum > ZK_USHRT_MAX) sum -= ZK_USHRT_MAX;
    }
    // The last byte of a packet of odd length counts as a word with a high byte of zero.
    if (i < p.size()) sum += static_cast<std::uint8_t>(p[i]);
    while (sum > ZK_USHRT_MAX) sum -= ZK_USHRT_MAX;
    // Signed, because the value is below zero here and is lifted back into range by the loop. The
    // bytes 01 00 give a sum of 1, then -2, then ZK_USHRT_MAX - 2.
    std::int64_t c = -static_cast<std::int64_t>(sum) - 1;
    while (c < 0) c += ZK_USHRT_MAX;
    Bytes out(2, '\0');
    put16(out, 0, static_cast<std::uint32_t>(c));
    return out;
}

Bytes ZK::create_header(std::uint16_t command, const Bytes& command_string, std::uint16_t session_id,
                        std::uint16_t reply_id) {
    Bytes buf(8, '\0');
    put16(buf, 0, command);
    put16(buf, 4, session_id);
    put16(buf, 6, reply_id);
    buf += command_string;
    // The order matters: the sum is taken while the checksum field is zero and the reply id is
    // still the one passed in. The next id is written afterwards and is not covered by it, so
    // swapping the steps would change the checksum.
    const Bytes checksum = create_checksum(buf);
    std::uint32_t next = static_cast<std::uint32_t>(reply_id) + 1;
    // The id wraps to 0 on reaching ZK_USHRT_MAX. Passing in ZK_USHRT_MAX - 1, as connect and
    // ack_ok do, therefore sends id 0.
    if (next >= ZK_USHRT_MAX) next -= ZK_USHRT_MAX;
    buf[2] = checksum[0];
    buf[3] = checksum[1];
    put16(buf, 6, next);
    return buf;
}

Bytes ZK::create_tcp_top(const Bytes& packet) {
    Bytes top(4, '\0');
    put16(top, 0, MACHINE_PREPARE_DATA_1);
    put16(top, 2, MACHINE_PREPARE_DATA_2);
    // The length counts the packet alone, without the 8 bytes of this top.
    append32(top, static_cast<std::uint32_t>(packet.size()));
    return top + packet;
}

std::uint32_t ZK::test_tcp_top(const Bytes& packet) {
    // A bare top with nothing after it counts as no packet. The value returned is the length the
    // top announces, which is not compared with the bytes present.
    if (packet.size() <= 8) return 0;
    if (get16(packet, 0) == MACHINE_PREPARE_DATA_1 && get16(packet, 2) == MACHINE_PREPARE_DATA_2)
        return get32(packet, 4);
    return 0;
}

// ---------------------------------------------------------------------------
// The command exchange

CommandResult ZK::send_command(std::uint16_t command, const Bytes& command_string, std::size_t response_size) {
    if (command != CMD_CONNECT && command != CMD_AUTH && !is_connect)
        throw ZKErrorConnection("instance are not connected.");
    const Bytes packet = create_header(command, command_string, session_id_, reply_id_);
    // Read back from the packet because create_header has moved the id on by one; the reply must
    // carry this same id.
    const std::uint16_t sent_id = get16(packet, 6);
    const std::size_t base = tcp ? 8 : 0;
    Bytes reply;
    try {
        // One deadline for the whole wait: frames that are not the reply
        // cannot stretch it.
        arm();
        send_all(tcp ? create_tcp_top(packet) : packet);
        for (;;) {
            if (tcp) {
                // The reply is read by its frame: a reply split over several
                // segments is completed, and bytes of a following packet stay
                // for the next read.
                reply = reader_.read_frame();
            } else {
                // Room for a whole event datagram; a reply is cut to what
                // the caller asked for below.
                reply.resize(std::max<std::size_t>(response_size, 1032));
                reply.resize(recv_once(reply.data(), reply.size()));
            }
            if (reply.size() < base + 8) break;  // fails below
            const std::uint16_t code = get16(reply, base);
            // Tested before the reply id, since an event answers no command and would otherwise be
            // skipped as a stray packet. Acknowledging it leaves reply_id_ as it was.
            if (code == CMD_REG_EVENT) {
                // The terminal pushed an event before answering.
                take_unasked_event(std::move(reply));
                continue;
            }
            const std::uint16_t id = get16(reply, base + 6);
            if (id != sent_id) {
                log("skipped a packet with reply id " + std::to_string(id) + " while waiting for the reply to " +
                    std::to_string(sent_id));
                continue;
            }
            break;
        }
        if (!tcp) reply.resize(std::min(reply.size(), std::max<std::size_t>(response_size, 1)));
    } catch (const ZKNetworkError& e) {
        fail_network(e.what());
    } catch (const std::system_error& e) {
        // A time-out ends the connection here too, unlike in receive_frame: the reply might still
        // come and be in the way of the next command.
        fail_network(e.what());
    }
    if (reply.size() < base + 8) fail_network(tcp ? "TCP packet invalid" : "reply too short for a packet header");
    // The four fields are the code, the checksum, the session id and the reply id, in this order.
    for (int i = 0; i < 4; ++i) header_[i] = get16(reply, base + 2 * i);
    response_ = header_[0];
    // Equal to the id just sent, so the next create_header goes on from it.
    reply_id_ = header_[3];
    data_ = reply.substr(base + 8);
    data_recv_ = reply.substr(base);
    if (tcp) {
        tcp_length_ = test_tcp_top(reply);
        // Moved last, because the lines above still copy their parts out of reply.
        tcp_data_recv_ = std::move(reply);
    }
    const bool ok = response_ == CMD_ACK_OK || response_ == CMD_PREPARE_DATA || response_ == CMD_DATA;
    return {ok, response_};
}

void ZK::ack_ok() {
    // Sent with id 0 and without waiting for an answer; reply_id_ is not touched, so the numbering
    // of commands goes on undisturbed.
    const Bytes packet = create_header(CMD_ACK_OK, {}, session_id_, ZK_USHRT_MAX - 1);
    try {
        send_all(tcp ? create_tcp_top(packet) : packet);
    } catch (const std::system_error& e) {
        fail_network(e.what());
    }
}

std::uint32_t ZK::get_data_size() const {
    // Judges by the last reply; 0 means that it did not announce prepared data.
    if (response_ != CMD_PREPARE_DATA) return 0;
    if (!data_ || data_->size() < 4) throw ZKErrorResponse("reply too short for a data size");
    return get32(*data_, 0);
}

// ---------------------------------------------------------------------------
// Session

ZK& ZK::connect() {
    end_live_capture = false;
    users_read_ = false;
    keep_events_ = false;
    interruptible_ = false;
    if (!ommit_ping && !helper.test_ping()) throw ZKNetworkError("can't reach device (ping " + address_.first + ")");
    // This trial connection affects nothing but user_packet_size; whether the session runs over
    // TCP was settled in the constructor.
    if (!force_udp && helper.test_tcp() == 0) user_packet_size = 72;
    create_socket();
    session_id_ = 0;
    // Makes the first command go out with reply id 0.
    reply_id_ = ZK_USHRT_MAX - 1;
    CommandResult result = send_command(CMD_CONNECT);
    // Taken over before authenticating, since both the key and the header of CMD_AUTH are made
    // with it.
    session_id_ = header_[2];
    if (result.code == CMD_ACK_UNAUTH) {
        log("try auth");
        const Bytes key = std::visit([this](const auto& k) { return make_commkey(k, session_id_); }, password_);
        result = send_command(CMD_AUTH, key);
    }
    if (result.status) {
        is_connect = true;
        return *this;
    }
    if (result.code == CMD_ACK_UNAUTH) throw ZKErrorResponse("Unauthenticated");
    log("connect err response " + std::to_string(result.code) + " ");
    throw ZKErrorResponse("Invalid response: Can't connect");
}

bool ZK::disconnect() {
    // Sent while is_connect is still true, or send_command would refuse it. If the terminal
    // declines, the connection stays open.
    if (!send_command(CMD_EXIT).status) throw ZKErrorResponse("can't disconnect");
    is_connect = false;
    close_socket();
    return true;
}

bool ZK::enable_device() {
    if (!send_command(CMD_ENABLEDEVICE).status) throw ZKErrorResponse("Can't enable device");
    // Changed after the terminal has agreed, so a refusal leaves the flag at the last known state.
    is_enabled = true;
    return true;
}

bool ZK::disable_device() {
    if (!send_command(CMD_DISABLEDEVICE).status) throw ZKErrorResponse("Can't disable device");
    is_enabled = false;
    return true;
}

// ---------------------------------------------------------------------------
// Bulk transfer

std::pair<Bytes, std::uint32_t> ZK::read_with_buffer(std::uint16_t command, std::int32_t fct, std::int32_t ext) {
    const std::uint32_t max_chunk = tcp ? 0xFFC0 : 16 * 1024;
    // The request has 11 bytes: a leading 1, the command in two bytes, then fct and ext in four
    // each.
    Bytes prepare(1, '\x01');
    prepare.push_back(static_cast<char>(command & 0xFF));
    prepare.push_back(static_cast<char>((command >> 8) & 0xFF));
    append32(prepare, static_cast<std::uint32_t>(fct));
    append32(prepare, static_cast<std::uint32_t>(ext));
    log("bulk read: prepare request " + hex(prepare));
    const CommandResult result = send_command(_CMD_PREPARE_BUFFER, prepare, 1024);
    if (!result.status) throw ZKErrorResponse("RWB Not supported");
    if (result.code == CMD_DATA) {
        // The table came in the reply, cut at its frame.
        log("bulk read: the table came in the reply, " + std::to_string(data_->size()) + " bytes (TCP length " +
            std::to_string(tcp_length_) + ")");
        return {*data_, static_cast<std::uint32_t>(data_->size())};
    }
    // One byte stands before the four of the size, hence five at least and the read at offset 1.
    if (data_->size() < 5) throw ZKErrorResponse("reply too short for a table size");
    const std::uint32_t size = get32(*data_, 1);
    // Over TCP, with chunks of 65472 bytes, a table of 150000 bytes takes 2 full chunks and a rest
    // of 19056, so 3 requests. A size of 0 takes none and gives an empty table.
    const std::uint32_t remain = size % max_chunk;
    const std::uint32_t packets = (size - remain) / max_chunk;
    const std::uint32_t chunks = packets + (remain != 0 ? 1 : 0);
    log("bulk read: " + std::to_string(size) + " bytes in " + std::to_string(packets) + " chunks of " +
        std::to_string(max_chunk) + " bytes and " + std::to_string(remain) + " bytes after them");
    // The chunks are assembled in place, in one buffer of the announced size.
    Bytes out;
    out.reserve(size);
    std::uint32_t start = 0;
    for (std::uint32_t i = 0; i < chunks; ++i) {
        const std::uint32_t part = i < packets ? max_chunk : remain;
        log("bulk read: chunk " + std::to_string(i + 1) + " of " + std::to_string(chunks) + ", " +
            std::to_string(part) + " bytes");
        // A chunk that cannot be read throws, and what was collected before it is lost with out; a
        // partial table is never returned.
        read_chunk_into(static_cast<std::int32_t>(start), static_cast<std::int32_t>(part), out);
        start += part;
    }
    // Comes after the last chunk, since it tells the terminal to let go of the data being read. It
    // also replaces the stored reply.
    free_data();
    log("bulk read: " + std::to_string(start) + " bytes read");
    return {std::move(out), start};
}

void ZK::read_chunk_into(std::int32_t start, std::int32_t size, Bytes& out) {
    Bytes request;
    append32(request, static_cast<std::uint32_t>(start));
    append32(request, static_cast<std::uint32_t>(size));
    // Repeats only chunks that came back unusable. A network failure passes straight through as an
    // exception, as the connection is closed by then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        send_command(_CMD_READ_BUFFER, request, tcp ? static_cast<std::size_t>(size) + 32 : 1032);
        const std::size_t before = out.size();
        // A chunk that came short or long is asked for again.
        if (recieve_chunk_into(out)) {
            // recieve_chunk_into checks the bytes against the size the terminal announced; here
            // they are checked against the size asked for, and the two may differ.
            if (out.size() - before == static_cast<std::size_t>(size)) return;
            out.resize(before);
        }
        log("bulk read: chunk at " + std::to_string(start) + " of " + std::to_string(size) +
            " bytes came unusable, attempt " + std::to_string(attempt + 1) + " of 3");
    }
    throw ZKErrorResponse("can't read chunk " + std::to_string(start) + ":[" + std::to_string(size) + "]");
}

Bytes ZK::read_chunk(std::int32_t start, std::int32_t size) {
    Bytes out;
    // A negative size would turn into a huge number when cast, so it is raised to 0 first.
    out.reserve(static_cast<std::size_t>(std::max(size, 0)));
    read_chunk_into(start, size, out);
    return out;
}

std::optional<Bytes> ZK::recieve_chunk() {
    Bytes out;
    if (!recieve_chunk_into(out)) return std::nullopt;
    return out;
}

bool ZK::recieve_chunk_into(Bytes& out) {
    // The chunk came inside the reply itself. Its length is not judged here; read_chunk_into does
    // that.
    if (response_ == CMD_DATA) {
        if (data_) out += *data_;
        return true;
    }
    if (response_ != CMD_PREPARE_DATA) {
        log("bulk read: the chunk reply has code " + std::to_string(response_) + ", neither data nor prepared data");
        return false;
    }
    // Checked ahead of get_data_size, which would throw on such a short reply; returning false
    // gives the caller another attempt.
    if (!data_ || data_->size() < 4) return false;
    const std::uint32_t size = get_data_size();
    const std::size_t before = out.size();
    try {
        // Starts a fresh deadline, as part of the previous one went on waiting for the reply.
        arm();
        if (tcp) {
            return append_tcp_chunk(
                reader_, size, out,
                [](std::size_t have) { std::cout << "trying to complete broken ACK " << have << " /16" << std::endl; },
                [this](const Bytes& frame) { take_unasked_event(frame); });
        }
        // One deadline for the whole chunk (armed above): a stream of data
        // datagrams cannot keep the read going.
        bool too_long = false;
        char packet[1032];
        for (;;) {
            const std::size_t n = recv_once(packet, sizeof packet);
            // Too short for a packet header, so the chunk is given up and false is returned.
            if (n < 8) break;
            const std::uint16_t code = read_u16(ByteView(packet, n), 0);
            if (code == CMD_REG_EVENT) {
                take_unasked_event(Bytes(packet, n));
                continue;
            }
            if (code == CMD_DATA) {
                // The first 8 bytes of each datagram are its header and do not count towards size.
                // As over TCP, a chunk that grows too long is read to its acknowledgement and then
                // refused.
                if (too_long || out.size() - before + (n - 8) > size)
                    too_long = true;
                else
                    out.append(packet + 8, n - 8);
                continue;
            }
            if (code != CMD_ACK_OK || too_long || out.size() - before != size) break;
            return true;
        }
        out.resize(before);
        return false;
    } catch (...) {
        out.resize(before);
        // Also done on a time-out: the rest of the chunk could still arrive and would be taken for
        // the reply to a later command.
        mark_broken();
        throw;
    }
}

Bytes ZK::recieve_raw_data(std::size_t size) {
    try {
        arm();
        // Takes bytes as they come from the stream, with no look at frames, so the caller must
        // know exactly how many belong to it. Any failure closes the connection.
        return reader_.take(size);
    } catch (...) {
        mark_broken();
        throw;
    }
}

bool ZK::free_data() {
    if (!send_command(CMD_FREE_DATA).status) throw ZKErrorResponse("can't free data");
    return true;
}

bool ZK::send_chunk(const Bytes& command_string) {
    // send_command waits for the answer, so each piece is confirmed before the next one goes out.
    if (!send_command(CMD_DATA, command_string).status) throw ZKErrorResponse("Can't send chunk");
    return true;
}

void ZK::_send_with_buffer(const Bytes& buffer) {
    constexpr std::size_t max_chunk = 1024;
    const std::size_t size = buffer.size();
    // Sent ahead of the announcement to release data the terminal may still hold from before; a
    // refusal ends the transfer before it begins.
    free_data();
    Bytes announce;
    append32(announce, static_cast<std::uint32_t>(size));
    if (!send_command(CMD_PREPARE_DATA, announce).status) throw ZKErrorResponse("Can't prepare data");
    // 2500 bytes go out as 2 pieces of 1024 and one of 452. An empty buffer is announced with size
    // 0 and no piece follows.
    const std::size_t remain = size % max_chunk;
    const std::size_t packets = (size - remain) / max_chunk;
    std::size_t start = 0;
    for (std::size_t i = 0; i < packets; ++i) {
        send_chunk(buffer.substr(start, max_chunk));
        start += max_chunk;
    }
    if (remain != 0) send_chunk(buffer.substr(start, remain));
}

}  // namespace talvo::zk
