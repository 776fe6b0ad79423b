// The HTTP session: reads each request head, passes it through the gates before any body is
// read, reads the body (plain or multipart upload), runs the application -- here when nothing on
// the request's way blocks, else on a worker -- and writes the reply (string, file or streamed),
// keep-alive and time-outs included.
#include "web/server_parts.hpp"
#include "web/client_gone.hpp"
#include "web/multipart.hpp"
#include "web/url_text.hpp"

#include <boost/beast/websocket.hpp>

#include <spdlog/spdlog.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <limits>
#include <optional>

namespace talvo::web {

namespace websocket = beast::websocket;

namespace {

// The watched connection of the request this worker thread runs, if any.
thread_local const std::atomic<bool>* running_gone = nullptr;

// Points client_gone() of this thread at a connection's flag while a handler runs.
class RunningRequest {
 public:
  explicit RunningRequest(const std::atomic<bool>* gone) : prev_(std::exchange(running_gone, gone)) {}
  ~RunningRequest() { running_gone = prev_; }
  RunningRequest(const RunningRequest&) = delete;
  RunningRequest& operator=(const RunningRequest&) = delete;

 private:
  const std::atomic<bool>* prev_;
};

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

// True when the head names a transfer coding whose last step is not "chunked": such a body has
// no length this server can find, and reading on would take its bytes for the next request.
bool unframed_transfer_coding(const http::request_header<>& h) {
  auto [from, to] = h.equal_range(http::field::transfer_encoding);
  if (from == to) return false;
  std::string_view last;
  for (auto f = from; f != to; ++f) {
    const std::string_view value = f->value();
    std::size_t at = 0;
    while (at <= value.size()) {
      std::size_t comma = value.find(',', at);
      if (comma == std::string_view::npos) comma = value.size();
      std::string_view piece = value.substr(at, comma - at);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
      if (!piece.empty()) last = piece;
      at = comma + 1;
    }
  }
  return !beast::iequals(last, "chunked");
}

void put_header_text(std::string& out, std::string_view text) {
  // A line break inside a name or value would end the line early and let the rest pass for
  // headers of its own: it goes out as a space.
  const std::size_t start = out.size();
  out.append(text.data(), text.size());
  if (text.find('\r') == std::string_view::npos && text.find('\n') == std::string_view::npos) return;
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

// The reply as HTTP/1.x text: the status line, the reply's headers in their order, the
// connection header the keep-alive decision needs, the length, then the body (none for HEAD,
// whose length is still the body's). 1xx, 204 and 304 replies carry neither length nor body.
std::string flat_reply(const Response& res, unsigned version, bool keep, bool head) {
  const auto status = static_cast<http::status>(res.status);
  const bool bodiless = (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
  const auto reason = http::obsolete_reason(status);
  std::string out;
  std::size_t size = 64 + reason.size() + (head || bodiless ? 0 : res.body.size());
  for (const auto& [k, v] : res.headers.items()) size += k.size() + v.size() + 4;
  out.reserve(size);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [k, v] : res.headers.items()) {
    // Length and connection are the server's to say.
    if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding") || beast::iequals(k, "Connection")) continue;
    put_header_text(out, k);
    out += ": ";
    put_header_text(out, v);
    out += "\r\n";
  }
  if (version == 10 && keep) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep) out += "Connection: close\r\n";
  if (!bodiless) {
    out += "Content-Length: ";
    out += std::to_string(res.body.size());
    out += "\r\n";
  }
  out += "\r\n";
  if (!head && !bodiless) out += res.body;
  return out;
}

// A file as Beast's file body sees it: the bytes from `offset` on, `length` of them at most.
// A whole file is the range from 0 to its end.
class RangedFile {
 public:
  using native_handle_type = beast::file::native_handle_type;

  RangedFile() = default;
  RangedFile(RangedFile&&) = default;
  RangedFile& operator=(RangedFile&&) = default;

