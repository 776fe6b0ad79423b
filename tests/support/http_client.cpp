#include "support/http_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace talvo::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative char values, which bytes above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  // The first match wins; repeated headers have to be read from the list itself.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Returns the Content-Type value first and the body second. Names, file names and values are
// written unescaped, so the boundary must not occur in a value and a quote in a name would end it
// early.
std::pair<std::string, std::string> build_multipart(const std::vector<FormField>& fields, const std::string& boundary) {
  std::string body;
  for (const auto& f : fields) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + f.name + "\"";
    // An empty but present file name is still written, which marks the part as a file.
    if (f.filename) body += "; filename=\"" + *f.filename + "\"";
    body += "\r\n";
    if (!f.content_type.empty()) body += "Content-Type: " + f.content_type + "\r\n";
    body += "\r\n";
    body += f.value;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, body};
}

// ---- HTTP ------------------------------------------------------------------------------

struct HttpClient::Impl {
  std::uint16_t port;
  std::chrono::milliseconds timeout;
  net::io_context ioc;
  // Holds a value while a connection is kept for reuse; request_raw decides by this whether it
  // must connect.
  std::optional<beast::tcp_stream> stream;
  // Bytes read beyond one reply stay here for the next one on the same connection.
  beast::flat_buffer buf;

  // Runs the queued asynchronous work; the stream's own time-out ends a stalled operation.
  void run() {
    // An io_context that ran out of work counts as stopped, and run() would return at once without
    // this.
    ioc.restart();
    ioc.run();
  }

  void connect() {
    stream.emplace(ioc);
    // Left-over bytes of the previous connection would be parsed as the start of the new one's
    // first reply.
    buf.clear();
    beast::error_code err;
    stream->expires_after(timeout);
    stream->async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), [&](beast::error_code ec) { err = ec; });
    run();
    if (err) {
      // Dropped so that the next request does not take the failed stream for a kept connection.
      stream.reset();
      throw beast::system_error(err, "connect");
    }
  }

  HttpReply exchange(http::request<http::string_body>& req) {
    beast::error_code err;
    stream->expires_after(timeout);
    http::async_write(*stream, req, [&](beast::error_code ec, std::size_t) { err = ec; });
    run();
    // A server may answer before the whole body is sent (a 413 for an upload too large) and
    // then close: the write fails, but the answer already came and is read as a browser would.
    const beast::error_code write_err = err;
    // A broken pipe or a reset still leads to the read below; other write errors, a time-out among
    // them, end the exchange here.
    if (err && err != net::error::broken_pipe && err != net::error::connection_reset)
      throw beast::system_error(err, "write");
    http::response_parser<http::string_body> parser;
    // Beast's default limits would reject large replies, so the body is unlimited and the header
    // may take 1 MiB.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(1u << 20);
    // A reply to HEAD can announce a Content-Length without sending a body; the parser would
    // otherwise wait for it.
    if (req.method() == http::verb::head) parser.skip(true);
    // Renewed so that the read gets the full time-out, not what the write left over.
    stream->expires_after(timeout);
    http::async_read(*stream, buf, parser, [&](beast::error_code ec, std::size_t) { err = ec; });
    run();
    // When both steps failed, the write error is reported, as it came first.
    if (err) throw beast::system_error(write_err ? write_err : err, write_err ? "write" : "read");
    auto res = parser.release();
    HttpReply out;
    out.status = res.result_int();
    for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(res.body());
    // After a failed write the request was only partly sent, so the connection cannot carry
    // another one even if the reply would keep it open.
    if (!res.keep_alive() || write_err) {
      beast::error_code ignore;
      stream->socket().close(ignore);
      stream.reset();
    }
    return out;
  }
};

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->timeout = timeout;
}

// Defined here because destroying the pointer needs the complete Impl.
HttpClient::~HttpClient() = default;

