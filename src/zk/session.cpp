// The session: the client object, the comm key, the reachability tests,
// connecting, disconnecting, and switching the terminal's user activity.

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "zk/base.hpp"
#include "zk/client_detail.hpp"
#include "zk/user.hpp"

// POSIX leaves this declaration to the program. test_ping passes it on so that the child runs with
// the parent's environment.
extern char** environ;

namespace talvo::zk {

using namespace detail;

// ---------------------------------------------------------------------------
// Module functions

long long parse_int(std::string_view text) {
    // Two parsers tell the two failures apart: split_decimal refuses text that is no decimal
    // number, and if parse_decimal alone yields nothing, the number is well formed but does not
    // fit.
    const auto d = split_decimal(text);
    if (!d) throw std::invalid_argument("invalid literal for int() with base 10: '" + std::string(text) + "'");
    if (const auto v = parse_decimal(text)) return *v;
    throw std::out_of_range("integer out of range: " + std::string(text));
}

long long parse_int(const std::optional<std::string>& text) {
    if (!text) throw std::invalid_argument("int() argument must be a string, not no value");
    return parse_int(std::string_view(*text));
}

// The low 32 bits of the key are reversed (bit 0 becomes bit 31), the session id is added, the
// four bytes are XORed with letters, the 16-bit halves change places and the ticks byte is mixed
// in. With key 0, session 0 and ticks 50 (0x32), s becomes 5A 4B 53 4F and the result is 61 7D 32
// 79.
Bytes make_commkey(std::int64_t key, std::int64_t session_id, int ticks) {
    const auto bits = static_cast<std::uint64_t>(key);
    std::uint32_t k = 0;
    for (int i = 0; i < 32; ++i) k = (k << 1) | static_cast<std::uint32_t>((bits >> i) & 1U);
    // The sum wraps at 2^32: a key whose low 16 bits are all ones still
    // authenticates whatever session id the terminal hands out.
    k += static_cast<std::uint32_t>(session_id);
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
    // Byte 2 is the ticks value itself, so s[0] has no part in the result.
    out[2] = static_cast<char>(b);
    out[3] = static_cast<char>(s[1] ^ b);
    return out;
}

Bytes make_commkey(std::string_view key, std::int64_t session_id, int ticks) {
    const auto d = split_decimal(key);
    if (!d) throw std::invalid_argument("invalid literal for int() with base 10: '" + std::string(key) + "'");
    const auto& [negative, digits] = *d;
    // Only the low 32 bits count, so the value may wrap while it is read.
    std::uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Unsigned subtraction yields the two's complement: "-1" becomes all ones, just as the integer
    // -1 does in the other overload.
    if (negative) value = 0 - value;
    return make_commkey(static_cast<std::int64_t>(value), session_id, ticks);
}

// ---------------------------------------------------------------------------
// ZK_helper

ZK_helper::ZK_helper(std::string ip_, int port_) : ip(std::move(ip_)), port(port_), address(ip, port) {}

// test_udp leaves its socket open in client, so an open one has to be released here.
ZK_helper::~ZK_helper() {
    if (client >= 0) ::close(client);
}

bool ZK_helper::test_ping() {
    std::vector<std::string> args{"ping", "-c", "1", "-W", "5", ip};
    // The array must end in a null pointer, and its entries point into args, which therefore has
    // to stay unchanged until the spawn returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams go to /dev/null so that ping's report does not mix with the program's
    // own output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "ping", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number, so errno is not consulted here.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "ping");
    int status = 0;
    // The child has to be reaped or it stays a zombie. A signal merely interrupts the wait, which
    // is then repeated.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    // A ping ended by a signal counts as unreachable, like a non-zero exit code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gives 0 when the port accepts a connection, otherwise the errno value of the failed attempt. The
// address is checked first, so a bad one throws before client is touched.
int ZK_helper::test_tcp() {
    const sockaddr_in addr = make_addr(ip, port);
    if (client >= 0) ::close(client);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) throw std::system_error(errno, std::generic_category(), "socket");
    int err = connect_within(client, addr, test_timeout);
    ::close(client);
    // Without this the destructor would close the number a second time, when it may belong to
    // another descriptor.
    client = -1;
    return err;
}

// Sends nothing: it only leaves a datagram socket with its time-outs set in client.
void ZK_helper::test_udp() {
    if (client >= 0) ::close(client);
    client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (client < 0) throw std::system_error(errno, std::generic_category(), "socket");
    set_timeouts(client, test_timeout);
}

// ---------------------------------------------------------------------------
// ZK: construction and session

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
    // This setting is shared by the whole process: the client built last decides the encoding that
    // User::repack29 and User::repack73 use.
    User::set_encoding(encoding);
}

// Delegates with 0 as a placeholder and then stores the text. The text is parsed only when
// connect() has to authenticate, so a malformed password throws there and not here.
ZK::ZK(std::string ip, int port, double timeout, std::string password, bool force_udp_, bool ommit_ping_,
       bool verbose_, std::string encoding_)
    : ZK(std::move(ip), port, timeout, std::int64_t{0}, force_udp_, ommit_ping_, verbose_, std::move(encoding_)) {
    password_ = std::move(password);
}

// Closes the socket without sending CMD_EXIT; only disconnect() tells the terminal.
ZK::~ZK() { close_socket(); }

ZK& ZK::connect() {
    end_live_capture = false;
    users_read_ = false;
    keep_events_ = false;
    interruptible_ = false;
    if (!ommit_ping && !helper.test_ping()) throw ZKNetworkError("can't reach device (ping " + address_.first + ")");
    // A terminal that accepts TCP gets 72-byte user records, the size HR_save_usertemplates packs
    // with.
    if (!force_udp && helper.test_tcp() == 0) user_packet_size = 72;
    create_socket();
    session_id_ = 0;
    reply_id_ = ZK_USHRT_MAX - 1;
    CommandResult result = send_command(CMD_CONNECT);
    // The terminal assigns the session id in its first reply. It must be stored before
    // make_commkey runs, because the key is computed from it.
    session_id_ = header_[2];
    if (result.code == CMD_ACK_UNAUTH) {
        log("try auth");
        const Bytes key = std::visit([this](const auto& k) { return make_commkey(k, session_id_); }, password_);
        result = send_command(CMD_AUTH, key);
    }
    // result is the reply to CMD_AUTH if that was sent, otherwise the reply to CMD_CONNECT.
    if (result.status) {
        is_connect = true;
        return *this;
    }
    if (result.code == CMD_ACK_UNAUTH) throw ZKErrorResponse("Unauthenticated");
    log("connect err response " + std::to_string(result.code) + " ");
    throw ZKErrorResponse("Invalid response: Can't connect");
}

// If the terminal refuses, the exception leaves both the socket and is_connect as they were.
bool ZK::disconnect() {
    if (!send_command(CMD_EXIT).status) throw ZKErrorResponse("can't disconnect");
    is_connect = false;
    close_socket();
    return true;
}

bool ZK::enable_device() {
    if (!send_command(CMD_ENABLEDEVICE).status) throw ZKErrorResponse("Can't enable device");
    // Changed only after the terminal has confirmed, so a refused command keeps the old state.
    is_enabled = true;
    return true;
}

bool ZK::disable_device() {
    if (!send_command(CMD_DISABLEDEVICE).status) throw ZKErrorResponse("Can't disable device");
    is_enabled = false;
    return true;
}

}  // namespace talvo::zk
