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
#include <unordered_map>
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

// The reply of the head-only pass for a request whose body may now be read.
inline constexpr int GO_AHEAD_STATUS = 100;

// What a route takes as a request body. An ordinary route takes JSON only: a non-empty body
// must say Content-Type application/json (415 otherwise, multipart included). An upload route
// also takes multipart/form-data. A body over `limit` is refused with 413 before it is read
// when its length is announced, else as soon as it passes the limit.
struct BodyRule {
  std::size_t limit = 0;   // 0: the server's body_limit (JSON) or upload_limit (uploads)
  bool upload = false;     // multipart/form-data accepted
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
  // True while the chain sees the request head alone, before any body is read: the router
  // matches the route and applies its body rule but does not run it; a request it would run
  // gets the go-ahead reply (status 100), which no layer should record or change.
  bool head_only = false;
  // The matched route's body rule, set by the router in the head-only pass.
  std::optional<BodyRule> body_rule;
  // True while the request runs on its connection's I/O thread, where nothing may wait: code
  // that may block (a database read, a lock, the network) calls may_block() before it does
  // anything, and the request then starts again from the beginning on a worker.
  bool on_io_thread = false;

  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  // First value of a query parameter.
  std::optional<std::string> query_param(std::string_view name) const;
  // Body parsed as JSON; throws HttpError(422) when it is not valid JSON, nests deeper than
  // JSON_MAX_DEPTH or holds a number out of range.
  json json_body() const;
  // Path parameter by name; throws HttpError(422) when absent.
  const std::string& param(const std::string& name) const;
  const FormPart* form_part(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the reply's body is this file (sent with Beast's file body). The application
  // gives every file reply its length, Last-Modified, ETag and Accept-Ranges, and answers a
  // matching If-None-Match (304) and a single byte range (206, or 416 when it lies outside
  // the file); see apply_file_rules.
  std::optional<std::filesystem::path> file;
  // With `file`: only these bytes of it, (offset, length), make the body.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> file_range;
  // When set, the reply is streamed: each call returns the next chunk, nullopt at the end.
  std::function<std::optional<std::string>()> stream;
  // What runs when the reply is done with (see on_end); shared by the copies of a reply.
  std::shared_ptr<void> end_hook;

  // Runs `fn` once when the reply is done with: written out, cut off by a failure, or dropped
  // because the client went away (also when the reply is replaced before it is sent). It runs
  // on whichever thread lets go of the reply last, so it must be short and must not throw.
  void on_end(std::function<void()> fn);

  static Response json(const nlohmann::json& value, int status = 200);
  static Response json(const nlohmann::ordered_json& value, int status = 200);
  static Response text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
  // A file reply; content type from the extension unless given.
  static Response send_file(std::filesystem::path path, std::optional<std::string> content_type = std::nullopt);
  // Bytes held in memory, sent as a stream in pieces of `piece` bytes: chunked, with no
  // Content-Length.
  static Response streamed(std::string data, std::string content_type, std::size_t piece = 64u << 10);
};

// The Content-Disposition value that offers a reply under a file name (RFC 6266): `type`
// ("attachment" or "inline") and filename="..."; a name that needs percent-encoding also goes
// in the RFC 5987 form filename*=UTF-8''..., and its plain filename is then an ASCII stand-in
// (other characters as "_") of `plain_name`, or of the name itself when `plain_name` is empty.
// No control character and no line break ever reaches the value.
std::string content_disposition(std::string_view filename, std::string_view type = "attachment",
                                std::string_view plain_name = {});

// The file rules for a reply with `file` and status 200 to a GET or HEAD: sets Last-Modified,
// ETag and Accept-Ranges from the file as it is now (unless the handler set them), then
//  - If-None-Match naming the ETag (weak comparison; or If-Modified-Since not before the file's
//    time when there is no If-None-Match): 304 without body;
//  - Range with one byte range (and an If-Range, when given, that still names the file): 206
//    with Content-Range and just those bytes; a range that starts past the end: 416 with
//    Content-Range "bytes */size"; other Range values (several ranges, other units, bad
//    syntax) are ignored and the whole file goes out.
// A file that cannot be read is left alone (the server answers 404). The application applies
// this to every reply; nothing else needs to call it.
void apply_file_rules(const Request& req, Response& res);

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

// Reports an unexpected failure (a handler that threw, a reply that could not be made): on the
// "api" logger and as a line on standard error, the server log.
void log_unexpected(const std::string& message);

// Deepest nesting of arrays and objects a JSON body may have.
inline constexpr std::size_t JSON_MAX_DEPTH = 64;
// How deeply the arrays and objects of a JSON text nest (brackets inside strings do not count);
// the text need not be valid JSON.
std::size_t json_depth(std::string_view text);