HttpReply HttpClient::request_raw(const std::string& method, const std::string& target, const HeaderList& headers,
                                  const std::string& body) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(impl_->port));
  // insert adds and does not replace, so repeated names are sent as separate lines, a second Host
  // included.
  for (const auto& [k, v] : headers) req.insert(k, v);
  // An empty POST or PUT still goes through prepare_payload, which gives it a Content-Length of 0;
  // a GET without a body gets none.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = body;
    req.prepare_payload();
  }
  // Noted before connecting, because afterwards the stream is set in both cases and the handler
  // below could not tell a kept connection from a fresh one.
  bool reused = impl_->stream.has_value();
  if (!reused) impl_->connect();
  try {
    return impl_->exchange(req);
  } catch (const beast::system_error&) {
    // A kept connection the server has closed meanwhile: one fresh try.
    if (!reused) throw;
    impl_->connect();
    return impl_->exchange(req);
  }
}

HttpReply HttpClient::post_json(const std::string& target, const nlohmann::json& body, HeaderList headers) {
  headers.emplace_back("Content-Type", "application/json");
  return request("POST", target, headers, body.dump());
}

HttpReply HttpClient::post_form(const std::string& target, const std::vector<FormField>& fields, HeaderList headers) {
  auto [ctype, body] = build_multipart(fields);
  headers.emplace_back("Content-Type", ctype);
  return request("POST", target, headers, body);
}

// Sends the bytes unchanged on a new connection, dropping a kept one, and collects what comes back
// until the server closes or stays silent for the time-out. A failed write gives an empty string,
// and the caller cannot tell a close from a time-out.
std::string HttpClient::raw_exchange(const std::string& bytes) {
  impl_->connect();
  beast::error_code err;
  impl_->stream->expires_after(impl_->timeout);
  net::async_write(*impl_->stream, net::buffer(bytes), [&](beast::error_code ec, std::size_t) { err = ec; });
  impl_->run();
  std::string out;
  if (err) {
    impl_->stream.reset();
    return out;
  }
  std::array<char, 4096> chunk;
  while (true) {
    std::size_t n = 0;
    // Set anew for each read, so the time-out limits a pause, not the whole exchange.
    impl_->stream->expires_after(impl_->timeout);
    impl_->stream->async_read_some(net::buffer(chunk), [&](beast::error_code ec, std::size_t got) {
      err = ec;
      n = got;
    });
    impl_->run();
    out.append(chunk.data(), n);
    if (err) break;
  }
  // The connection is used up, so the next request must open its own.
  impl_->stream.reset();
  return out;
}

// ---- WebSocket -------------------------------------------------------------------------

struct WsClient::Impl : std::enable_shared_from_this<WsClient::Impl> {
  net::io_context ioc;
  // Keeps run() from returning while no operation is pending, for instance between two sends
  // without a reader.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  beast::flat_buffer rbuf;
  std::thread thread;
  // Guards messages, closed and code, which the reading thread writes and the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> messages;
  bool closed = false;
  std::uint16_t code = 0;
  int hs_status = 0;

  void read_next() {
    // The captured pointer keeps Impl, and with it the stream and buffer, alive until the read
    // completes.
    ws->async_read(rbuf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      std::lock_guard lk(self->mu);
      if (ec) {
        self->closed = true;
        // A proper close yields the peer's code; any other end, such as a dropped connection,
        // yields 1006, the WebSocket code for an abnormal closure.
        self->code = ec == websocket::error::closed ? static_cast<std::uint16_t>(self->ws->reason().code) : 1006;
        self->cv.notify_all();
        return;
      }
      self->messages.push_back(beast::buffers_to_string(self->rbuf.data()));
      // Without this the next message would be appended to the current one.
      self->rbuf.consume(self->rbuf.size());
      self->cv.notify_all();
      // Calling this with the lock held cannot deadlock: async_read just starts the operation, and
      // its handler runs later from the io_context.
      self->read_next();
    });
  }
};

