// The HTTP/1.1 and WebSocket server on Beast/Asio.
//
// Sockets live on a small set of I/O threads, one strand per connection. Everything that may
// block -- the connection hook, the middleware chain with the routes, the WebSocket callbacks,
// the producer of a streamed reply -- runs on a separate worker pool, and the answer is posted
// back to the connection's strand to be written.
#include "web/http.hpp"
#include "web/multipart.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/pct_string_view.hpp>

#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace talvo::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// What the server calls itself in its replies.
constexpr const char* SERVER_NAME = "Talvicor";

std::string decode_query_part(std::string_view s) {
  auto pv = boost::urls::make_pct_string_view(s);
  if (!pv) return std::string(s);  // a broken escape stays as sent
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return pv->decode(opts);
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= q.size()) {
    std::size_t amp = q.find('&', pos);
    std::string_view piece = q.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) out.emplace_back(decode_query_part(piece), std::string{});
      else out.emplace_back(decode_query_part(piece.substr(0, eq)), decode_query_part(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

}  // namespace

class WsSession;

struct ServerState {
  ServerState(const App& a, ServerOptions o) : app(a), opt(std::move(o)) {}

  const App& app;
  ServerOptions opt;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> refused_connections{0};
  // Open connections per client address.
  std::mutex per_address_mu;
  std::map<std::string, std::size_t> per_address;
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

  std::mutex log_mu;

  // Declared in this order so that the io_context goes before the pool: sessions still queued
  // on the loop die with it and their worker strands need the pool's services until then. The
  // pool itself has nothing queued by then (stop() lets it run dry).
  std::unique_ptr<net::thread_pool> pool;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  net::strand<net::io_context::executor_type> posted{ioc.get_executor()};
  std::vector<std::thread> io_threads;

  void access_line(const Request& req, int status, unsigned version) {
    std::string line = req.client_host + ":" + std::to_string(req.client_port) + " - \"" + req.method + " " +
                       masked_target(req.path, req.raw_query) + " HTTP/" + std::to_string(version / 10) + "." +
                       std::to_string(version % 10) + "\" " + std::to_string(status);
    if (opt.access_log) {
      opt.access_log(line);
      return;
    }
    std::lock_guard lk(log_mu);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Line by line as it happens: standard output is a file (the server log), which the C
    // library would otherwise hold back in its buffer until the process ends.
    std::fflush(stdout);
  }

  void accept_next();
};

struct Server::Impl : ServerState {
  using ServerState::ServerState;
};

namespace {

// Holds one of the server's connection slots, and one of its client address's, for as long as
// the connection lives.
struct ConnSlot {
  ConnSlot(ServerState& s, std::string h) : srv(s), host(std::move(h)) {}
  ~ConnSlot() {
    if (counter) --*counter;
    std::lock_guard lk(srv.per_address_mu);
    auto it = srv.per_address.find(host);
    if (it != srv.per_address.end() && --it->second == 0) srv.per_address.erase(it);
  }
  // Moves the connection to another count (e.g. from the admitted to the refused ones).
  void count_in(std::atomic<std::size_t>& c) {
    if (counter) --*counter;
    counter = &c;
    ++c;
  }
  ServerState& srv;
  std::string host;
  std::atomic<std::size_t>* counter = nullptr;
};

}  // namespace

// ---- WebSocket ---------------------------------------------------------------------

class WsHandle;

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(ServerState& srv, tcp::socket&& sock, std::unique_ptr<ConnSlot> slot, Request req, const WsHandler* handler)
      : srv_(srv),
        ws_(std::move(sock)),
        slot_(std::move(slot)),
        handler_(handler),
        cb_strand_(net::make_strand(srv.pool->get_executor())) {
    request_ = std::move(req);
    id_ = srv.next_ws_id++;
  }

  void start(http::request<http::empty_body> upgrade);

  bool send_text(std::string message) {
    if (!open_) return false;
    net::post(ws_.get_executor(), [self = shared_from_this(), m = std::move(message)]() mutable {
      if (!self->open_ || self->close_requested_) return;
      self->queued_bytes_ += m.size();
      if (self->queued_bytes_ > self->srv_.opt.ws_queue_limit) {
        // A client that stops reading must not make the server hold its messages for ever.
        self->open_ = false;
        self->drop_queue();
        beast::get_lowest_layer(self->ws_).close();
        return;
      }
      self->queue_.push_back(std::move(m));
      if (!self->writing_) self->write_next();
    });
    return true;
  }

  void close(std::uint16_t code, std::string reason) {
    net::post(ws_.get_executor(), [self = shared_from_this(), code, r = std::move(reason)]() mutable {
      if (self->close_requested_ || self->ended_) return;
      self->close_requested_ = true;
      self->close_code_ = code;
      self->close_reason_ = std::move(r);
      if (!self->writing_) self->start_close();
    });
  }

  void after(std::chrono::milliseconds delay, std::function<void()> fn) {
    net::post(ws_.get_executor(), [self = shared_from_this(), delay, f = std::move(fn)]() mutable {
      if (self->ended_) return;
      auto t = std::make_shared<net::steady_timer>(self->ws_.get_executor(), delay);
      t->async_wait([self, t, f = std::move(f)](beast::error_code ec) mutable {
        if (ec || self->ended_) return;
        self->on_worker([self, f = std::move(f)] {
          if (!self->ended_) f();
        });
      });
    });
  }

  bool is_open() const { return open_; }
  std::uint64_t id() const { return id_; }
  const Request& request() const { return request_; }

 private:
  template <class F>
  void on_worker(F&& f) {
    net::post(cb_strand_, [fn = std::forward<F>(f)]() mutable {
      try {
        fn();
      } catch (const std::exception& e) {
        log_unexpected(fmt::format("websocket handler failed: {}", e.what()));
      } catch (...) {
        log_unexpected("websocket handler failed");
      }
    });
  }

  // Forgets the queued messages, except the one a write in flight still reads from.
  void drop_queue() {
    if (writing_ && !queue_.empty()) queue_.erase(queue_.begin() + 1, queue_.end());
    else queue_.clear();
    queued_bytes_ = 0;
  }

  void on_accept(beast::error_code ec);
  void read_next();
  void write_next();
  void start_close();
  void end();

  ServerState& srv_;
  websocket::stream<beast::tcp_stream> ws_;
  std::unique_ptr<ConnSlot> slot_;
  const WsHandler* handler_;
  net::strand<net::thread_pool::executor_type> cb_strand_;
  Request request_;
  std::uint64_t id_ = 0;
  std::shared_ptr<WsHandle> handle_;
  beast::flat_buffer rbuf_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool close_requested_ = false;
  bool close_started_ = false;
  std::uint16_t close_code_ = 1000;
  std::string close_reason_;
  bool opened_ = false;  // on_open was handed on
  bool ended_ = false;
  std::atomic<bool> open_{false};
};