  bool is_open() const { return file_.is_open(); }
  void close(beast::error_code& ec) { file_.close(ec); }
  void open(char const* path, beast::file_mode mode, beast::error_code& ec) {
    file_.open(path, mode, ec);
    if (ec) return;
    offset_ = 0;
    length_ = file_.size(ec);
  }
  // Narrows an open file to [offset, offset + length), clipped to its end.
  void narrow(std::uint64_t offset, std::uint64_t length, beast::error_code& ec) {
    const std::uint64_t whole = file_.size(ec);
    if (ec) return;
    offset = std::min(offset, whole);
    length = std::min(length, whole - offset);
    file_.seek(offset, ec);
    if (ec) return;
    offset_ = offset;
    length_ = length;
  }
  std::uint64_t size(beast::error_code& ec) const {
    ec = {};
    return length_;
  }
  std::uint64_t pos(beast::error_code& ec) const {
    const std::uint64_t p = file_.pos(ec);
    return p < offset_ ? 0 : p - offset_;
  }
  void seek(std::uint64_t offset, beast::error_code& ec) { file_.seek(offset_ + std::min(offset, length_), ec); }
  std::size_t read(void* buffer, std::size_t n, beast::error_code& ec) const { return file_.read(buffer, n, ec); }
  std::size_t write(void const* buffer, std::size_t n, beast::error_code& ec) { return file_.write(buffer, n, ec); }

 private:
  beast::file file_;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};
using RangedFileBody = http::basic_file_body<RangedFile>;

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
    // The address is judged once, on the connection's I/O thread, before anything is read: the
    // hook must not block (the application's reads settings it keeps in memory), so that a new
    // client is never kept waiting by workers busy with long handlers.
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      std::optional<Response> refusal;
      try {
        refusal = self->srv_.app.refuse_address(self->peer_host_);
      } catch (const std::exception& e) {
        log_unexpected(fmt::format("unexpected error judging client {}: {}", self->peer_host_, e.what()));
        return self->stream_.close();
      }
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
  }

