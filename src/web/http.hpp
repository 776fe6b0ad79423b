// The HTTP/WebSocket layer's public face. Nothing here includes Beast or Asio:
// the server, the router and the middleware chain work on these plain types,
// and the socket work lives in the .cpp files of this folder.
#pragma once

#include <nlohmann/json.hpp>

#include <any>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo::web {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Header list that keeps order and compares names without regard to case.
class Headers {
 public:
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every header of that name (the new one goes to the end).
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void erase(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// One part of a multipart/form-data body. Small parts stay in memory (`data`);
// parts past the spill threshold are written to a temporary file (`temp_path`)
// that is deleted when the request ends.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // present for file fields
  std::string content_type;
  std::string data;
  std::optional<std::filesystem::path> temp_path;
  std::uint64_t size = 0;
  // The whole content, from memory or from the temporary file.
  std::string read_all() const;
};

struct Request {
  std::string method;        // "GET", "POST", ...
  std::string target;        // raw request target as received
  std::string path;          // raw path part of the target: no decoding, no normalising
  std::string raw_query;     // text after '?', undecoded
  std::vector<std::pair<std::string, std::string>> query;  // percent-decoded pairs
  Headers headers;
  std::string body;          // empty for multipart bodies (see `form`)
  std::vector<FormPart> form;  // parsed multipart/form-data parts
  std::string client_host;   // peer address as text; empty when the server knows none
  std::uint16_t client_port = 0;
  bool is_websocket = false;
  std::map<std::string, std::string> path_params;  // filled by the router
  // Per-request values attached by middleware (e.g. the request identity), keyed by name.
  std::map<std::string, std::any> state;
  // Set by the server when the body could not be taken (too large, malformed upload):
  // the matched route answers with this status and {"detail": text} instead of running.
  std::optional<std::pair<int, std::string>> body_error;

  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  // First value of a query parameter.
  std::optional<std::string> query_param(std::string_view name) const;
  // Body parsed as JSON; throws HttpError(422) when it is not valid JSON.
  json json_body() const;
  // Path parameter by name; throws HttpError(422) when absent.
  const std::string& param(const std::string& name) const;
  const FormPart* form_part(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the reply's body is this file (sent with Beast's file body).
  std::optional<std::filesystem::path> file;
  // When set, the reply is streamed: each call returns the next chunk, nullopt at the end.
  std::function<std::optional<std::string>()> stream;

  static Response json(const nlohmann::json& value, int status = 200);
  static Response json(const nlohmann::ordered_json& value, int status = 200);
  static Response text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
  // A file reply; content type from the extension unless given.
  static Response send_file(std::filesystem::path path, std::optional<std::string> content_type = std::nullopt);
};

// Thrown by handlers (or the request helpers) to answer with a status and a JSON `detail`.
// The router turns it into its reply inside the middleware chain.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail) : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}
  HttpError(int status, const char* detail) : HttpError(status, std::string(detail)) {}
  HttpError(int status, nlohmann::json body) : std::runtime_error(body.dump()), status_(status), body_(std::move(body)) {}
  int status() const { return status_; }
  const std::string& detail() const { return detail_; }
  // Full JSON body when one was given, else {"detail": detail}.
  nlohmann::json body() const { return body_.is_null() ? nlohmann::json{{"detail", detail_}} : body_; }

 private:
  int status_;
  std::string detail_;
  nlohmann::json body_;
};

std::string mime_type_for(const std::filesystem::path& p);

using Handler = std::function<Response(Request&)>;
using Next = std::function<Response(Request&)>;
// A middleware layer wraps the next layer: return next(req) or a reply of its own.
using Middleware = std::function<Response(Request&, const Next&)>;

// ---- WebSocket ----------------------------------------------------------

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Queues a text message; thread-safe, never blocks. Messages to one client
  // leave in the order they were queued. Returns false when the connection is closed.
  virtual bool send_text(std::string message) = 0;
  // Closes with a code (e.g. 1008, 4401); thread-safe.
  virtual void close(std::uint16_t code, std::string reason = {}) = 0;
  // Runs fn on this connection's executor after the delay (unless the connection ended).
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual const Request& request() const = 0;
  virtual std::uint64_t id() const = 0;
  virtual bool is_open() const = 0;
};
using WsPtr = std::shared_ptr<WsConnection>;

struct WsHandler {
  std::function<void(const WsPtr&)> on_open;                          // after the handshake
  std::function<void(const WsPtr&, const std::string&)> on_message;   // each text message
  std::function<void(const WsPtr&)> on_close;                         // once, when it ends
};

// ---- Router ---------------------------------------------------------------

// Patterns: literal segments, "{name}" (one segment) and "{name:path}" (the rest, slashes included).
// The first route whose method and pattern match wins, in registration order.
class Router {
 public:
  void add(std::string method, std::string pattern, Handler handler);
  void get(std::string pattern, Handler h) { add("GET", std::move(pattern), std::move(h)); }
  void post(std::string pattern, Handler h) { add("POST", std::move(pattern), std::move(h)); }
  void put(std::string pattern, Handler h) { add("PUT", std::move(pattern), std::move(h)); }
  void patch(std::string pattern, Handler h) { add("PATCH", std::move(pattern), std::move(h)); }
  void del(std::string pattern, Handler h) { add("DELETE", std::move(pattern), std::move(h)); }
  void websocket(std::string pattern, WsHandler h);
  // Adds every route of `group` with `prefix` in front of its patterns, in order.
  void include(const Router& group, const std::string& prefix = {});