// What the application holds: it outlives neither badly nor dangerously the session itself.
class WsHandle : public WsConnection {
 public:
  WsHandle(std::weak_ptr<WsSession> s, Request req, std::uint64_t id) : s_(std::move(s)), req_(std::move(req)), id_(id) {}
  bool send_text(std::string message) override {
    auto p = s_.lock();
    return p && p->send_text(std::move(message));
  }
  void close(std::uint16_t code, std::string reason) override {
    if (auto p = s_.lock()) p->close(code, std::move(reason));
  }
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    if (auto p = s_.lock()) p->after(delay, std::move(fn));
  }
  const Request& request() const override { return req_; }
  std::uint64_t id() const override { return id_; }
  bool is_open() const override {
    auto p = s_.lock();
    return p && p->is_open();
  }

 private:
  std::weak_ptr<WsSession> s_;
  Request req_;
  std::uint64_t id_;
};

void WsSession::start(http::request<http::empty_body> upgrade) {
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.read_message_max(srv_.opt.ws_message_limit);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, SERVER_NAME); }));
  beast::get_lowest_layer(ws_).expires_never();
  handle_ = std::make_shared<WsHandle>(weak_from_this(), request_, id_);
  ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
}

void WsSession::on_accept(beast::error_code ec) {
  if (ec) {
    ended_ = true;
    return;
  }
  open_ = true;
  opened_ = true;
  if (handler_->on_open) {
    on_worker([self = shared_from_this()] { self->handler_->on_open(self->handle_); });
  }
  read_next();
}