// Thrown by may_block() on the I/O thread; the server catches it and hands the request to a
// worker. Deliberately no std::exception, so that no handler's catch of failures takes it.
struct WouldBlock {};
// Called before anything that may block: on the I/O thread it ends the pass there (WouldBlock),
// elsewhere it does nothing. Nothing may have been changed outside the request before.
inline void may_block(const Request& req) {
  if (req.on_io_thread) throw WouldBlock{};
}

// Whether a route's handler may block. One that never does (no database, no lock, no network,
// no long work) runs on its connection's I/O thread with the whole chain, sparing the hand-over
// to a worker and back; every other runs on the server's worker pool.
enum class Blocking { may, never };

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
  // Before the handshake is accepted: a reply here (e.g. 403 when the feed is full) refuses the
  // upgrade with that plain HTTP reply, and no other callback runs. Runs on a worker.
  std::function<std::optional<Response>(const Request&)> before_accept;
};

// ---- Router ---------------------------------------------------------------

// Patterns: literal segments, "{name}" (one segment) and "{name:path}" (the rest, slashes included).
// The first route whose method and pattern match wins, in registration order.
class Router {
 public:
  void add(std::string method, std::string pattern, Handler handler);
  void get(std::string pattern, Handler h) { add("GET", std::move(pattern), std::move(h)); }
  // A GET route marked as blocking or not (see Blocking).
  void get(std::string pattern, Handler h, Blocking blocking) {
    add("GET", std::move(pattern), std::move(h), BodyRule{}, blocking);
  }
  void post(std::string pattern, Handler h) { add("POST", std::move(pattern), std::move(h)); }
  void put(std::string pattern, Handler h) { add("PUT", std::move(pattern), std::move(h)); }
  void patch(std::string pattern, Handler h) { add("PATCH", std::move(pattern), std::move(h)); }
  void del(std::string pattern, Handler h) { add("DELETE", std::move(pattern), std::move(h)); }
  // A route with its own body rule (e.g. an upload route with its cap), and whether it blocks.
  void add(std::string method, std::string pattern, Handler handler, BodyRule rule,
           Blocking blocking = Blocking::may);
  // A route that takes a multipart/form-data upload of at most `limit` bytes (0: the server's
  // upload_limit).
  void upload(std::string method, std::string pattern, Handler h, std::size_t limit = 0) {
    add(std::move(method), std::move(pattern), std::move(h), BodyRule{limit, true});
  }
  void websocket(std::string pattern, WsHandler h);
  // Adds every route of `group` with `prefix` in front of its patterns, in order.
  void include(const Router& group, const std::string& prefix = {});

  // Routes the request: 404 {"detail":"Not Found"} when no pattern matches, 405 when only
  // the method differs, 413/415 when the body breaks the route's rule; HttpError from the
  // handler becomes its reply. With req.head_only a route that would run is not run: the
  // reply is the go-ahead and `req` carries the route's rule (see body_rule()). On the I/O
  // thread a route that may block is not run: may_block() ends the pass.
  Response dispatch(Request& req) const;
  // WebSocket route lookup; fills req.path_params.
  const WsHandler* find_websocket(Request& req) const;

  // What is registered, in registration order: the HTTP routes, then the WebSocket routes
  // (method "GET", `websocket` true).
  struct RouteInfo {
    std::string method;
    std::string pattern;
    bool websocket = false;
  };
  std::vector<RouteInfo> routes() const;

 private:
  struct Route;
  std::vector<std::shared_ptr<Route>> routes_;
  std::vector<std::shared_ptr<Route>> ws_routes_;
  // Where to look for a path: the routes whose first two segments are fixed texts, by those
  // two segments ("api/health"), and the others, each list in the order of registration.
  std::unordered_map<std::string, std::vector<std::size_t>> by_lead_;
  std::vector<std::size_t> open_lead_;
};

// ---- Application ------------------------------------------------------------

// Decision of the connection hook for one request or WebSocket handshake.
// `admit` false: the `refusal` reply goes out as is (no other layer sees it); a WebSocket
// handshake gets it as a plain HTTP reply before the handshake is accepted (no 101, no
// WsHandler callback). `ws_close_code` is the code a caller outside the server may use.
struct GateDecision {
  bool admit = true;
  Response refusal;
  std::uint16_t ws_close_code = 1008;
};
using ConnectionHook = std::function<GateDecision(const Request&)>;
// Decides by the client's address alone, when a connection is accepted: a refusal reply (every
// request on that connection gets it, and the connection then closes), or none to serve it.
using AddressHook = std::function<std::optional<Response>(const std::string& host)>;

