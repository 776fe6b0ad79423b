#pragma once
// The ZK terminal protocol client: one ZK object per terminal session.
//
// Byte strings of the protocol are carried in std::string (any byte value,
// length-delimited). Every multi-byte field on the wire is little-endian.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zk/attendance.hpp"
#include "zk/const.hpp"
#include "zk/exception.hpp"

namespace talvo::zk {

using Bytes = std::string;

// Outcome of one command exchange: whether the terminal accepted the command,
// and the reply code it answered with.
struct CommandResult {
    bool status = false;
    std::uint16_t code = 0;
};

// The comm key as the terminal expects it in CMD_AUTH: 4 bytes mixed from the
// key and the session id. A key given as text must be a decimal number
// (blanks around it and a sign are accepted); anything else throws
// std::invalid_argument. Only the low 32 bits of the key count.
Bytes make_commkey(std::int64_t key, std::int64_t session_id, int ticks = 50);
Bytes make_commkey(std::string_view key, std::int64_t session_id, int ticks = 50);

// Base-10 integer with optional blanks around it and a sign. Throws
// std::invalid_argument for anything else (and for no value), std::out_of_range
// when it does not fit.
long long parse_int(std::string_view text);
long long parse_int(const std::optional<std::string>& text);
inline long long parse_int(const std::string& text) { return parse_int(std::string_view(text)); }
inline long long parse_int(const char* text) { return parse_int(std::string_view(text)); }

// Applies to_type to val; returns def when the conversion rejects the value
// (std::invalid_argument or std::out_of_range). Any other failure passes on.
template <class R, class V, class F>
R safe_cast(const V& val, F&& to_type, R def) {
    try {
        return static_cast<R>(std::forward<F>(to_type)(val));
    } catch (const std::invalid_argument&) {
        return def;
    } catch (const std::out_of_range&) {
        return def;
    }
}

// Reachability tests of one terminal address.
class ZK_helper {
public:
    explicit ZK_helper(std::string ip, int port = 4370);
    ~ZK_helper();
    ZK_helper(const ZK_helper&) = delete;
    ZK_helper& operator=(const ZK_helper&) = delete;

    std::string ip;
    int port;
    std::pair<std::string, int> address;
    int client = -1;  // socket of the last TCP or UDP test, -1 before any

    // One echo request through the system's ping program (never a shell).
    // True when it exits with 0. Throws std::system_error when it cannot start.
    bool test_ping();
    // A short TCP connection to the address, closed at once. 0 on success,
    // otherwise the system's error number (ETIMEDOUT after the time-out).
    // Throws std::system_error for an address that cannot be used.
    int test_tcp();
    // Makes a UDP socket with the test time-out; sends nothing.
    void test_udp();

    double test_timeout = 10.0;  // seconds, for test_tcp and test_udp
};

// Reads whole TCP frames (8-byte top header, then exactly its length) from a
// byte source, keeping bytes of a following frame for the next read.
class FrameReader {
public:
    // Reads up to max bytes into buf; returns how many (0: the peer closed).
    // Throws on a time-out or a socket failure.
    using Source = std::function<std::size_t(char* buf, std::size_t max)>;

    explicit FrameReader(Source source) : source_(std::move(source)) {}

    // Keeps receiving until `n` bytes are at hand. A receive asks for at
    // least `min_read` bytes so that small frames need few receives.
    void fill(std::size_t n, std::size_t min_read = 0);
    // One receive of at most `max` bytes added to the bytes at hand.
    std::size_t receive_some(std::size_t max);
    // Returns one whole frame, top header included. Throws ZKNetworkError
    // "TCP packet invalid" when the bytes do not start with a valid top header.
    Bytes read_frame();
    // Takes exactly n bytes (bytes at hand first).
    Bytes take(std::size_t n);

    std::size_t pending() const { return buf_.size() - pos_; }
    void clear() {
        buf_.clear();
        pos_ = 0;
    }

private:
    void compact();
    Source source_;
    Bytes buf_;
    std::size_t pos_ = 0;
};

// Assembles the payload of one prepared chunk from TCP frames: CMD_DATA
// frames until the closing frame, which must be CMD_ACK_OK. Returns the
// payload only when it is exactly `size` bytes; no value when the chunk came
// short, long or was not acknowledged. `on_broken_ack` is called with the
// count of acknowledgement bytes at hand when one receive did not complete it.
std::optional<Bytes> assemble_tcp_chunk(FrameReader& reader, std::uint32_t size,
                                        const std::function<void(std::size_t)>& on_broken_ack = {});

class ZK {
public:
    ZK(std::string ip, int port = 4370, double timeout = 60, std::int64_t password = 0, bool force_udp = false,
       bool ommit_ping = false, bool verbose = false, std::string encoding = "UTF-8");
    ZK(std::string ip, int port, double timeout, std::string password, bool force_udp = false,
       bool ommit_ping = false, bool verbose = false, std::string encoding = "UTF-8");
    ~ZK();
    ZK(const ZK&) = delete;
    ZK& operator=(const ZK&) = delete;

    // --- public state -------------------------------------------------------
    bool is_connect = false;
    bool is_enabled = true;
    ZK_helper helper;
    bool force_udp;
    bool ommit_ping;
    bool verbose;
    std::string encoding;
    bool tcp;
    int users = 0, fingers = 0, records = 0, dummy = 0, cards = 0, fingers_cap = 0, users_cap = 0, rec_cap = 0,
        faces = 0, faces_cap = 0, fingers_av = 0, users_av = 0, rec_av = 0;
    int next_uid = 1;
    std::string next_user_id = "1";
    double user_packet_size = 28;
    std::atomic<bool> end_live_capture{false};

