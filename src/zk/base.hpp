#pragma once
// The ZK terminal protocol client: one ZK object per terminal session.
//
// Byte strings of the protocol are carried in std::string (any byte value,
// length-delimited). Every multi-byte field on the wire is little-endian.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zk/attendance.hpp"
#include "zk/const.hpp"
#include "zk/events.hpp"
#include "zk/exception.hpp"
#include "zk/finger.hpp"

namespace talvo::zk {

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
    // The same without a copy: the view stays valid until the next call.
    std::string_view next_frame();
    // Takes exactly n bytes (bytes at hand first).
    Bytes take(std::size_t n);

    std::size_t pending() const { return end_ - pos_; }
    void clear() { pos_ = end_ = 0; }

private:
    // Room for `max` more bytes after those at hand.
    void make_room(std::size_t max);
    std::string_view consume(std::size_t n);

    Source source_;
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0;
    std::size_t pos_ = 0;  // first byte at hand
    std::size_t end_ = 0;  // one past the last
};

// Assembles the payload of one prepared chunk from TCP frames: CMD_DATA
// frames until the closing frame, which must be CMD_ACK_OK. Returns the
// payload only when it is exactly `size` bytes; no value when the chunk came
// short, long or was not acknowledged. `on_broken_ack` is called with the
// count of acknowledgement bytes at hand when one receive did not complete it.
// An event frame (CMD_REG_EVENT) met on the way is handed to `on_event`
// (skipped when none is given) and is no part of the chunk.
std::optional<Bytes> assemble_tcp_chunk(FrameReader& reader, std::uint32_t size,
                                        const std::function<void(std::size_t)>& on_broken_ack = {},
                                        const std::function<void(const Bytes&)>& on_event = {});
// The same, appending the payload to `out` in place; false (and `out` as it
// was) when the chunk is unusable.
bool append_tcp_chunk(FrameReader& reader, std::uint32_t size, Bytes& out,
                      const std::function<void(std::size_t)>& on_broken_ack = {},
                      const std::function<void(const Bytes&)>& on_event = {});

// templates, device information, enrolment, live capture
class ZK;

// What get_user_template found: the template, no user with the PIN, or no
// data after three tries.
struct TemplateRead {
    enum class Outcome { Found, NoUser, NoData };
    Outcome outcome = Outcome::NoData;
    std::optional<Finger> finger;
    explicit operator bool() const { return finger.has_value(); }
};

// A user given as a record, a slot or a PIN.
using UserRef = std::variant<User, int, std::string>;

// A running live capture: a sequence of items pulled one at a time. An item
// is a punch, or empty when nothing arrived within the capture's time-out,
// so the consumer regains control. The consumer stops the capture by setting
// the client's end_live_capture and asking for one more item (an interrupt
// handler may set it too: it is an atomic flag, cleared when the capture is
// made, and a signal that interrupts the capture's wait makes it look at the
// flag at once). Set-up runs at the first request. The closing steps (socket
// time-out restored, events unregistered whenever the registration was sent,
// a terminal that the set-up enabled disabled again) run when the capture
// stops, fails, or is dropped before it ended; punches the terminal pushed
// while they ran are still handed over before the end. Events that arrive
// while a command of the capture (or of the consumer, between items) awaits
// its reply are acknowledged at once and handed over in their turn. It must
// not outlive its client.
class LiveCapture {
public:
    LiveCapture(ZK& zk, double new_timeout);
    LiveCapture(LiveCapture&& other) noexcept;
    LiveCapture& operator=(LiveCapture&&) = delete;
    LiveCapture(const LiveCapture&) = delete;
    ~LiveCapture();

    // The next item into `item` (a punch, or empty on a quiet interval);
    // false when the capture has ended. Errors end the capture and pass on.
    bool next(std::optional<Attendance>& item);
    bool ended() const { return state_ == State::Ended; }

    class iterator {
    public:
        using value_type = std::optional<Attendance>;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(LiveCapture* c) : c_(c) { advance(); }
        const value_type& operator*() const { return item_; }
        const value_type* operator->() const { return &item_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        void operator++(int) { advance(); }
        friend bool operator==(const iterator& it, std::default_sentinel_t) { return it.c_ == nullptr; }

    private:
        void advance() {
            if (c_ && !c_->next(item_)) c_ = nullptr;
        }
        LiveCapture* c_ = nullptr;
        value_type item_;
    };
    iterator begin() { return iterator(this); }
    std::default_sentinel_t end() { return {}; }

private:
    // Closed: the tear-down ran; only events that came during it are left.
    enum class State { Created, Running, Closed, Ended };
    void set_up();
    // Takes an event packet (already acknowledged): its records are handed
    // over next. False when it holds none.
    bool load(Bytes packet);
    // The capture is over: the client keeps no more events for it.
    void finish();
    // Runs every closing step; returns the first failure, if any.
    std::exception_ptr tear_down();

