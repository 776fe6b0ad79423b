// The listener and the server's life cycle: start-up, accepting connections within the
// connection limits, stop and posted work.
#include "web/server_parts.hpp"
#include "web/address_caps.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include <cstdio>
#include <exception>
#include <optional>

namespace talvo::web {

void ServerState::access_line(const Request& req, int status, unsigned version) {
  std::string line = req.client_host + ":" + std::to_string(req.client_port) + " - \"" + req.method + " " +
                     masked_target(req.path, req.raw_query) + " HTTP/" + std::to_string(version / 10) + "." +
                     std::to_string(version % 10) + "\" " + std::to_string(status);
  if (opt.access_log) {
    opt.access_log(line);
    return;
  }
  line += '\n';
  std::lock_guard lk(log_mu);
  if (log_stop || !log_thread.joinable()) {  // once log_stop is set, end_log() may be joining
    // Not serving (yet or any more): straight out.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return;
  }
  const bool was_empty = log_pending.empty();
  log_pending += line;
  if (was_empty) log_cv.notify_one();
}

void ServerState::write_log_lines() {
  std::unique_lock lk(log_mu);
  while (true) {
    log_cv.wait(lk, [this] { return log_stop || !log_pending.empty(); });
    if (!log_stop) {
      // Let the lines of a busy moment gather, then write them in one go; a line still reaches
      // the file a moment after its reply, while the server runs (the C library would otherwise
      // hold standard output, a file, back in its buffer until the process ends).
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      lk.lock();
    }
    std::string batch;
    batch.swap(log_pending);
    const bool stop = log_stop;
    lk.unlock();
    if (!batch.empty()) {
      std::fwrite(batch.data(), 1, batch.size(), stdout);
      std::fflush(stdout);
    }
    if (stop) return;
    lk.lock();
  }
}

void ServerState::end_log() {
  {
    std::lock_guard lk(log_mu);
    log_stop = true;
  }
  log_cv.notify_all();
  if (log_thread.joinable() && log_thread.get_id() != std::this_thread::get_id()) log_thread.join();
}

struct Server::Impl : ServerState {
  using ServerState::ServerState;
};

namespace {

bool loopback_address(const std::string& host) {
  beast::error_code ec;
  const auto a = net::ip::make_address(host, ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

}  // namespace

namespace {
std::mutex caps_mu;
AddressCaps& caps_store() {
  static AddressCaps* c = new AddressCaps();
  return *c;
}
}  // namespace

void set_address_caps(AddressCaps caps) {
  std::lock_guard lk(caps_mu);
  caps_store() = std::move(caps);
}

AddressCaps address_caps() {
  std::lock_guard lk(caps_mu);
  return caps_store();
}

std::size_t ServerState::address_cap(const std::string& host) const {
  if (loopback_address(host)) return address_caps().local;
  const AddressCaps caps = address_caps();
  const bool generous = std::find(caps.generous.begin(), caps.generous.end(), host) != caps.generous.end();
  return generous ? caps.local : opt.max_connections_per_address;
}

bool ServerState::take_address_slot(const std::string& host) {
  const std::size_t cap = address_cap(host);
  std::function<void()> close;
  {
    std::lock_guard lk(per_address_mu);
    AddressSlots& a = per_address[host];
    if (a.open >= cap) {
      // The connection that has waited longest for a request head makes room.
      auto oldest = a.waiting.end();
      for (auto it = a.waiting.begin(); it != a.waiting.end(); ++it) {
        if (oldest == a.waiting.end() || it->second.since < oldest->second.since) oldest = it;
      }
      if (oldest == a.waiting.end()) {
        if (a.open == 0) per_address.erase(host);
        return false;
      }
      close = std::move(oldest->second.close);
      a.waiting.erase(oldest);
    }
    ++a.open;
  }
  if (close) close();
  return true;
}

void ServerState::waiting_for_head(const std::string& host, std::uint64_t conn, std::function<void()> close) {
  std::lock_guard lk(per_address_mu);
  auto it = per_address.find(host);
  if (it == per_address.end()) return;
  it->second.waiting.insert_or_assign(conn, Waiter{std::chrono::steady_clock::now(), std::move(close)});
}

void ServerState::head_arrived(const std::string& host, std::uint64_t conn) {
  std::lock_guard lk(per_address_mu);
  auto it = per_address.find(host);
  if (it != per_address.end()) it->second.waiting.erase(conn);
}

void ServerState::accept_next() {
  // With one I/O thread a connection's handlers already run one at a time: a strand would only
  // add its own queue to each of them.
  net::any_io_executor conn_executor =
      opt.io_threads > 1 ? net::any_io_executor(net::make_strand(ioc)) : net::any_io_executor(ioc.get_executor());
  acceptor.async_accept(conn_executor, [this](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      accept_next();
      return;
    }
    // The peer's address is taken now, once: a connection whose address cannot be known
    // (the client already reset it) is closed rather than served as if it had none.
    beast::error_code pec;
    tcp::endpoint peer = sock.remote_endpoint(pec);
    std::unique_ptr<ConnSlot> slot;
    if (!pec && connections.load() < opt.max_connections) {
      std::string host = peer.address().to_string();
      if (take_address_slot(host)) slot = std::make_unique<ConnSlot>(*this, std::move(host));
    }
    if (!slot) {
      beast::error_code ignore;
      sock.close(ignore);
    } else {
      slot->count_in(connections);
      serve_http(*this, std::move(sock), std::move(slot), peer);
    }
    accept_next();
  });
}

Server::Server(const App& app, ServerOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {}

// The destructor must not run on one of the server's own threads (it would have to join itself).
Server::~Server() { stop(); }

namespace {

// True on a thread the server runs: an I/O thread inside the loop or a worker. Such a thread must
// never join the others (it would wait for itself). Called with life_mu held.
bool on_server_thread(ServerState& s) {
  if (s.ioc.get_executor().running_in_this_thread()) return true;
  return s.pool && s.pool->get_executor().running_in_this_thread();
}

// Marks the stop and halts the loop; safe from any thread, any number of times. life_mu held.
void request_stop(ServerState& s) {
  if (s.stop_requested) return;
  s.stop_requested = true;
  s.ioc.stop();
  s.life_cv.notify_all();
}

// Brings the server to its end from a thread outside it: the first caller does the work, the
// others wait for it. Returns once the loop threads are gone and no handler runs any more.
void finish_stop(ServerState& s, std::unique_lock<std::mutex>& lk) {
  // A start() still building the threads owns them until it returns.
  s.life_cv.wait(lk, [&] { return !s.starting; });
  if (s.torn_down) return;
  if (s.tearing_down) {
    s.life_cv.wait(lk, [&] { return s.torn_down; });
    return;
  }
  s.tearing_down = true;
  lk.unlock();
  for (auto& t : s.io_threads) {
    if (t.joinable()) t.join();
  }
  // No request line comes from the loop any more; the workers' stray lines go straight out.
  s.end_log();
  // Work already handed to the workers runs to its end; what it hands back to the stopped loop
  // is dropped with the loop.
  if (s.pool) s.pool->join();
  beast::error_code ec;
  s.acceptor.close(ec);
  lk.lock();
  s.tearing_down = false;
  s.torn_down = true;
  s.life_cv.notify_all();
}

}  // namespace

void Server::start() {
  Impl& s = *impl_;
  // Results of the start-up step on the loop; shared, so that a start abandoned for a stop
  // leaves nothing dangling for the loop thread still running it.
  struct Step {
    bool done = false;
    std::exception_ptr error;
  };
  auto step = std::make_shared<Step>();
  {
    std::unique_lock lk(s.life_mu);
    // A server that has been stopped stays stopped; a second start() does nothing.
    if (s.started || s.stop_requested) return;
    s.started = true;
    s.starting = true;
    unsigned workers = s.opt.threads ? s.opt.threads : std::max(16u, std::thread::hardware_concurrency());
    s.pool = std::make_unique<net::thread_pool>(workers);
    if (!s.opt.access_log) s.log_thread = std::thread([&s] { s.write_log_lines(); });
  }
  // Keep the loop running while there is nothing to do yet.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard(s.ioc.get_executor());
  unsigned io = std::max(1u, s.opt.io_threads);
  for (unsigned i = 0; i < io; ++i) s.io_threads.emplace_back([&s] { s.ioc.run(); });

  // Start-up hooks run once on the loop, then the listener opens there, before anything else
  // can reach the server.
  net::post(s.ioc, [&s, step] {
    std::exception_ptr error;
    try {
      s.app.run_startup();
      beast::error_code ec;
      auto addr = net::ip::make_address_v4(s.opt.host, ec);
      if (ec) throw std::runtime_error("listen address is not an IPv4 address: " + s.opt.host);
      tcp::endpoint ep(addr, s.opt.port);
      s.acceptor.open(ep.protocol());
      s.acceptor.set_option(net::socket_base::reuse_address(true));
      s.acceptor.bind(ep, ec);
      if (ec) throw std::runtime_error("cannot listen on " + s.opt.host + ":" + std::to_string(s.opt.port) + ": " + ec.message());
      s.acceptor.listen(net::socket_base::max_listen_connections);
      s.bound_port = s.acceptor.local_endpoint().port();
      s.accept_next();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lk(s.life_mu);
    step->done = true;
    step->error = error;
    s.life_cv.notify_all();
  });

  std::unique_lock lk(s.life_mu);
  // A stop() meanwhile (from another thread, or from a start-up hook) ends the wait: the step
  // may then never run, as the loop has been halted.
  s.life_cv.wait(lk, [&] { return step->done || s.stop_requested; });
  std::exception_ptr error = step->done ? step->error : nullptr;
  s.starting = false;
  s.life_cv.notify_all();
  // The guard may go: the acceptor keeps the loop busy from here on.
  guard.reset();
  if (error) {
    request_stop(s);
    finish_stop(s, lk);
    std::rethrow_exception(error);
  }
}

std::uint16_t Server::port() const { return impl_->bound_port; }

void Server::wait() {
  Impl& s = *impl_;
  std::unique_lock lk(s.life_mu);
  s.life_cv.wait(lk, [&] { return s.stop_requested; });
  // Outside the server the wait lasts until the handlers have finished, so that the caller may
  // take down what they use; a handler waiting here only learns of the stop.
  if (!on_server_thread(s)) finish_stop(s, lk);
}

void Server::stop() {
  Impl& s = *impl_;
  std::unique_lock lk(s.life_mu);
  request_stop(s);
  // From inside a handler or a task on the loop the stop is only requested: joining here would
  // wait for this very thread. wait(), a stop() from outside or the destructor complete it.
  if (on_server_thread(s)) return;
  finish_stop(s, lk);
}

bool Server::post(std::function<void()> fn) {
  if (!fn || impl_->ioc.stopped()) return false;
  // One strand for posted work: tasks run in the order they were posted, also with more than
  // one I/O thread (a broadcast's sends to one client keep their order).
  net::post(impl_->posted, [f = std::move(fn)] {
    try {
      f();
    } catch (const std::exception& e) {
      log_unexpected(fmt::format("posted task failed: {}", e.what()));
    }
  });
  return true;
}

}  // namespace talvo::web
