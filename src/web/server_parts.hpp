// Pieces of the HTTP/WebSocket server shared by its sources in this folder: the listener
// (server.cpp), the HTTP session (http_session.cpp) and the WebSocket session (ws_session.cpp).
// It pulls in Beast and Asio, so only the server's own .cpp files in src/web include it.
//
// Sockets live on a small set of I/O threads, one strand per connection. The address hook runs
// there, once per connection, and must not block. A request whose whole pass cannot block -- a route marked Blocking::never, a refusal by the gates or the routing --
// runs there with the hook and the chain. Everything that may block -- a route not so marked, a
// layer that says so with may_block(), the WebSocket callbacks, the producer of a streamed reply,
// the compression of a large reply -- runs on a separate worker pool, and the answer is posted
// back to the connection's strand to be written.
#pragma once

#include "web/http.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvo::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// What the server calls itself in its replies.
inline constexpr const char* SERVER_NAME = "Talvicor";

struct ServerState {
  ServerState(const App& a, ServerOptions o) : app(a), opt(std::move(o)) {}
  ~ServerState() { end_log(); }

  const App& app;
  ServerOptions opt;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> refused_connections{0};
  // Open connections per client address, and those of them waiting for a request head (idle
  // between requests or still sending one), which may be closed to admit a new connection
  // from the same address. Guarded by `per_address_mu`.
  struct Waiter {
    std::chrono::steady_clock::time_point since;
    std::function<void()> close;  // closes the connection on its own executor
  };
  struct AddressSlots {
    std::size_t open = 0;
    std::map<std::uint64_t, Waiter> waiting;  // by connection number
  };
  std::mutex per_address_mu;
  std::map<std::string, AddressSlots> per_address;
  std::atomic<std::uint64_t> next_conn_id{1};
  // The cap of one address.
  std::size_t address_cap(const std::string& host) const;
  // Takes one of the address's slots for a new connection, closing the longest waiting one when
  // the address is at its cap. False when no slot can be had.
  bool take_address_slot(const std::string& host);
  // A connection starts or stops waiting for a request head.
  void waiting_for_head(const std::string& host, std::uint64_t conn, std::function<void()> close);
  void head_arrived(const std::string& host, std::uint64_t conn);
  std::atomic<std::uint64_t> next_ws_id{1};
  std::atomic<std::uint16_t> bound_port{0};

  // Life cycle, guarded by `life_mu`. Exactly one caller outside the server's own threads tears
  // the server down (stops the loop, joins its threads, lets the workers run dry); everyone else
  // who needs it stopped waits on `life_cv` until `torn_down`.
  std::mutex life_mu;
  std::condition_variable life_cv;
  bool started = false;          // start() got past its first check
  bool starting = false;         // start() is still setting up threads and the listener
  bool stop_requested = false;
  bool tearing_down = false;
  bool torn_down = false;

  // Request lines on their way to standard output (the server log): the connection's thread
  // only adds its line here, and `log_thread` writes what has gathered, so that no connection
  // waits for the file and a busy server writes many lines at once. Guarded by `log_mu`.
  std::mutex log_mu;
  std::condition_variable log_cv;
  std::string log_pending;
  bool log_stop = false;
  std::thread log_thread;
  void write_log_lines();
  // Writes what is still pending and ends the log thread; safe to call more than once.
  void end_log();

  // Declared in this order so that the io_context goes before the pool: sessions still queued
  // on the loop die with it and their worker strands need the pool's services until then. The
  // pool itself has nothing queued by then (stop() lets it run dry).
  std::unique_ptr<net::thread_pool> pool;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  net::strand<net::io_context::executor_type> posted{ioc.get_executor()};
  std::vector<std::thread> io_threads;

  // Writes the request line of the server log for one reply.
  void access_line(const Request& req, int status, unsigned version);
  void accept_next();
};

// Holds one of the server's connection slots, and one of its client address's, for as long as
// the connection lives.
struct ConnSlot {
  ConnSlot(ServerState& s, std::string h) : srv(s), host(std::move(h)), id(s.next_conn_id++) {}
  ~ConnSlot() {
    if (counter) --*counter;
    std::lock_guard lk(srv.per_address_mu);
    auto it = srv.per_address.find(host);
    if (it == srv.per_address.end()) return;
    it->second.waiting.erase(id);
    if (--it->second.open == 0) srv.per_address.erase(it);
  }
  // Moves the connection to another count (e.g. from the admitted to the refused ones).
  void count_in(std::atomic<std::size_t>& c) {
    if (counter) --*counter;
    counter = &c;
    ++c;
  }
  ServerState& srv;
  std::string host;
  std::uint64_t id;  // the connection's number, for the address's list of waiting connections
  std::atomic<std::size_t>* counter = nullptr;
};


// Serves HTTP on an accepted connection. `peer` is the client's address as the connection was
// accepted: it is kept for the connection's life and never looked up again.
void serve_http(ServerState& srv, tcp::socket&& sock, std::unique_ptr<ConnSlot> slot, tcp::endpoint peer);

// Takes over a connection whose upgrade request was admitted: completes the WebSocket handshake
// and runs `handler`'s callbacks for it.
void serve_websocket(ServerState& srv, tcp::socket&& sock, std::unique_ptr<ConnSlot> slot, Request req,
                     const WsHandler* handler, http::request<http::empty_body> upgrade);

}  // namespace talvo::web