void WsSession::read_next() {
  ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->end();
      return;
    }
    if (self->ws_.got_text() && self->opened_ && self->handler_->on_message && self->open_) {
      std::string msg = beast::buffers_to_string(self->rbuf_.data());
      self->on_worker([self, m = std::move(msg)] { self->handler_->on_message(self->handle_, m); });
    }
    self->rbuf_.consume(self->rbuf_.size());
    self->read_next();
  });
}

void WsSession::write_next() {
  writing_ = true;
  ws_.text(true);
  ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    if (ec) {
      self->queue_.clear();
      self->queued_bytes_ = 0;
      return;  // the read side sees the broken connection and ends the session
    }
    if (self->queue_.empty()) return;
    self->queued_bytes_ -= std::min(self->queued_bytes_, self->queue_.front().size());
    self->queue_.pop_front();
    if (!self->queue_.empty() && !self->close_requested_) {
      self->write_next();
    } else if (self->close_requested_) {
      self->queue_.clear();
      self->start_close();
    }
  });
}

void WsSession::start_close() {
  if (close_started_ || ended_) return;
  close_started_ = true;
  open_ = false;
  websocket::close_reason cr(static_cast<websocket::close_code>(close_code_), close_reason_);
  ws_.async_close(cr, [self = shared_from_this()](beast::error_code) {
    // The pending read completes when the client answers the close (or the time-out hits).
  });
}

void WsSession::end() {
  if (ended_) return;
  ended_ = true;
  open_ = false;
  drop_queue();
  if (opened_ && handler_->on_close) {
    on_worker([self = shared_from_this()] { self->handler_->on_close(self->handle_); });
  }
}

// ---- HTTP ------------------------------------------------------------------------------