// What a pass of a request on its connection's I/O thread came to (App::handle_inline and
// App::check_head_inline).
struct InlinePass {
  enum Outcome {
    to_worker,  // something on the way would block; nothing has been done: run it on a worker
    reply,      // `res` is the reply to send
    compress,   // `res` is still to be compressed, which takes a while: compress() it on a worker
    go_ahead,   // head pass: the body may be read under `rule`
  };
  Outcome outcome = to_worker;
  Response res;
  BodyRule rule;
  // The connection hook has let the request in: the worker need not ask it again.
  bool admitted = false;
};

class App {
 public:
  App();
  Router& router() { return *router_; }
  const Router& router() const { return *router_; }
  // The new layer goes outside every layer registered before it.
  void add_middleware(Middleware m);
  // Runs before routing for every HTTP request and every WebSocket handshake, outside the chain.
  void set_connection_hook(ConnectionHook hook) { hook_ = std::move(hook); }
  // Runs once per connection, when it is accepted: a client refused here holds none of the
  // slots of admitted clients and is answered with the refusal as soon as its head is in.
  void set_address_hook(AddressHook hook) { address_hook_ = std::move(hook); }
  // The address hook alone; none when there is no hook.
  std::optional<Response> refuse_address(const std::string& host) const;
  bool has_address_hook() const { return static_cast<bool>(address_hook_); }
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
  // The request head alone through the connection hook (unless `admitted`), the chain and the
  // route match, before any body is read: none when the body may be read (`rule` then holds the
  // route's rule), else the reply to send without reading the body.
  std::optional<Response> check_head(Request& req, BodyRule& rule, bool admitted = false) const;
  // handle() (with `admitted`, handle_admitted()) on the connection's I/O thread, as far as
  // nothing on the way blocks: the hook, the layers and the route each say so by calling
  // may_block() (a route by its mark). A request that would block goes to a worker as it came,
  // except that the hook is not asked again once it has let it in; the layers outside the one
  // that stopped run again there, so what a layer does before handing a request on must not
  // change anything outside the request.
  InlinePass handle_inline(Request& req, bool admitted) const;
  // check_head() on the I/O thread in the same way.
  InlinePass check_head_inline(Request& req) const;
  // Compresses a reply that an inline pass left for a worker (outcome `compress`).
  void compress(const Request& req, Response& res) const;
  void run_startup() const;

 private:
  // The chain's pass and the compression, each turning a failure into its reply.
  Response run_chain(Request& req) const;
  bool wants_compression(const Request& req, const Response& res) const;

  // On the heap, so that the chain below may point at it however the App is moved.
  std::unique_ptr<Router> router_;
  // Every layer and the routes, put together as layers are added: the outermost layer's entry.
  Next chain_;
  ConnectionHook hook_;
  AddressHook address_hook_;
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
  // Worker threads for the handlers that may block; 0 = max(16, hardware threads). They hold
  // database work, which SQLite serialises, and terminal work that may wait minutes for a
  // terminal's lock or run long (a sync, a clone, a discovery sweep): a site's few terminals
  // keep a handful of workers at most, and the rest serve the database handlers. What cannot
  // block needs no worker at all.
  unsigned threads = 0;
  unsigned io_threads = 1;         // threads running the sockets
  std::size_t body_limit = 1u << 20;            // JSON bodies, unless the route says otherwise
  std::size_t upload_limit = 512u << 20;        // uploads, unless the route says otherwise
  std::size_t upload_spill_threshold = 1u << 20;  // parts larger than this go to temp files
  std::filesystem::path upload_dir;             // where spilled parts go; empty = the system temp dir
  std::size_t header_limit = 16u << 10;         // request line + headers
  // The whole head of a connection's first request must arrive within this time.
  std::chrono::milliseconds header_timeout{10000};
  // A whole plain body and each piece of an upload must arrive within this time.
  std::chrono::milliseconds read_timeout{30000};
  // An idle keep-alive connection is closed after this time.
  std::chrono::milliseconds idle_timeout{60000};
  // Each write of a reply must complete within this time.
  std::chrono::milliseconds write_timeout{60000};
  std::size_t max_connections = 1000;           // HTTP and WebSocket together; more are closed at once
  std::size_t max_connections_per_address = 128;  // from one client address; more are closed at once
  // Connections from addresses the address hook refuses: they get their refusal within
  // `refused_timeout` or are closed, and more than `max_refused_connections` at once are closed.
  std::size_t max_refused_connections = 64;
  std::chrono::milliseconds refused_timeout{2000};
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

// Gzip made piece by piece, for streamed replies.
class GzipStream {
 public:
  explicit GzipStream(int level = 6);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  // Compressed bytes of `data` that are ready (possibly none yet).
  std::string write(std::string_view data);
  // What is still held, and the gzip trailer.
  std::string finish();

 private:
  std::string run(std::string_view data, int flush);
  void* zs_;
}; 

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
