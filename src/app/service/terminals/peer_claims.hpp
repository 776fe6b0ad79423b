// Peer claims: tells other instances on the network which terminals this one owns, keeps
// what they tell it, and answers whether another instance owns a terminal address.
//
// One JSON line each way per TCP connection on port 45900, the connecting side first. The
// exchange carries no credential; whatever a peer reports is recorded, within bounds: at
// most MAX_CLAIMS addresses, one message of at most a few KiB per connection, read within
// one deadline per connection.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::service::terminals::peer_claims {

// TCP port of the claim service (not the server's own port).
inline constexpr int PORT = 45900;
// Seconds a claim stays valid after the message carrying it was merged.
inline constexpr double TTL = 90.0;
// Seconds the announcer waits between sweeps.
inline constexpr double INTERVAL = 20.0;
// Most addresses the claim table holds.
inline constexpr std::size_t MAX_CLAIMS = 4096;
// Reading one message stops at its line feed, at the peer's close, or once this many bytes
// are at hand; each receive asks for at most RECV_CHUNK bytes.
inline constexpr std::size_t READ_LIMIT = 8192;
inline constexpr std::size_t RECV_CHUNK = 2048;
// At most one "table full" warning per this many seconds.
inline constexpr double FULL_WARNING_EVERY = 300.0;

// This instance's claim identifier: 10 hexadecimal digits made at random at start.
extern const std::string TALVO_ID;

// One claim: the terminal's serial as the peer reported it, the claiming instance and the
// wall-clock time (seconds since the epoch) its message was merged.
struct ClaimRecord {
  std::string serial;
  std::string owner;
  double seen = 0;
};

// Time-outs, interval, clock and ports of the claim service. Tests change them; the server
// runs with the defaults.
struct Tuning {
  int port = PORT;                 // listener port and target port of every exchange
  std::string listen_address;      // empty: all local addresses
  double connect_timeout = 0.4;    // exchange: establishing the connection
  double exchange_deadline = 0.8;  // exchange: the whole conversation after connecting
  double serve_deadline = 2.0;     // listener: the whole conversation with one peer
  double accept_timeout = 1.0;     // listener: how often it looks at its stop flag
  double interval = INTERVAL;      // announcer: wait between sweeps
  std::function<double()> clock;   // wall clock in seconds; empty: the system clock
};
Tuning& tuning();

// Starts the daemon threads "claim-serve" and "claim-announce" on the first call;
// later calls do nothing. Returns at once.
void start();

// The id of another instance that claims the terminal address `ip` (exact text), after
// exchanging claims with every candidate peer; none when no fresh claim names it. An empty
// address, one without exactly three dots, or one outside private IPv4 space gives none
// without any traffic.
// std::invalid_argument for an address with three dots that is no IPv4 address;
// a database error reaches the caller.
std::optional<std::string> claimed_by(const std::string& ip);

// Makes the announcer sweep at once (or right after its current sweep).
void kick();

// ---- the pieces, for the service itself and its tests -----------------------------------------

// {"ip": stored address or null, "serial": serial} per registered terminal, by name.
nlohmann::ordered_json _our_devices();
// This instance's message, line feed included.
std::string _payload();
// Reads one message from a connected socket: stops at the first line feed, the peer's
// close, or READ_LIMIT bytes, and gives up at `deadline_s` seconds from the call (throws
// std::system_error with a time-out). None when the peer sent nothing; the bytes before the
// first line feed otherwise, parsed (nlohmann::json::parse_error for no JSON).
std::optional<nlohmann::json> _read_msg(int fd, double deadline_s);
// Merges a peer's message into the claim table. A value that is not an object, or whose
// sender is empty or this instance, is ignored. Throws std::invalid_argument at a non-empty
// "devices" that is no array, or at an element that is no object (earlier ones stay).
void _merge(const std::optional<nlohmann::json>& msg);
// Drops claims older than TTL, then gives the owner of the claim on exactly `ip`.
std::optional<std::string> _lookup(const std::string& ip);
// One exchange with a peer (dotted IPv4): connect, send `payload` (our message), read and
// merge theirs. Never fails.
void _exchange(const std::string& ip, const std::string& payload);
// Candidate peers: every host of the /24 networks of `target_ip` (when it has exactly three
// dots) and of the registered terminals, each only when the address lies in private IPv4
// space. A stored address that is no IPv4 address is left out; a bad `target_ip` throws
// std::invalid_argument.
std::vector<std::string> _peers(const std::string& target_ip);
// The text a member of a peer's message stands for: a string as it is; null, false, zero
// and empty values ""; anything else its compact JSON text.
std::string _member_text(const nlohmann::json& msg, std::string_view key);

// Loop control shared by the listener and the announcer. The server's own never stops.
struct Control {
  std::mutex mutex;
  std::condition_variable cv;
  bool kicked = false;
  bool stop = false;
  std::atomic<int> sweeps{0};  // sweeps begun
  void request_stop();
  bool stopping();
};
Control& control();
// Serves one accepted connection: reads the peer's message, merges it, answers with ours,
// all within the listener's deadline; closes `fd`. Never fails.
void _serve_connection(int fd);
// The listener ("claim-serve") and the announcer ("claim-announce") bodies.
void _serve(Control& ctl);
void _announce_loop(Control& ctl);

// The claim table, for tests: a copy, and emptying it.
std::vector<std::pair<std::string, ClaimRecord>> _claims_snapshot();
void _clear_claims();

}  // namespace talvo::app::service::terminals::peer_claims
