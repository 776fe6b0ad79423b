// The WebSocket session: handshake, reads, the queue of outgoing messages and the close, with
// the application's callbacks on a worker strand of their own.
#include "web/server_parts.hpp"

#include <boost/beast/websocket.hpp>

#include <spdlog/spdlog.h>

#include <deque>
#include <exception>

namespace talvo::web {

namespace websocket = beast::websocket;

class WsHandle;

// One WebSocket connection. Socket work and the outgoing queue run on the stream's executor, the
// handler's callbacks on cb_strand_, so a slow callback delays the callbacks after it but not the
// reads. Pending operations hold a shared_ptr to the session; when the last one goes, the session
// is destroyed and slot_ gives its place back. handler_ is a plain pointer and must outlive the
// session.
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

  // True means only that the message was handed to the connection's executor; the posted part
  // checks the state again and may still drop it. queued_bytes_ includes the message being
  // written: with a limit of 1000 and 900 bytes queued, 100 more are accepted, 200 more cut the
  // connection.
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

  // The first call's code and reason count, later ones are ignored. A write in flight finishes
  // first, and its completion then starts the close.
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
      // The handler holds t, since destroying the timer would cancel the wait.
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
  // Tasks run one at a time in the order posted, which keeps on_open, the messages and on_close in
  // sequence. Exceptions stop here, as one leaving a pool thread would end the process.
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
  // The request and number are the handle's own, so request() and id() still work once the session
  // is gone; the other calls then do nothing or return false.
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
  // weak_from_this() needs a shared_ptr to own the session already, so this cannot move into the
  // constructor. The weak link also keeps session and handle from holding each other alive.
  handle_ = std::make_shared<WsHandle>(weak_from_this(), request_, id_);
  ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
}

void WsSession::on_accept(beast::error_code ec) {
  if (ec) {
    ended_ = true;
    return;
  }
  // Set before on_open is posted, so that a send_text() made inside on_open is not turned away.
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
    // Binary messages, and texts arriving once open_ is false, are read and dropped. The text is
    // copied because the buffer is emptied below without waiting for the worker.
    if (self->ws_.got_text() && self->opened_ && self->handler_->on_message && self->open_) {
      std::string msg = beast::buffers_to_string(self->rbuf_.data());
      self->on_worker([self, m = std::move(msg)] { self->handler_->on_message(self->handle_, m); });
    }
    self->rbuf_.consume(self->rbuf_.size());
    self->read_next();
  });
}

// Needs a non-empty queue and no write in flight. The buffer points into the front string, which
// push_back() on a deque does not move, so messages may be added meanwhile.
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
    // drop_queue() may have zeroed the count during this write: with a count of 0 and a front of
    // 40 bytes, 0 is subtracted and the unsigned count does not wrap.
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

// Reached only through a failed read, which is also how a finished close, a time-out or a cut
// socket shows up. on_close queues behind the messages already handed to the worker strand.
void WsSession::end() {
  if (ended_) return;
  ended_ = true;
  open_ = false;
  drop_queue();
  if (opened_ && handler_->on_close) {
    on_worker([self = shared_from_this()] { self->handler_->on_close(self->handle_); });
  }
}

void serve_websocket(ServerState& srv, tcp::socket&& sock, std::unique_ptr<ConnSlot> slot, Request req,
                     const WsHandler* handler, http::request<http::empty_body> upgrade) {
  auto ws = std::make_shared<WsSession>(srv, std::move(sock), std::move(slot), std::move(req), handler);
  ws->start(std::move(upgrade));
}

}  // namespace talvo::web