    ZK* zk_;
    double new_timeout_;
    State state_ = State::Created;
    bool was_enabled_ = true;
    bool enabled_by_us_ = false;
    bool registered_ = false;
    std::vector<User> users_;
    Bytes packet_;                       // the event packet being handed over
    // Its records (offset, size) not yet handed over, from next_record_ on.
    std::vector<std::pair<std::size_t, std::size_t>> records_;
    std::size_t next_record_ = 0;
};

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
    // Set by the last punch log read when no record form filled the log exactly and it was
    // read by the bytes per punch (PunchLog::note); empty otherwise.
    std::string punch_log_note;
    // The same for the last user table read (UserTable::note).
    std::string user_table_note;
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
    // The punch log read whole but not yet decoded, with what decoding it needs: the
    // counter as read last and the users its short record forms are resolved through.
    // `read` is false when the counter said there were no punches (nothing was read).
    struct RawPunchLog {
        bool read = false;
        Bytes data;
        std::int64_t records = 0;
        std::vector<User> users;
    };
    RawPunchLog read_attendance_log();
    // Decodes a log of read_attendance_log as get_attendance does, handing each punch to
    // `each` in log order; sets skipped_records. Returns how many were handed on. The log
    // is used up: its memory goes back as the decoding passes it.
    std::size_t decode_attendance_log(RawPunchLog&& log, const std::function<void(Attendance&&)>& each);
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

    // templates, device information, enrolment, live capture
    std::vector<Finger> get_templates();
    // One finger of one user; the user is looked up by PIN when the slot is
    // left out or 0.
    TemplateRead get_user_template(std::optional<int> uid, int temp_id = 0, const std::string& user_id = {});
    // By PIN over TCP when one is given, else by slot (looked up by PIN when
    // 0). False when the terminal refused or no user has the PIN.
    bool delete_user_template(int uid = 0, int temp_id = 0, const std::string& user_id = {});
    // `user` is a User, or a slot or PIN to look up in the terminal's users.
    void save_user_template(const UserRef& user, const std::vector<Finger>& fingers = {});
    void save_user_template(const UserRef& user, const Finger& finger);
    // Users with their templates in one buffered upload and one save.
    void HR_save_usertemplates(const std::vector<UserTemplates>& usertemplates);

    std::string get_firmware_version();
    std::string get_serialnumber();
    std::string get_platform();
    std::string get_mac();
    std::string get_device_name();  // empty when refused
    std::optional<std::int64_t> get_face_version();  // no value when refused
    std::int64_t get_fp_version();
    // Feature settings: no value when refused (after clearing the error).
    std::optional<std::int64_t> get_extend_fmt();
    std::optional<std::int64_t> get_user_extend_fmt();
    std::optional<std::int64_t> get_face_fun_on();
    std::optional<std::int64_t> get_compat_old_firmware();
    // "ip", "mask", "gateway"; a refused read keeps the client's address or
    // an empty text.
    std::map<std::string, std::string> get_network_params();
    int get_pin_width();
    void _clear_error(const Bytes& command_string = {});

    // Runs one enrolment on the terminal; true when it reported the finger
    // enrolled. Each event is awaited at most `enroll_timeout` seconds, the
    // whole enrolment at most `enroll_deadline` and `enroll_max_cycles`
    // cycles (then it is not enrolled). The closing steps always run.
    bool enroll_user(int uid = 0, int temp_id = 0, const std::string& user_id = {});
    bool cancel_capture();
    bool verify_user();
    void reg_event(std::uint32_t flags);
    bool set_sdk_build_1();
    double enroll_timeout = 60;
    std::chrono::milliseconds enroll_deadline{std::chrono::minutes(3)};
    int enroll_max_cycles = ENROLL_MAX_CYCLES;

    // Punches as they happen; see LiveCapture. Nothing is sent before the
    // first item is asked for.
    LiveCapture live_capture(double new_timeout = 10);
    // Receive time-out currently set on the session socket.
    double recv_timeout() const { return recv_timeout_; }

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
    // Events the terminal pushed while a reply was awaited, acknowledged and
    // kept for the running live capture or enrolment.
    std::size_t queued_events() const { return events_.size(); }
    // One packet the terminal pushes outside an exchange (enrolment and live
    // events): over TCP one whole frame, top header included; over UDP one
    // datagram of at most 1032 bytes. A time-out throws std::system_error
    // with std::errc::timed_out and keeps any part of a frame already
    // received for the next call; other failures drop the session.
    Bytes receive_frame();

private:
    friend class LiveCapture;
    // At most this many pushed events wait for the live capture; more are dropped.
    static constexpr std::size_t kMaxQueuedEvents = 4096;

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
    // Keeps the count of punch records a decoding skipped, and says so when there were some.
    void note_skipped(std::size_t skipped);
    // An event frame that arrived while something else was awaited:
    // acknowledged at once, then kept for the running consumer or dropped.
    void take_unasked_event(Bytes frame);
    // The oldest kept event (already acknowledged), if any.
    std::optional<Bytes> next_queued_event();
    // Whether pushed events are kept (a live capture or enrolment runs).
    void keep_events(bool on);
    // The bulk read's chunk steps, appending to `out` in place.
    void read_chunk_into(std::int32_t start, std::int32_t size, Bytes& out);
    bool recieve_chunk_into(Bytes& out);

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
    std::deque<Bytes> events_;
    bool keep_events_ = false;
    // While set, a signal that interrupts a receive ends it (errc EINTR)
    // when end_live_capture is raised.
    bool interruptible_ = false;
};

}  // namespace talvo::zk