    // --- session --------------------------------------------------------------
    bool nonzero() const { return is_connect; }
    ZK& connect();
    bool disconnect();
    bool enable_device();
    bool disable_device();

    // --- packets and the command exchange ---------------------------------------
    static Bytes create_header(std::uint16_t command, const Bytes& command_string, std::uint16_t session_id,
                               std::uint16_t reply_id);
    static Bytes create_checksum(const Bytes& p);
    static Bytes create_tcp_top(const Bytes& packet);
    static std::uint32_t test_tcp_top(const Bytes& packet);

    // One exchange: send the command, read its reply. Over TCP the reply is
    // read by its frame; `response_size` bounds a UDP reply datagram.
    CommandResult send_command(std::uint16_t command, const Bytes& command_string = {},
                               std::size_t response_size = 8);
    void ack_ok();
    std::uint32_t get_data_size() const;

    // --- bulk transfer ------------------------------------------------------------
    std::pair<Bytes, std::uint32_t> read_with_buffer(std::uint16_t command, std::int32_t fct = 0,
                                                     std::int32_t ext = 0);
    bool free_data();
    void _send_with_buffer(const Bytes& buffer);
    Bytes read_chunk(std::int32_t start, std::int32_t size);
    std::optional<Bytes> recieve_chunk();
    Bytes recieve_raw_data(std::size_t size);
    bool send_chunk(const Bytes& command_string);

    // users, punches, counters, clock, device control
    // Punches of the last get_attendance left out because their time is no
    // real date (a corrupt record does not stop the whole read).
    std::size_t skipped_records = 0;
    bool read_sizes();
    std::string str() const;
    std::vector<User> get_users();
    // Without a slot the user takes next_uid (and, without a PIN,
    // next_user_id), which needs the users read in this session first.
    void set_user(std::optional<int> uid = std::nullopt, const std::string& name = {}, int privilege = 0,
                  const std::string& password = {}, const std::string& group_id = {},
                  const std::string& user_id = {}, std::int64_t card = 0);
    // By slot, or by PIN when the slot is 0; false when no user has the PIN.
    bool delete_user(int uid = 0, const std::string& user_id = {});
    std::vector<Attendance> get_attendance();
    bool clear_attendance();
    DateTime get_time();
    bool set_time(const DateTime& timestamp);
    template <class D>
    bool set_time(std::chrono::local_time<D> timestamp) {
        return set_time(DateTime::from_local(std::chrono::floor<std::chrono::seconds>(timestamp)));
    }
    bool unlock(double time = 3);
    bool get_lock_state();
    bool restart();
    bool write_lcd(int line_number, std::string_view text);
    bool clear_lcd();
    bool poweroff();
    bool refresh_data();
    bool test_voice(std::int64_t index = 0);
    bool clear_data();

    // --- the last reply and session state (read-only) -----------------------------
    const std::pair<std::string, int>& address() const { return address_; }
    double timeout() const { return timeout_; }
    std::uint16_t session_id() const { return session_id_; }
    std::uint16_t reply_id() const { return reply_id_; }
    std::uint16_t response() const { return response_; }
    const std::array<std::uint16_t, 4>& header() const { return header_; }
    const std::optional<Bytes>& data() const { return data_; }
    const std::optional<Bytes>& data_recv() const { return data_recv_; }
    const Bytes& tcp_data_recv() const { return tcp_data_recv_; }
    std::uint32_t tcp_length() const { return tcp_length_; }
    int sock() const { return sock_; }

    // Receive time-out of the session socket (enrolment and live capture
    // change it for their duration and restore timeout()).
    void set_recv_timeout(double seconds);
    // One packet the terminal pushes outside an exchange (enrolment and live
    // events): over TCP one whole frame, top header included; over UDP one
    // datagram of at most 1032 bytes. A time-out throws std::system_error
    // with std::errc::timed_out and keeps any part of a frame already
    // received for the next call; other failures drop the session.
    Bytes receive_frame();

private:
    void create_socket();
    void close_socket();
    // Drops the session after a failure that leaves the stream unusable: the
    // caller has to connect again.
    void mark_broken();
    void send_all(const Bytes& bytes);
    // Starts the time allowed for the reply or data that is read next.
    void arm();
    std::size_t recv_once(char* buf, std::size_t max);
    [[noreturn]] void fail_network(const std::string& text);
    void log(const std::string& line) const;

    std::pair<std::string, int> address_;
    int sock_ = -1;
    double timeout_;
    double recv_timeout_;
    std::variant<std::int64_t, std::string> password_;
    std::uint16_t session_id_ = 0;
    std::uint16_t reply_id_ = ZK_USHRT_MAX - 1;
    std::optional<Bytes> data_recv_;
    std::optional<Bytes> data_;
    Bytes tcp_data_recv_;
    std::uint32_t tcp_length_ = 0;
    std::array<std::uint16_t, 4> header_{};
    std::uint16_t response_ = 0;
    int connect_errno_ = 0;
    std::chrono::steady_clock::time_point deadline_{};
    bool users_read_ = false;  // the user table was read in this session
    FrameReader reader_;
};

}  // namespace talvo::zk
