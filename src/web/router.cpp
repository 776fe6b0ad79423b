// Route table, the middleware chain and the application's request path.
#include "web/http.hpp"

#include "base/text.hpp"
#include "web/url_text.hpp"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <cstdlib>

namespace talvo::web {

namespace {

// A piece of a route pattern: literal text of one segment, a one-segment parameter or the
// catch-all that takes the rest of the path.
struct Token {
  enum Kind { Literal, Param, Rest } kind;
  std::string text;  // literal text or parameter name
};

std::vector<Token> compile(const std::string& pattern) {
  if (pattern.empty() || pattern[0] != '/') throw std::invalid_argument("route pattern must start with '/': " + pattern);
  std::vector<Token> out;
  std::size_t pos = 1;
  while (true) {
    std::size_t slash = pattern.find('/', pos);
    std::string seg = pattern.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string inner = seg.substr(1, seg.size() - 2);
      auto colon = inner.find(':');
      if (colon != std::string::npos) {
        if (inner.substr(colon + 1) != "path") throw std::invalid_argument("unknown parameter kind in " + pattern);
        if (slash != std::string::npos) throw std::invalid_argument("catch-all must end the pattern: " + pattern);
        out.push_back({Token::Rest, inner.substr(0, colon)});
      } else {
        out.push_back({Token::Param, inner});
      }
    } else {
      out.push_back({Token::Literal, seg});
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return out;
}

// Matches the raw path against the tokens; fills params on success.
bool match(const std::vector<Token>& tokens, std::string_view path, std::map<std::string, std::string>& params) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t pos = 1;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == Token::Rest) {
      found[t.text] = decode_path_param(path.substr(pos));
      params = std::move(found);
      return true;
    }
    if (pos > path.size()) return false;
    std::size_t slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (t.kind == Token::Literal) {
      if (seg != t.text) return false;
    } else {
      if (seg.empty()) return false;
      found[t.text] = decode_path_param(seg);
    }
    bool last = i + 1 == tokens.size();
    if (slash == std::string_view::npos) {
      if (!last) {
        // The only way to go on is a catch-all that takes the empty rest after a final '/'.
        return false;
      }
      params = std::move(found);
      return true;
    }
    if (last) return false;  // path has more segments
    pos = slash + 1;
  }
  return false;
}

Response error_reply(int status, const std::string& detail) { return Response::json(json{{"detail", detail}}, status); }

// The "api" logger: the application's own when it has one, else one on the default sinks.
std::shared_ptr<spdlog::logger> api_logger() {
  if (auto lg = spdlog::get("api")) return lg;
  auto def = spdlog::default_logger();
  return std::make_shared<spdlog::logger>("api", def->sinks().begin(), def->sinks().end());
}

// Optional white space around the items of a header value: blanks and tabs.
constexpr std::string_view OWS = " \t";

// Whether an Accept-Encoding value admits gzip: "gzip" or "*" with a quality above zero; an
// explicit "gzip;q=0" refuses even when "*" would admit it.
bool accepts_gzip(std::string_view header) {
  std::optional<bool> gzip, star;
  std::size_t pos = 0;
  while (pos <= header.size()) {
    std::size_t comma = header.find(',', pos);
    std::string item(base::trim(header.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos), OWS));
    std::string coding = base::lower(base::trim(std::string_view(item).substr(0, item.find(';')), OWS));
    double q = 1.0;
    for (std::size_t semi = item.find(';'); semi != std::string::npos; semi = item.find(';', semi + 1)) {
      std::string param = base::lower(base::trim(std::string_view(item).substr(semi + 1, item.find(';', semi + 1) - semi - 1), OWS));
      if (param.rfind("q=", 0) == 0) q = std::strtod(param.c_str() + 2, nullptr);
    }
    if (coding == "gzip" || coding == "x-gzip") gzip = q > 0;
    else if (coding == "*") star = q > 0;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (gzip) return *gzip;
  return star.value_or(false);
}

// The media type of a Content-Type value: lower case, without parameters and blanks.
std::string media_type(std::string_view value) {
  return base::lower(base::trim(value.substr(0, value.find(';')), OWS));
}

// Whether the request carries a body (or announces one).
bool has_body(const Request& req) {
  if (!req.body.empty() || !req.form.empty()) return true;
  if (req.header("Transfer-Encoding")) return true;
  auto len = req.header("Content-Length");
  return len && base::trim(*len, OWS) != "0" && !base::trim(*len, OWS).empty();
}