 private:
  void read_header() {
    hparser_.emplace();
    hparser_->header_limit(static_cast<std::uint32_t>(srv_.opt.header_limit));
    hparser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (refusal_) expires_after(srv_.opt.refused_timeout);
    else expires_after(first_ ? srv_.opt.header_timeout : srv_.opt.idle_timeout);
    first_ = false;
    start_waiting();
    http::async_read_header(stream_, buf_, *hparser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  // While it waits for a request head the connection may be closed to make room for a new
  // connection from the same address (see ServerState::take_address_slot).
  void start_waiting() {
    if (!slot_) return;
    const std::uint64_t gen = ++wait_gen_;
    waiting_ = true;
    srv_.waiting_for_head(slot_->host, slot_->id, [weak = weak_from_this(), gen, ex = stream_.get_executor()] {
      net::post(ex, [weak, gen] {
        auto self = weak.lock();
        if (!self || !self->waiting_ || self->wait_gen_ != gen) return;  // a request came in meanwhile
        beast::error_code ignore;
        self->stream_.socket().close(ignore);
      });
    });
  }
  void stop_waiting() {
    if (!waiting_) return;
    waiting_ = false;
    if (slot_) srv_.head_arrived(slot_->host, slot_->id);
  }

  void on_header(beast::error_code ec) {
    stop_waiting();
    if (ec == http::error::header_limit) {
      auto ex = std::make_shared<Exchange>();
      ex->close_after = true;
      write(ex, Response::text("Request Header Fields Too Large", 431), false);
      return;
    }
    if (ec == http::error::bad_transfer_encoding) {
      // A coding after "chunked": the body's end cannot be found.
      auto ex = std::make_shared<Exchange>();
      ex->close_after = true;
      write(ex, Response::text("Bad Request", 400), false);
      return;
    }
    if (ec) {
      shutdown();
      return;
    }
    auto& h = hparser_->get();
    if (unframed_transfer_coding(h)) {
      auto ex = std::make_shared<Exchange>();
      ex->close_after = true;
      write(ex, Response::text("Transfer-Encoding not supported", 501), false);
      return;
    }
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
      // No body: hook and chain in one pass.
      run_handler(ex, false);
      return;
    }
    // A body is announced: the head alone goes through the gates and the route match first, and
    // the body is read only when the route would run. Here when nothing on the way blocks.
    InlinePass pass = srv_.app.check_head_inline(req);
    if (pass.outcome == InlinePass::reply) {
      ex->close_after = true;  // the body stays unread
      write(ex, std::move(pass.res), true);
      return;
    }
    if (pass.outcome == InlinePass::go_ahead) {
      read_body(ex, pass.rule);
      return;
    }
    auto self = shared_from_this();
    expires_never();  // a worker has it: no time limit until the next read or write
    net::post(*srv_.pool, [self, ex, admitted = pass.admitted] {
      std::optional<Response> early;
      BodyRule rule;
      try {
        early = self->srv_.app.check_head(ex->req, rule, admitted);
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
      expires_after(srv_.opt.write_timeout);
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
      expires_after(srv_.opt.read_timeout);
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
    expires_after(srv_.opt.read_timeout);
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

  // Runs the request here, on the I/O thread, when nothing on its way blocks; else on a worker.
  void run_handler(const std::shared_ptr<Exchange>& ex, bool admitted) {
    InlinePass pass = srv_.app.handle_inline(ex->req, admitted);
    if (pass.outcome == InlinePass::reply) return write(ex, std::move(pass.res), true);
    auto self = shared_from_this();
    if (pass.outcome == InlinePass::compress) {
      expires_never();  // a worker has it: no time limit until the next read or write
      net::post(*srv_.pool, [self, ex, res = std::move(pass.res)]() mutable {
        self->srv_.app.compress(ex->req, res);
        net::post(self->stream_.get_executor(),
                  [self, ex, r = std::move(res)]() mutable { self->write(ex, std::move(r), true); });
      });
      return;
    }
    expires_never();  // a worker has it: no time limit until the next read or write
    auto gone = std::make_shared<std::atomic<bool>>(false);
    watch_client(gone);
    net::post(*srv_.pool, [self, ex, gone, admitted = admitted || pass.admitted] {
      Response res;
      try {
        RunningRequest running(gone.get());
        res = admitted ? self->srv_.app.handle_admitted(ex->req) : self->srv_.app.handle(ex->req);
      } catch (const std::exception& e) {
        if (!gone->load())
          log_unexpected(fmt::format("unexpected error in {} {}: {}", ex->req.method, ex->req.path, e.what()));
        res = Response::text("Internal Server Error", 500);
      }
      net::post(self->stream_.get_executor(), [self, ex, r = std::move(res)]() mutable {
        beast::error_code ignore;
        self->stream_.socket().cancel(ignore);  // ends the watch of the client
        self->write(ex, std::move(r), true);
      });
    });
  }

  // While a worker has the request nothing reads the connection: wait until it can be read.
  // Then an end of input or an error means the client has gone; bytes mean it sent its next
  // request already, and it is still there.
  void watch_client(const std::shared_ptr<std::atomic<bool>>& gone) {
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), gone](beast::error_code ec) {
      if (ec == net::error::operation_aborted) return;
      if (ec) {
        gone->store(true);
        return;
      }
      char byte = 0;
      const auto n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) gone->store(true);
    });
  }

  template <class Msg>
  void fill(Msg& m, const Response& res, const Exchange& ex, bool keep) {
    std::string name, value;
    for (const auto& [k, v] : res.headers.items()) {
      name.clear();
      value.clear();
      put_header_text(name, k);
      put_header_text(value, v);
      m.insert(name, value);
    }
    m.keep_alive(keep);
  }

  // `end` is the reply's end hook: held until the write is over, so that it runs only then.
  template <class Msg>
  void send(const std::shared_ptr<Exchange>& ex, std::shared_ptr<Msg> m, bool keep, std::shared_ptr<void> end) {
    expires_after(srv_.opt.write_timeout);
    http::async_write(stream_, *m, [self = shared_from_this(), ex, m, keep, end](beast::error_code ec, std::size_t) mutable {
      self->after_write(ec, keep, ex);
    });
  }

  void write(const std::shared_ptr<Exchange>& ex, Response res, bool log) {
    bool keep = ex->keep_alive && !ex->close_after;
    // The handler is done with the request's uploads: they go before the reply does, not
    // whenever the worker lets go of the request, so a client that has its answer finds them
    // gone. A streamed reply may still read them while it is produced; they go after it.
    if (!res.stream) ex->temps.remove_all();
    if (res.file) {
      RangedFileBody::value_type body;
      RangedFile file;
      beast::error_code ec;
      file.open(res.file->string().c_str(), beast::file_mode::scan, ec);
      if (!ec && res.file_range) file.narrow(res.file_range->first, res.file_range->second, ec);
      if (!ec) body.reset(std::move(file), ec);
      if (ec) {
        Response nf = Response::json(json{{"detail", "Not Found"}}, 404);
        res.file.reset();
        res.file_range.reset();
        res.headers.erase("Content-Type");
        res.headers.erase("Content-Range");
        res.headers.erase("Content-Disposition");
        for (const auto& [k, v] : nf.headers.items()) res.headers.set(k, v);
        res.status = 404;
        res.body = nf.body;
      } else {
        if (log) srv_.access_line(ex->req, res.status, ex->version);
        if (ex->head) {
          auto m = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(res.status), ex->version);
          fill(*m, res, *ex, keep);
          m->content_length(body.size());
          return send(ex, m, keep, std::move(res.end_hook));
        }
        auto m = std::make_shared<http::response<RangedFileBody>>(static_cast<http::status>(res.status), ex->version);
        fill(*m, res, *ex, keep);
        m->body() = std::move(body);
        m->prepare_payload();
        return send(ex, m, keep, std::move(res.end_hook));
      }
    }
    if (log) srv_.access_line(ex->req, res.status, ex->version);
    if (res.stream) {
      if (ex->head) keep = false;
      auto m = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(res.status), ex->version);
      fill(*m, res, *ex, keep);
      m->chunked(true);
      auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*m);
      expires_after(srv_.opt.write_timeout);
      // The end hook travels with the producer, so that it runs once the stream is over.
      auto producer = std::make_shared<Producer>(Producer{std::move(res.stream), std::move(res.end_hook)});
      http::async_write_header(stream_, *sr, [self = shared_from_this(), ex, m, sr, keep, producer](beast::error_code ec, std::size_t) {
        if (ec) return self->after_write(ec, false, ex);
        if (ex->head) return self->after_write(ec, false, ex);
        self->next_chunk(ex, producer, keep);
      });
      return;
    }
    // A reply held in memory goes out as one buffer, head and body together, in one write.
    auto data = std::make_shared<std::string>(flat_reply(res, ex->version, keep, ex->head));
    expires_after(srv_.opt.write_timeout);
    net::async_write(stream_, net::buffer(*data),
                     [self = shared_from_this(), ex, data, keep, end = std::move(res.end_hook)](beast::error_code ec, std::size_t) {
                       self->after_write(ec, keep, ex);
                     });
  }

  // A streamed reply's source of pieces and its end hook.
  struct Producer {
    std::function<std::optional<std::string>()> next;
    std::shared_ptr<void> end;
    std::optional<std::string> operator()() { return next(); }
  };

  // Asks the producer for the next piece on a worker, then writes it here.
  void next_chunk(const std::shared_ptr<Exchange>& ex, std::shared_ptr<Producer> producer, bool keep) {
    auto self = shared_from_this();
    expires_never();  // a worker has it: no time limit until the next read or write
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
        self->expires_after(self->srv_.opt.write_timeout);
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
    expires_never();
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
        serve_websocket(self->srv_, std::move(self->stream_.socket()), std::move(self->slot_), std::move(ex->req),
                        handler, self->hparser_->release());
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
    expires_after(std::chrono::seconds(2));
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

  // Time limits: one deadline per connection, moved with every read and write by a plain store.
  // A single timer, armed for the earliest deadline it has to watch, checks the deadline when it
  // fires and closes the connection once it has passed, else waits again; so a request that
  // moves the deadline costs no timer work. (The stream's own timeouts would cancel and re-arm a
  // timer twice per request.)
  void expires_after(std::chrono::steady_clock::duration d) {
    deadline_ = std::chrono::steady_clock::now() + d;
    if (!timer_armed_ || deadline_ < timer_at_) arm_timer();
  }
  void expires_never() { deadline_ = std::chrono::steady_clock::time_point::max(); }

  void arm_timer() {
    timer_armed_ = true;
    timer_at_ = deadline_;
    const std::uint64_t gen = ++timer_gen_;
    timer_.expires_at(deadline_);
    timer_.async_wait([weak = weak_from_this(), gen](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || ec || gen != self->timer_gen_) return;
      self->timer_armed_ = false;
      if (self->deadline_ == std::chrono::steady_clock::time_point::max()) return;
      if (std::chrono::steady_clock::now() >= self->deadline_) {
        beast::error_code ignore;
        self->stream_.socket().close(ignore);  // what is pending ends with an error
        return;
      }
      self->arm_timer();
    });
  }

  ServerState& srv_;
  beast::tcp_stream stream_;
  net::steady_timer timer_{stream_.get_executor()};
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point timer_at_{};
  bool timer_armed_ = false;
  std::uint64_t timer_gen_ = 0;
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
  bool waiting_ = false;         // waiting for a request head (may be closed to make room)
  std::uint64_t wait_gen_ = 0;   // which wait a posted close was meant for
};

void serve_http(ServerState& srv, tcp::socket&& sock, std::unique_ptr<ConnSlot> slot, tcp::endpoint peer) {
  std::make_shared<HttpSession>(srv, std::move(sock), std::move(slot), peer)->run();
}

bool client_gone() noexcept { return running_gone != nullptr && running_gone->load(); }

}  // namespace talvo::web