WsClient::WsClient() : impl_(std::make_shared<Impl>()) {}

WsClient::~WsClient() {
  // There is no thread when connect was not called or failed, and then nothing to stop.
  if (impl_->thread.joinable()) {
    // Closing the socket on its own thread ends a pending read with an error. With the guard gone
    // as well, run() drains its work and the join returns.
    net::post(impl_->ioc, [i = impl_] {
      beast::error_code ignore;
      beast::get_lowest_layer(*i->ws).socket().close(ignore);
    });
    impl_->guard.reset();
    impl_->thread.join();
  }
}

bool WsClient::connect(std::uint16_t port, const std::string& target, const HeaderList& headers, bool read) {
  impl_->ws.emplace(impl_->ioc);
  beast::error_code ec;
  beast::get_lowest_layer(*impl_->ws).socket().connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return false;
  impl_->ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.insert(k, v);
  }));
  websocket::response_type res;
  impl_->ws->handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  impl_->hs_status = res.result_int();
  if (ec) return false;
  // The guard must exist before the thread starts, or run() could return immediately when read is
  // false.
  impl_->guard.emplace(impl_->ioc.get_executor());
  // Started before the thread, so the stream is not touched from two threads. Without reading, no
  // message arrives and a close by the server goes unnoticed.
  if (read) impl_->read_next();
  impl_->thread = std::thread([i = impl_] { i->ioc.run(); });
  return true;
}

int WsClient::handshake_status() const { return impl_->hs_status; }

void WsClient::send(const std::string& text) {
  std::promise<beast::error_code> done;
  // The write runs on the io thread, as the stream must not be used from two threads at once.
  // Waiting for the result keeps text and done alive for the references, and keeps one caller's
  // writes from overlapping.
  net::post(impl_->ioc, [&, i = impl_] {
    i->ws->text(true);
    i->ws->async_write(net::buffer(text), [&](beast::error_code ec, std::size_t) { done.set_value(ec); });
  });
  auto ec = done.get_future().get();
  if (ec) throw beast::system_error(ec, "websocket send");
}

void WsClient::send_binary(const std::string& bytes) {
  std::promise<beast::error_code> done;
  net::post(impl_->ioc, [&, i = impl_] {
    i->ws->binary(true);
    i->ws->async_write(net::buffer(bytes), [&](beast::error_code ec, std::size_t) { done.set_value(ec); });
  });
  auto ec = done.get_future().get();
  if (ec) throw beast::system_error(ec, "websocket send");
}

void WsClient::reset() {
  std::promise<void> done;
  // With reading on, the pending read then fails and wait_closed reports 1006.
  net::post(impl_->ioc, [&, i = impl_] {
    auto& sock = beast::get_lowest_layer(*i->ws).socket();
    beast::error_code ignore;
    sock.set_option(net::socket_base::linger(true, 0), ignore);  // closing now sends a reset
    sock.close(ignore);
    done.set_value();
  });
  done.get_future().get();
}

std::optional<std::string> WsClient::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, timeout, [&] { return !impl_->messages.empty() || impl_->closed; });
  // The queue decides, not the wait's result: messages received before a close are still handed
  // out after it, and nullopt means a time-out or a closed, drained connection.
  if (impl_->messages.empty()) return std::nullopt;
  std::string m = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return m;
}

std::optional<std::uint16_t> WsClient::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  // nullopt means still open when the time ran out; messages in the queue stay available to
  // receive.
  if (!impl_->cv.wait_for(lk, timeout, [&] { return impl_->closed; })) return std::nullopt;
  return impl_->code;
}

void WsClient::close(std::uint16_t code) {
  // The read loop is what sets closed, so the wait below ends early just when connect was told to
  // read; otherwise it lasts its full time-out.
  net::post(impl_->ioc, [i = impl_, code] {
    i->ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(code)), [](beast::error_code) {});
  });
  wait_closed();
}

}  // namespace talvo::test