// 415 when the request's body is of a kind the route does not take.
std::optional<Response> refuse_body(const Request& req, const BodyRule& rule) {
  if (!has_body(req)) return std::nullopt;
  const std::string type = media_type(req.header("Content-Type").value_or(""));
  if (type == "application/json") return std::nullopt;
  if (rule.upload && type == "multipart/form-data") return std::nullopt;
  return error_reply(415, rule.upload ? "Expected multipart/form-data or application/json" : "Expected application/json");
}

void mark_gzipped(Response& res) {
  res.headers.set("Content-Encoding", "gzip");
  auto vary = res.headers.get("Vary");
  if (!vary) res.headers.set("Vary", "Accept-Encoding");
  else if (base::lower(*vary).find("accept-encoding") == std::string::npos) res.headers.set("Vary", *vary + ", Accept-Encoding");
}

// Files larger than this are sent as they are rather than compressed in memory.
constexpr std::uintmax_t GZIP_FILE_MAX = 32u << 20;

// Gzips a reply of at least `threshold` bytes: a body, a file (read into memory) or a stream
// (whose first pieces are taken now, until it is known whether it reaches the threshold).
void compress_reply(Response& res, std::size_t threshold) {
  if (res.file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(*res.file, ec);
    if (ec || size < threshold || size > GZIP_FILE_MAX) return;
    std::ifstream in(*res.file, std::ios::binary);
    if (!in) return;  // the server answers 404 for a file it cannot open
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    res.body = gzip_compress(content);
    res.file.reset();
    mark_gzipped(res);
    // The compressed bytes are another representation: its tag may only match weakly.
    if (auto tag = res.headers.get("ETag"); tag && !tag->starts_with("W/")) res.headers.set("ETag", "W/" + *tag);
    return;
  }
  if (res.stream) {
    std::string head;
    bool ended = false;
    while (head.size() < threshold) {
      auto piece = res.stream();
      if (!piece) {
        ended = true;
        break;
      }
      head += *piece;
    }
    if (ended) {  // short: a plain reply of what there was
      res.stream = nullptr;
      res.body = std::move(head);
      return;
    }
    auto gz = std::make_shared<GzipStream>();
    auto first = std::make_shared<std::optional<std::string>>(gz->write(head));
    auto done = std::make_shared<bool>(false);
    res.stream = [inner = std::move(res.stream), gz, first, done]() -> std::optional<std::string> {
      if (*first) {
        std::string out = std::move(**first);
        first->reset();
        return out;
      }
      if (*done) return std::nullopt;
      auto piece = inner();
      if (!piece) {
        *done = true;
        return gz->finish();
      }
      return gz->write(*piece);
    };
    mark_gzipped(res);
    return;
  }
  if (res.body.size() < threshold) return;
  res.body = gzip_compress(res.body);
  mark_gzipped(res);
}

}  // namespace