  // Routes the request: 404 {"detail":"Not Found"} when no pattern matches, 405 when only
  // the method differs; HttpError from the handler becomes its reply.
  Response dispatch(Request& req) const;
  // WebSocket route lookup; fills req.path_params.
  const WsHandler* find_websocket(Request& req) const;

 private:
  struct Route;
  std::vector<std::shared_ptr<Route>> routes_;
  std::vector<std::shared_ptr<Route>> ws_routes_;
};

// ---- Application ------------------------------------------------------------

// Decision of the connection hook for one request or WebSocket handshake.
// `admit` false: for HTTP the `refusal` reply goes out as is (no other layer sees it);
// for a WebSocket handshake the server completes the handshake and closes at once with
// `ws_close_code`, so that the client sees that code (no WsHandler callback runs).
struct GateDecision {
  bool admit = true;
  Response refusal;
  std::uint16_t ws_close_code = 1008;
};
using ConnectionHook = std::function<GateDecision(const Request&)>;

class App {
 public:
  Router& router() { return router_; }
  const Router& router() const { return router_; }
  // The new layer goes outside every layer registered before it.
  void add_middleware(Middleware m) { middleware_.push_back(std::move(m)); }
  // Runs before routing for every HTTP request and every WebSocket handshake, outside the chain.
  void set_connection_hook(ConnectionHook hook) { hook_ = std::move(hook); }
  // Runs once, on the server's loop, before the server starts listening. A throw aborts start-up.
  void on_startup(std::function<void()> fn) { startup_.push_back(std::move(fn)); }
  // Gzip replies of at least `threshold` bytes for clients that accept gzip (the outermost layer
  // inside the connection hook).
  void enable_gzip(std::size_t threshold = 1024) { gzip_threshold_ = threshold; }

  // One request through hook + gzip + middleware + router, as the server does it.
  // An exception that escapes the chain becomes a plain 500 (logged), without security headers.
  Response handle(Request& req) const;
  // The same without the connection hook, for a request the hook has already admitted
  // (the server asks the hook as soon as the headers are in, before it reads the body).
  Response handle_admitted(Request& req) const;
  // The connection hook alone (WebSocket handshakes use it).
  GateDecision admit(const Request& req) const;
  void run_startup() const;

 private:
  Router router_;
  std::vector<Middleware> middleware_;
  ConnectionHook hook_;
  std::vector<std::function<void()>> startup_;
  std::optional<std::size_t> gzip_threshold_;
};

// Something to post work to: the server's event loop.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Schedules fn on the loop without waiting; false when it cannot be scheduled.
  virtual bool post(std::function<void()> fn) = 0;
};

struct ServerOptions {
  std::string host = "0.0.0.0";    // an IPv4 address
  std::uint16_t port = 8060;       // 0 picks a free port
  // Worker threads for the blocking handlers; 0 = max(40, hardware threads), so that a few
  // handlers waiting minutes (e.g. for a terminal's lock) leave room for everything else.
  unsigned threads = 0;
  unsigned io_threads = 1;         // threads running the sockets
  std::size_t body_limit = 8u << 20;            // plain bodies
  std::size_t upload_limit = 512u << 20;        // multipart bodies
  std::size_t upload_spill_threshold = 1u << 20;  // parts larger than this go to temp files
  std::filesystem::path upload_dir;             // where spilled parts go; empty = the system temp dir
  std::size_t header_limit = 16u << 10;         // request line + headers
  // The whole header, a whole plain body and each piece of an upload must arrive within this time.
  std::chrono::milliseconds read_timeout{30000};
  // An idle keep-alive connection is closed after this time.
  std::chrono::milliseconds idle_timeout{60000};
  // Each write of a reply must complete within this time.
  std::chrono::milliseconds write_timeout{60000};
  std::size_t max_connections = 1000;           // HTTP and WebSocket together; more are closed at once
  std::size_t ws_message_limit = 1u << 20;      // largest WebSocket message taken from a client
  // Bytes queued for one WebSocket client that does not read; past this the connection is dropped.
  std::size_t ws_queue_limit = 16u << 20;
  // Receives one line per request ("<client> - \"GET /path?q HTTP/1.1\" 200"), secrets masked;
  // unset: the line goes to standard output.
  std::function<void(const std::string&)> access_log;
};

// The request target as the server log shows it: the path and, when there is a query, "?" and
// the query as received with the values of `token`, `key`, `secret` and `password` (any case)
// replaced by "***".
std::string masked_target(std::string_view path, std::string_view raw_query);

class Server : public EventLoop {
 public:
  Server(const App& app, ServerOptions options);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the app's start-up hooks, binds and starts the worker threads; returns once listening.
  // Throws when start-up or binding fails.
  void start();
  std::uint16_t port() const;    // the bound port (after start)
  void wait();                    // blocks until stop()
  void stop();
  bool post(std::function<void()> fn) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Gzip (zlib) helpers, also used outside the server.
std::string gzip_compress(std::string_view data, int level = 6);
std::string gzip_decompress(std::string_view data);

// Outbound HTTP(S) GET with libcurl: redirects followed, certificates verified.
struct FetchResult {
  long status = 0;
  std::string body;
};
// Throws std::runtime_error on a transport failure or time-out.
// `timeout` limits the connect and each wait for data.
FetchResult http_get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                     std::chrono::milliseconds timeout);
// The same, trusting the certificate authorities of the PEM file `ca_bundle` (empty: the system's).
FetchResult http_get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                     std::chrono::milliseconds timeout, const std::string& ca_bundle);

}  // namespace talvo::web
