#pragma once
// A fake ZK-protocol terminal on loopback, for tests and manual runs.
//
// It speaks the terminal side of the binary protocol over TCP (and, when
// asked, UDP on the same port) with packet codecs of its own, holds a
// terminal's state, records every packet it receives and injects faults from
// one table. It answers every command: the session commands and the bulk
// transfer have built-in handlers, any other command is acknowledged until a
// handler for it is registered with on().

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talvo::test {

// The terminal side's own wire codec.
namespace zkwire {

inline constexpr std::uint16_t kConnect = 1000;
inline constexpr std::uint16_t kExit = 1001;
inline constexpr std::uint16_t kEnableDevice = 1002;
inline constexpr std::uint16_t kDisableDevice = 1003;
inline constexpr std::uint16_t kAuth = 1102;
inline constexpr std::uint16_t kPrepareData = 1500;
inline constexpr std::uint16_t kData = 1501;
inline constexpr std::uint16_t kFreeData = 1502;
inline constexpr std::uint16_t kPrepareBuffer = 1503;
inline constexpr std::uint16_t kReadBuffer = 1504;
inline constexpr std::uint16_t kAckOk = 2000;
inline constexpr std::uint16_t kAckError = 2001;
inline constexpr std::uint16_t kAckUnauth = 2005;
inline constexpr std::uint16_t kRegEvent = 500;  // the code of the packets a terminal pushes
inline constexpr std::uint16_t kUserTempRrq = 9;   // user table read
inline constexpr std::uint16_t kAttLogRrq = 13;    // punch log read
inline constexpr std::uint16_t kDbRrq = 7;         // template table read
inline constexpr std::int32_t kFctUser = 5;
inline constexpr std::int32_t kFctFingerTmp = 2;

// 65534 - (sum of the little-endian words mod 65535); an odd last byte is a
// word of its own.
std::uint16_t checksum(const std::string& bytes);
// Packet header (code, checksum, session, reply id) and payload; the checksum
// covers the header with `checksum_reply_id` in the reply id field.
std::string packet(std::uint16_t code, std::uint16_t session_id, std::uint16_t reply_id,
                   const std::string& payload, std::uint16_t checksum_reply_id);
// The packet preceded by the 8-byte TCP top header.
std::string tcp_frame(const std::string& packet);
// The 4-byte comm key answer for key and session id (ticks 50).
std::string commkey(std::uint32_t key, std::uint16_t session_id);
std::string le16(std::uint16_t v);
std::string le32(std::uint32_t v);
std::uint16_t rd16(const std::string& b, std::size_t off);
std::uint32_t rd32(const std::string& b, std::size_t off);

}  // namespace zkwire

class FakeTerminal {
public:
    static constexpr std::uint16_t kAnyCommand = 0xFFFF;

    // One packet as the terminal received it.
    struct Packet {
        bool udp = false;
        std::string raw;  // every byte, TCP top header included
        std::uint16_t command = 0;
        std::uint16_t checksum = 0;
        std::uint16_t session_id = 0;
        std::uint16_t reply_id = 0;
        std::string payload;
        bool checksum_ok = false;  // matches the client's rule (reply id before advancing)
        std::chrono::steady_clock::time_point at{};  // when it arrived
    };

    // One packet of an answer; session and reply id are filled in on sending.
    struct Reply {
        std::uint16_t code = zkwire::kAckOk;
        std::string payload;
    };

    enum class FaultKind {
        Refuse,         // answer `value` (default CMD_ACK_ERROR) instead of running the handler
        Silent,         // answer nothing
        Delay,          // wait `value` ms before answering
        Close,          // send the first `value` bytes of the answer, then close
        Reset,          // send the first `value` bytes of the answer, then reset the connection
        Split,          // write the answer in pieces cut at `cuts`, pausing between them
        SplitPackets,   // write each packet of the answer separately, pausing between them
        Coalesce,       // write the whole answer in one write (default: one write per packet)
        ShortPayload,   // drop `value` bytes from the end of the data-bearing packet
        LongPayload,    // add `value` bytes to the end of the data-bearing packet
        WrongReplyId,   // add `value` to the reply id of every packet
        WrongChecksum,  // invert the checksum of every packet
        BadTopHeader,   // spoil the magic of the first packet's TCP top header
        // Unasked packets around the answer (TCP and UDP):
        EventBefore,       // an event (`event_code` carrying `payload`) written before the
                           // answer's packet number `value` (0: before the whole answer)
        EventAfter,        // the same event written after the answer
        StaleBefore,       // a copy of the answer's first packet with the previous reply id, before it
        // From the answer on, an event (`event_code`, `payload`) every `value` ms
        // on this connection (over UDP: to this peer) until it closes or the
        // terminal stops, whatever the client acknowledges.
        EventsKeepComing,
    };

    struct Fault {
        FaultKind kind = FaultKind::Refuse;
        std::uint16_t command = kAnyCommand;  // whose answer is spoiled
        int skip = 0;                         // let this many matching commands pass first
        int times = 1;                        // then spoil this many (-1: all)
        int value = 0;
        std::vector<std::size_t> cuts;  // for Split: byte offsets into the answer
        std::string payload;            // for the event faults: the event's payload
        std::uint16_t event_code = zkwire::kRegEvent;  // and its code
        int seen = 0;                   // matching commands so far (kept by the terminal)
    };

    enum class ChunkMode {
        Prepared,  // CMD_PREPARE_DATA reply, data packets, then CMD_ACK_OK
        Inline,    // CMD_DATA reply carrying the chunk
    };

    // The terminal's state. Handlers run with the terminal's lock held and
    // may read and change it directly; tests use with_state().
    struct State {
        // Session
        std::optional<std::uint32_t> comm_key;  // set: CMD_CONNECT answers CMD_ACK_UNAUTH
        bool refuse_auth = false;               // CMD_AUTH always answers CMD_ACK_UNAUTH
        std::uint16_t session_id = 0x2A5C;      // handed out on CMD_CONNECT
        bool enabled = true;
        int connects = 0, exits = 0;

        // Tables, as records on the wire. The user table is read as 28- or
        // 72-byte records, the punch log in 8, 16 or 40-byte form, templates
        // as entries; each read is a 4-byte total followed by the records.
        std::vector<std::string> users;
        std::vector<std::string> punches;
        std::vector<std::string> templates;
        // Raw tables by (read command, function code), used before the above.
        std::map<std::pair<std::uint16_t, std::int32_t>, std::string> tables;

        // Further state for the record operations.
        std::map<std::string, std::string> options;
        std::uint32_t clock = 0;  // packed terminal time
        std::map<std::string, std::int32_t> counters;

        // Bulk transfer
        std::optional<std::size_t> inline_max;  // tables up to this size come in the reply
        ChunkMode chunk_mode = ChunkMode::Prepared;
        std::size_t data_packet_max = 65536;  // payload bytes per data packet of a prepared chunk
        std::optional<std::string> prepared;  // buffer prepared for chunk reads
        int free_count = 0;
        std::string write_buffer;              // bytes written with CMD_PREPARE_DATA / CMD_DATA
        std::optional<std::uint32_t> write_size;

        std::uint16_t default_code = zkwire::kAckOk;  // answer to commands without a handler
    };

    using Handler = std::function<std::vector<Reply>(FakeTerminal&, const Packet&)>;

    struct Config {
        std::uint16_t port = 0;  // 0: any free port
        bool udp = false;        // also serve UDP on the same port
        int split_pause_ms = 30;  // pause between the pieces of a split answer
        std::string address = "127.0.0.1";  // IPv4 address to bind (tests: inside their loopback block)
    };

    FakeTerminal();
    explicit FakeTerminal(Config config);
    ~FakeTerminal();
    FakeTerminal(const FakeTerminal&) = delete;
    FakeTerminal& operator=(const FakeTerminal&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return config_.address; }
    void stop();
    // The terminal moves: it stops serving (open sessions are cut) and starts again at
    // another address and port (0: any free one), keeping its state, handlers and log.
    void move_to(const std::string& address, std::uint16_t port);

    // Registers (or replaces) the handler of one command.
    void on(std::uint16_t command, Handler handler);
    void add_fault(Fault fault);
    void clear_faults();

    template <class F>
    auto with_state(F&& f) {
        std::lock_guard<std::mutex> lock(mu_);
        return f(state);
    }

    // Sends a packet unasked (an event) on every open TCP session, with reply
    // id 0, in pieces of `piece` bytes when given. Returns the number of
    // sessions it went to.
    int push(std::uint16_t code, const std::string& payload, std::size_t piece = 0);

    // Every packet received so far, in order (a packet is listed as soon as
    // it has arrived, before the terminal answers it).
    std::vector<Packet> received() const;
    std::vector<std::uint16_t> commands() const;
    void clear_received();
    // Waits until pred holds for the received packets that the terminal has
    // answered (its answer written, or none due), or the time-out passes.
    bool wait_for(const std::function<bool(const std::vector<Packet>&)>& pred, int timeout_ms = 2000);
    int tcp_connections() const;
    // Waits until the terminal has closed `n` TCP connections in all.
    bool wait_closed(int n, int timeout_ms = 2000);

    // The table a bulk read of (command, fct) gets; no value: refused.
    std::optional<std::string> table_for(std::uint16_t command, std::int32_t fct) const;

    State state;  // guarded by the terminal's lock

private:
    void start();  // binds config_.address:config_.port and starts serving
    void accept_loop();
    void serve_tcp(int fd);
    void serve_udp();
    // Runs the handler and the faults; returns the wire pieces to write, or
    // nothing for no answer. Sets close/reset/delay for the caller.
    struct Answer {
        std::vector<std::string> writes;
        int stream_every_ms = 0;     // EventsKeepComing: start pushing on this connection
        std::string stream_event;    // the frame to push
        int delay_ms = 0;
        bool close_after = false;
        bool reset_after = false;
        bool silent = false;
        bool pause_between = false;
    };
    Answer answer(const Packet& p, bool udp);
    std::vector<Reply> dispatch(const Packet& p);
    bool pause(int ms);  // false when stopping
    // Lists a received packet (not yet answered); returns its number.
    std::uint64_t record(Packet p);
    // Its answer was written (or none is due): waiting tests may see it now.
    void answered(std::uint64_t seq);
    // Writes to connection `fd` while it is still the one numbered `conn`;
    // false when it is gone. Call with the lock held.
    bool write_locked(int fd, std::uint64_t conn, const std::string& bytes);
    void stream_events(int fd, std::uint64_t conn, std::string frame, int every_ms);

    Config config_;
    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    int udp_fd_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mu_;
    std::mutex write_mu_;  // one writer at a time on the connections
    std::condition_variable cv_;
    bool stopping_ = false;
    std::map<std::uint16_t, Handler> handlers_;
    std::vector<Fault> faults_;
    std::vector<Packet> received_;
    std::vector<std::uint64_t> received_seq_;  // numbers of received_, in step
    std::set<std::uint64_t> unanswered_;
    std::uint64_t next_seq_ = 0;
    std::map<int, std::uint64_t> conn_numbers_;  // open connection -> its number
    std::uint64_t next_conn_ = 0;
    int tcp_connections_ = 0;
    int closed_connections_ = 0;
    std::vector<int> conn_fds_;
    std::vector<std::thread> threads_;
    std::thread accept_thread_;
    std::thread udp_thread_;
};

}  // namespace talvo::test