void log_unexpected(const std::string& message) {
  api_logger()->error("{}", message);
  // The same line on standard error, which is the server log when the program runs as a service.
  std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// ---- Router -----------------------------------------------------------------------

struct Router::Route {
  std::string method;
  std::string pattern;
  std::vector<Token> tokens;
  Handler handler;
  WsHandler ws;
  BodyRule rule;
  Blocking blocking = Blocking::may;
};

void Router::add(std::string method, std::string pattern, Handler handler) {
  add(std::move(method), std::move(pattern), std::move(handler), BodyRule{});
}

void Router::add(std::string method, std::string pattern, Handler handler, BodyRule rule, Blocking blocking) {
  auto r = std::make_shared<Route>();
  r->tokens = compile(pattern);
  r->method = std::move(method);
  r->pattern = std::move(pattern);
  r->handler = std::move(handler);
  r->rule = rule;
  r->blocking = blocking;
  const auto& t = r->tokens;
  if (t.size() >= 2 && t[0].kind == Token::Literal && t[1].kind == Token::Literal) {
    by_lead_[t[0].text + "/" + t[1].text].push_back(routes_.size());
  } else {
    open_lead_.push_back(routes_.size());
  }
  routes_.push_back(std::move(r));
}

void Router::websocket(std::string pattern, WsHandler h) {
  auto r = std::make_shared<Route>();
  r->tokens = compile(pattern);
  r->method = "GET";
  r->pattern = std::move(pattern);
  r->ws = std::move(h);
  ws_routes_.push_back(std::move(r));
}

void Router::include(const Router& group, const std::string& prefix) {
  auto with_prefix = [&](const std::string& p) {
    if (prefix.empty()) return p;
    // "/api" + "/" stays "/api/"; "/api" + "/x" is "/api/x".
    return prefix + p;
  };
  for (const auto& r : group.routes_) add(r->method, with_prefix(r->pattern), r->handler, r->rule, r->blocking);
  for (const auto& r : group.ws_routes_) websocket(with_prefix(r->pattern), r->ws);
}

std::vector<Router::RouteInfo> Router::routes() const {
  std::vector<RouteInfo> out;
  out.reserve(routes_.size() + ws_routes_.size());
  for (const auto& r : routes_) out.push_back({r->method, r->pattern, false});
  for (const auto& r : ws_routes_) out.push_back({r->method, r->pattern, true});
  return out;
}

Response Router::dispatch(Request& req) const {
  bool path_matched = false;
  std::vector<std::string> allowed;
  // Only the routes that can match are tried, in the order they were registered: those filed
  // under the path's first two segments and those whose first two segments are not fixed.
  static const std::vector<std::size_t> none;
  const std::vector<std::size_t>* fixed = &none;
  if (!req.path.empty() && req.path[0] == '/') {
    const std::size_t first_end = req.path.find('/', 1);
    if (first_end != std::string::npos) {
      const std::size_t second_end = req.path.find('/', first_end + 1);
      auto it = by_lead_.find(req.path.substr(1, second_end == std::string::npos ? std::string::npos : second_end - 1));
      if (it != by_lead_.end()) fixed = &it->second;
    }
  }
  std::size_t fi = 0, oi = 0;
  while (fi < fixed->size() || oi < open_lead_.size()) {
    std::size_t index;
    if (oi == open_lead_.size() || (fi < fixed->size() && (*fixed)[fi] < open_lead_[oi])) index = (*fixed)[fi++];
    else index = open_lead_[oi++];
    const auto& r = routes_[index];
    std::map<std::string, std::string> params;
    if (!match(r->tokens, req.path, params)) continue;
    bool method_ok = r->method == req.method || (req.method == "HEAD" && r->method == "GET");
    if (!method_ok) {
      path_matched = true;
      allowed.push_back(r->method);
      continue;
    }
    req.path_params = std::move(params);
    if (auto refused = refuse_body(req, r->rule)) return std::move(*refused);
    if (req.body_error) return error_reply(req.body_error->first, req.body_error->second);
    if (req.head_only) {
      req.body_rule = r->rule;
      Response go;
      go.status = GO_AHEAD_STATUS;
      return go;
    }
    if (r->blocking == Blocking::may) may_block(req);
    try {
      return r->handler(req);
    } catch (const HttpError& e) {
      return Response::json(e.body(), e.status());
    }
  }
  if (path_matched) {
    Response res = error_reply(405, "Method Not Allowed");
    std::string allow;
    for (const auto& m : allowed) {
      if (allow.find(m) != std::string::npos) continue;
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    res.headers.set("Allow", allow);
    return res;
  }
  return error_reply(404, "Not Found");
}

const WsHandler* Router::find_websocket(Request& req) const {
  for (const auto& r : ws_routes_) {
    std::map<std::string, std::string> params;
    if (match(r->tokens, req.path, params)) {
      req.path_params = std::move(params);
      return &r->ws;
    }
  }
  return nullptr;
}

// ---- App ----------------------------------------------------------------------------

namespace {

// Replies larger than this (or files of more) are compressed on a worker rather than on the
// I/O thread, where they would hold up every other connection for a while.
constexpr std::size_t INLINE_COMPRESS_MAX = 16u << 10;

// Runs one step of a request; a failure becomes the reply: an HttpError raised by a layer rather
// than a route is still answered as asked, anything else is the plain 500 (logged), without the
// layers' headers. WouldBlock is no failure: it goes on to the caller.
template <class Step>
Response answering_failures(const Request& req, Step&& step) {
  try {
    return step();
  } catch (const WouldBlock&) {
    throw;
  } catch (const HttpError& e) {
    return Response::json(e.body(), e.status());
  } catch (const std::exception& e) {
    log_unexpected(fmt::format("unexpected error in {} {}: {}", req.method, req.path, e.what()));
  } catch (...) {
    log_unexpected(fmt::format("unexpected error in {} {}: unknown exception", req.method, req.path));
  }
  return Response::text("Internal Server Error", 500);
}

// The connection hook's decision; a failure of the hook is the plain 500 as its refusal.
GateDecision admit_or_fail(const App& app, const Request& req) {
  try {
    return app.admit(req);
  } catch (const std::exception& e) {
    log_unexpected(fmt::format("unexpected error in {} {}: {}", req.method, req.path, e.what()));
    GateDecision d;
    d.admit = false;
    d.refusal = Response::text("Internal Server Error", 500);
    return d;
  }
}

}  // namespace

App::App() : router_(std::make_unique<Router>()) {
  chain_ = [routes = router_.get()](Request& r) { return routes->dispatch(r); };
}

void App::add_middleware(Middleware m) {
  chain_ = [m = std::move(m), inner = std::move(chain_)](Request& r) { return m(r, inner); };
}

GateDecision App::admit(const Request& req) const {
  if (!hook_) return {};
  return hook_(req);
}

std::optional<Response> App::refuse_address(const std::string& host) const {
  if (!address_hook_) return std::nullopt;
  return address_hook_(host);
}

std::optional<Response> App::check_head(Request& req, BodyRule& rule, bool admitted) const {
  if (!admitted) {
    GateDecision d = admit_or_fail(*this, req);
    if (!d.admit) return std::move(d.refusal);
  }
  req.head_only = true;
  Response res = handle_admitted(req);
  req.head_only = false;
  if (res.status != GO_AHEAD_STATUS) return res;
  rule = req.body_rule.value_or(BodyRule{});
  // The full pass that follows starts afresh: what the layers attached belongs to this pass.
  req.state.clear();
  req.path_params.clear();
  return std::nullopt;
}

void App::run_startup() const {
  for (const auto& fn : startup_) fn();
}

Response App::handle(Request& req) const {
  GateDecision d = admit_or_fail(*this, req);
  if (!d.admit) return std::move(d.refusal);
  return handle_admitted(req);
}

Response App::run_chain(Request& req) const {
  return answering_failures(req, [&] { return chain_(req); });
}

bool App::wants_compression(const Request& req, const Response& res) const {
  // A byte range is a part of the file as it is stored: it goes out as it is.
  if (!gzip_threshold_ || res.status == 204 || res.status == 206 || res.status == 304 || res.status == GO_AHEAD_STATUS ||
      res.headers.has("Content-Encoding") || res.file_range) {
    return false;
  }
  auto ae = req.header("Accept-Encoding");
  return ae && accepts_gzip(*ae);
}

void App::compress(const Request& req, Response& res) const {
  if (!wants_compression(req, res)) return;
  res = answering_failures(req, [&] {
    Response r = std::move(res);
    compress_reply(r, *gzip_threshold_);
    return r;
  });
}

Response App::handle_admitted(Request& req) const {
  Response res = run_chain(req);
  apply_file_rules(req, res);
  compress(req, res);
  return res;
}

namespace {

// Runs `rest`, the part of a pass after the connection hook, on the I/O thread: after the hook
// unless the request is `admitted`. Something on the way that would block leaves the outcome
// `to_worker`, with the request put back as it came.
template <class Rest>
InlinePass pass_on_io_thread(const App& app, Request& req, bool admitted, Rest&& rest) {
  InlinePass pass;
  pass.admitted = admitted;
  req.on_io_thread = true;
  try {
    if (!admitted) {
      GateDecision d = admit_or_fail(app, req);
      pass.admitted = d.admit;
      if (!d.admit) {
        pass.outcome = InlinePass::reply;
        pass.res = std::move(d.refusal);
      }
    }
    if (pass.admitted) rest(pass);
  } catch (const WouldBlock&) {
    pass.outcome = InlinePass::to_worker;
    pass.res = Response{};
    pass.rule = BodyRule{};
    req.head_only = false;
    req.body_rule.reset();
    req.state.clear();
    req.path_params.clear();
  }
  req.on_io_thread = false;
  return pass;
}

}  // namespace

InlinePass App::handle_inline(Request& req, bool admitted) const {
  return pass_on_io_thread(*this, req, admitted, [&](InlinePass& pass) {
    pass.res = run_chain(req);
    apply_file_rules(req, pass.res);
    pass.outcome = InlinePass::reply;
    if (!wants_compression(req, pass.res)) return;
    std::size_t size = pass.res.body.size();
    if (pass.res.file) {
      std::error_code ec;
      size = static_cast<std::size_t>(std::filesystem::file_size(*pass.res.file, ec));
      if (ec) size = 0;  // answered as not found
    }
    if (pass.res.stream || size > INLINE_COMPRESS_MAX) {
      pass.outcome = InlinePass::compress;
      return;
    }
    compress(req, pass.res);
  });
}

InlinePass App::check_head_inline(Request& req) const {
  return pass_on_io_thread(*this, req, false, [&](InlinePass& pass) {
    // The replies of this pass are the refusals of the layers and the routing: small enough to
    // compress here.
    std::optional<Response> early = check_head(req, pass.rule, true);
    pass.outcome = early ? InlinePass::reply : InlinePass::go_ahead;
    if (early) pass.res = std::move(*early);
  });
}

}  // namespace talvo::web