namespace {

// One request and what belongs to it until its reply is written.
struct Exchange {
  Request req;
  TempFiles temps;
  unsigned version = 11;
  bool keep_alive = true;
  bool close_after = false;  // part of the body is still unread
  bool head = false;
};

}  // namespace

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // `peer` is the client's address as the connection was accepted: it is kept for the
  // connection's life and never looked up again (a reset connection has none to tell).
  HttpSession(ServerState& srv, tcp::socket&& sock, std::unique_ptr<ConnSlot> slot, tcp::endpoint peer)
      : srv_(srv), stream_(std::move(sock)), slot_(std::move(slot)), peer_host_(peer.address().to_string()),
        peer_port_(peer.port()) {}

  void run() {
    if (!srv_.app.has_address_hook()) {
      net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
      return;
    }
    // The address is judged once, on a worker (it may read the settings), before anything is read.
    net::post(*srv_.pool, [self = shared_from_this()] {
      std::optional<Response> refusal;
      bool failed = false;
      try {
        refusal = self->srv_.app.refuse_address(self->peer_host_);
      } catch (const std::exception& e) {
        log_unexpected(fmt::format("unexpected error judging client {}: {}", self->peer_host_, e.what()));
        failed = true;
      }
      net::dispatch(self->stream_.get_executor(), [self, refusal = std::move(refusal), failed]() mutable {
        if (failed) return self->stream_.close();
        if (refusal) {
          // A refused client holds none of the admitted clients' slots, only one of the few
          // kept for refusals, and only for a short time.
          if (self->srv_.refused_connections.load() >= self->srv_.opt.max_refused_connections) {
            return self->stream_.close();
          }
          self->slot_->count_in(self->srv_.refused_connections);
          self->refusal_ = std::move(refusal);
        }
        self->read_header();
      });
    });
  }

 private:
  void read_header() {
    hparser_.emplace();
    hparser_->header_limit(static_cast<std::uint32_t>(srv_.opt.header_limit));
    hparser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (refusal_) stream_.expires_after(srv_.opt.refused_timeout);
    else stream_.expires_after(first_ ? srv_.opt.header_timeout : srv_.opt.idle_timeout);
    first_ = false;
    http::async_read_header(stream_, buf_, *hparser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      auto ex = std::make_shared<Exchange>();
      ex->close_after = true;
      write(ex, Response::text("Request Header Fields Too Large", 431), false);
      return;
    }
    if (ec) {
      shutdown();
      return;
    }
    auto& h = hparser_->get();
    auto ex = std::make_shared<Exchange>();
    Request& req = ex->req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    auto qm = req.target.find('?');
    req.path = req.target.substr(0, qm);
    if (qm != std::string::npos) req.raw_query = req.target.substr(qm + 1);
    req.query = parse_query(req.raw_query);
    for (const auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.client_host = peer_host_;
    req.client_port = peer_port_;
    ex->version = h.version();
    ex->keep_alive = h.keep_alive();
    ex->head = h.method() == http::verb::head;

    if (refusal_) {
      // Refused by address when accepted: the refusal, then the connection closes.
      ex->close_after = true;
      write(ex, *refusal_, true);
      return;
    }
    if (websocket::is_upgrade(h)) {
      req.is_websocket = true;
      upgrade(ex);
      return;
    }
    if (hparser_->is_done()) {
      // No body: hook and chain in one trip to the workers.
      run_handler(ex, false);
      return;
    }
    // A body is announced: the head alone goes through the gates and the route match first, and
    // the body is read only when the route would run.
    auto self = shared_from_this();
    net::post(*srv_.pool, [self, ex] {
      std::optional<Response> early;
      BodyRule rule;
      try {
        early = self->srv_.app.check_head(ex->req, rule);
      } catch (const std::exception& e) {
        log_unexpected(fmt::format("unexpected error in {} {}: {}", ex->req.method, ex->req.path, e.what()));
        early = Response::text("Internal Server Error", 500);
      }
      net::post(self->stream_.get_executor(), [self, ex, early = std::move(early), rule]() mutable {
        if (early) {
          ex->close_after = true;  // the body stays unread
          self->write(ex, std::move(*early), true);
          return;
        }
        self->read_body(ex, rule);
      });
    });
  }

  void read_body(const std::shared_ptr<Exchange>& ex, const BodyRule& rule) {
    auto ctype = ex->req.header("Content-Type").value_or("");
    bool multipart = rule.upload && starts_with_ci(ctype, "multipart/form-data");
    std::size_t limit = rule.limit ? rule.limit : rule.upload ? srv_.opt.upload_limit : srv_.opt.body_limit;
    if (auto len = hparser_->content_length(); len && *len > limit) {
      // Refused without reading: the route answers 413 (the gates have already let it through).
      ex->req.body_error = {413, "Request body too large"};
      ex->close_after = true;
      run_handler(ex, true);
      return;
    }
    if (auto expect = ex->req.header("Expect"); expect && starts_with_ci(*expect, "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, ex->version);
      stream_.expires_after(srv_.opt.write_timeout);
      http::async_write(stream_, *cont, [self = shared_from_this(), ex, cont, multipart, ctype, limit](beast::error_code ec, std::size_t) {
        if (ec) return self->shutdown();
        self->read_body_now(ex, multipart, ctype, limit);
      });
      return;
    }
    read_body_now(ex, multipart, ctype, limit);
  }

  void read_body_now(const std::shared_ptr<Exchange>& ex, bool multipart, const std::string& ctype, std::size_t limit) {
    if (!multipart) {
      sparser_.emplace(std::move(*hparser_));
      sparser_->body_limit(limit);
      stream_.expires_after(srv_.opt.read_timeout);
      http::async_read(stream_, buf_, *sparser_, [self = shared_from_this(), ex](beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit) {
          ex->req.body_error = {413, "Request body too large"};
          ex->close_after = true;
        } else if (ec) {
          return self->shutdown();
        } else {
          ex->req.body = std::move(self->sparser_->get().body());
        }
        self->sparser_.reset();
        self->run_handler(ex, true);
      });
      return;
    }
    auto boundary = multipart_boundary(ctype);
    if (!boundary) {
      ex->req.body_error = {422, "Malformed multipart body: no boundary"};
      ex->close_after = true;
      run_handler(ex, true);
      return;
    }
    MultipartParser::Options mo;
    mo.max_total = limit;
    upload_limit_ = limit;
    mo.spill_threshold = srv_.opt.upload_spill_threshold;
    mo.temp_dir = srv_.opt.upload_dir;
    mparser_ = std::make_unique<MultipartParser>(*boundary, mo);
    bparser_.emplace(std::move(*hparser_));
    bparser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    chunk_.resize(64 * 1024);
    upload_read_ = 0;
    read_chunk(ex);
  }

  void read_chunk(const std::shared_ptr<Exchange>& ex) {
    // Never ask for more than one byte past the cap, so that an upload over it is noticed
    // as soon as it crosses it, not when the next full buffer would have arrived.
    std::size_t room = upload_limit_ - std::min(upload_limit_, upload_read_) + 1;
    read_size_ = std::min(chunk_.size(), room);
    bparser_->get().body().data = chunk_.data();
    bparser_->get().body().size = read_size_;
    stream_.expires_after(srv_.opt.read_timeout);
    http::async_read(stream_, buf_, *bparser_, [self = shared_from_this(), ex](beast::error_code ec, std::size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        self->mparser_.reset();
        return self->shutdown();
      }
      std::size_t got = self->read_size_ - self->bparser_->get().body().size;
      self->upload_read_ += got;
      bool ok = self->mparser_->feed(std::string_view(self->chunk_.data(), got));
      bool done = self->bparser_->is_done();
      if (ok && !done) return self->read_chunk(ex);
      if (ok) ok = self->mparser_->finish();
      if (ok) {
        ex->req.form = self->mparser_->take_parts();
      } else {
        ex->req.body_error = {self->mparser_->error_status(), self->mparser_->error()};
        if (!done) ex->close_after = true;
      }
      ex->temps.adopt(self->mparser_->release_temp_files());
      self->mparser_.reset();
      self->bparser_.reset();
      self->run_handler(ex, true);
    });
  }

  void run_handler(const std::shared_ptr<Exchange>& ex, bool admitted) {
    stream_.expires_never();
    auto self = shared_from_this();
    net::post(*srv_.pool, [self, ex, admitted] {
      Response res;
      try {
        res = admitted ? self->srv_.app.handle_admitted(ex->req) : self->srv_.app.handle(ex->req);
      } catch (const std::exception& e) {
        log_unexpected(fmt::format("unexpected error in {} {}: {}", ex->req.method, ex->req.path, e.what()));
        res = Response::text("Internal Server Error", 500);
      }
      net::post(self->stream_.get_executor(),
                [self, ex, r = std::move(res)]() mutable { self->write(ex, std::move(r), true); });
    });
  }

  template <class Msg>
  void fill(Msg& m, const Response& res, const Exchange& ex, bool keep) {
    for (const auto& [k, v] : res.headers.items()) m.insert(k, v);
    m.keep_alive(keep);
  }

  template <class Msg>
  void send(const std::shared_ptr<Exchange>& ex, std::shared_ptr<Msg> m, bool keep) {
    stream_.expires_after(srv_.opt.write_timeout);
    http::async_write(stream_, *m, [self = shared_from_this(), ex, m, keep](beast::error_code ec, std::size_t) mutable {
      self->after_write(ec, keep, ex);
    });
  }

  void write(const std::shared_ptr<Exchange>& ex, Response res, bool log) {
    bool keep = ex->keep_alive && !ex->close_after;
    if (res.file) {
      http::file_body::value_type file;
      beast::error_code ec;
      file.open(res.file->string().c_str(), beast::file_mode::scan, ec);
      if (ec) {
        Response nf = Response::json(json{{"detail", "Not Found"}}, 404);
        res.file.reset();
        res.headers.erase("Content-Type");
        for (const auto& [k, v] : nf.headers.items()) res.headers.set(k, v);
        res.status = 404;
        res.body = nf.body;
      } else {
        if (log) srv_.access_line(ex->req, res.status, ex->version);
        if (ex->head) {
          auto m = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(res.status), ex->version);
          fill(*m, res, *ex, keep);
          m->content_length(file.size());
          return send(ex, m, keep);
        }
        auto m = std::make_shared<http::response<http::file_body>>(static_cast<http::status>(res.status), ex->version);
        fill(*m, res, *ex, keep);
        m->body() = std::move(file);
        m->prepare_payload();
        return send(ex, m, keep);
      }
    }
    if (log) srv_.access_line(ex->req, res.status, ex->version);
    if (res.stream) {
      if (ex->head) keep = false;
      auto m = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(res.status), ex->version);
      fill(*m, res, *ex, keep);
      m->chunked(true);
      auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*m);
      stream_.expires_after(srv_.opt.write_timeout);
      auto producer = std::make_shared<std::function<std::optional<std::string>()>>(std::move(res.stream));
      http::async_write_header(stream_, *sr, [self = shared_from_this(), ex, m, sr, keep, producer](beast::error_code ec, std::size_t) {
        if (ec) return self->after_write(ec, false, ex);
        if (ex->head) return self->after_write(ec, false, ex);
        self->next_chunk(ex, producer, keep);
      });
      return;
    }
    if (ex->head) {
      auto m = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(res.status), ex->version);
      fill(*m, res, *ex, keep);
      m->content_length(res.body.size());
      return send(ex, m, keep);
    }
    auto m = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(res.status), ex->version);
    fill(*m, res, *ex, keep);
    m->body() = std::move(res.body);
    m->prepare_payload();
    send(ex, m, keep);
  }

  // Asks the producer for the next piece on a worker, then writes it here.
  void next_chunk(const std::shared_ptr<Exchange>& ex, std::shared_ptr<std::function<std::optional<std::string>()>> producer,
                  bool keep) {
    auto self = shared_from_this();
    net::post(*srv_.pool, [self, ex, producer, keep] {
      std::optional<std::string> piece;
      bool failed = false;
      try {
        piece = (*producer)();
      } catch (const std::exception& e) {
        log_unexpected(fmt::format("streamed reply for {} failed: {}", ex->req.path, e.what()));
        failed = true;
      }
      net::post(self->stream_.get_executor(), [self, ex, producer, keep, failed, p = std::move(piece)]() mutable {
        if (failed) return self->shutdown();  // the reply cannot be finished: cut the connection
        self->stream_.expires_after(self->srv_.opt.write_timeout);
        if (!p) {
          net::async_write(self->stream_, http::make_chunk_last(),
                            [self, ex, keep](beast::error_code ec, std::size_t) { self->after_write(ec, keep, ex); });
          return;
        }
        if (p->empty()) return self->next_chunk(ex, producer, keep);
        auto data = std::make_shared<std::string>(std::move(*p));
        net::async_write(self->stream_, http::make_chunk(net::buffer(*data)),
                         [self, ex, producer, keep, data](beast::error_code ec, std::size_t) {
                           if (ec) return self->after_write(ec, false, ex);
                           self->next_chunk(ex, producer, keep);
                         });
      });
    });
  }

  void after_write(beast::error_code ec, bool keep, const std::shared_ptr<Exchange>&) {
    if (ec || !keep) return shutdown();
    read_header();
  }

  void upgrade(const std::shared_ptr<Exchange>& ex) {
    stream_.expires_never();
    auto self = shared_from_this();
    net::post(*srv_.pool, [self, ex] {
      // Every refusal is a plain HTTP reply sent before the handshake is accepted: no 101.
      std::optional<Response> refusal;
      const WsHandler* handler = nullptr;
      try {
        GateDecision d = self->srv_.app.admit(ex->req);
        if (!d.admit) {
          refusal = std::move(d.refusal);
        } else if (!(handler = self->srv_.app.router().find_websocket(ex->req))) {
          refusal = Response::json(json{{"detail", "Not Found"}}, 404);
        } else if (handler->before_accept) {
          refusal = handler->before_accept(ex->req);
        }
      } catch (const std::exception& e) {
        log_unexpected(fmt::format("unexpected error in websocket handshake {}: {}", ex->req.path, e.what()));
        refusal = Response::text("Internal Server Error", 500);
      }
      net::post(self->stream_.get_executor(), [self, ex, refusal = std::move(refusal), handler]() mutable {
        if (refusal) {
          ex->close_after = true;
          self->write(ex, std::move(*refusal), true);
          return;
        }
        self->srv_.access_line(ex->req, 101, ex->version);
        auto ws = std::make_shared<WsSession>(self->srv_, std::move(self->stream_.socket()), std::move(self->slot_),
                                              std::move(ex->req), handler);
        ws->start(self->hparser_->release());
      });
    });
  }

  void shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec || !stream_.socket().is_open()) {
      stream_.close();
      return;
    }
    // Read and drop what the client still sends for a moment before closing: closing with
    // unread input makes the system reset the connection, and the client may then lose the
    // reply it was just sent (e.g. a 413 for an upload it is still sending).
    drained_ = 0;
    stream_.expires_after(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    if (chunk_.size() < 4096) chunk_.resize(4096);
    stream_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > (4u << 20)) {
        self->stream_.close();
        return;
      }
      self->drain();
    });
  }

  ServerState& srv_;
  beast::tcp_stream stream_;
  std::unique_ptr<ConnSlot> slot_;
  std::string peer_host_;
  std::uint16_t peer_port_ = 0;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::empty_body>> hparser_;
  std::optional<http::request_parser<http::string_body>> sparser_;
  std::optional<http::request_parser<http::buffer_body>> bparser_;
  std::unique_ptr<MultipartParser> mparser_;
  std::vector<char> chunk_;  // read buffer of an upload, made on first use
  bool first_ = true;
  std::size_t drained_ = 0;
  std::size_t upload_read_ = 0;  // body bytes of the current upload so far
  std::size_t upload_limit_ = 0;  // the current upload's cap
  std::optional<Response> refusal_;  // set when the client's address is refused
  std::size_t read_size_ = 0;    // room offered to the current read
};

// ---- Listener and server ---------------------------------------------------------------

void ServerState::accept_next() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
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
      std::lock_guard lk(per_address_mu);
      std::size_t& n = per_address[host];
      if (n < opt.max_connections_per_address) {
        ++n;
        slot = std::make_unique<ConnSlot>(*this, std::move(host));
      } else if (n == 0) {
        per_address.erase(host);
      }
    }
    if (!slot) {
      beast::error_code ignore;
      sock.close(ignore);
    } else {
      slot->count_in(connections);
      std::make_shared<HttpSession>(*this, std::move(sock), std::move(slot), peer)->run();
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
    unsigned workers = s.opt.threads ? s.opt.threads : std::max(40u, std::thread::hardware_concurrency());
    s.pool = std::make_unique<net::thread_pool>(workers);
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
