// Routing, the middleware chain and compression, driven in-process through App::handle.
#include "web/http.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

using namespace talvo::web;

namespace {

// Feeds hand-built requests to an app with no socket involved and inspects the Response that comes
// back. A request meets the connection hook first, then the middleware from the last added to the
// first, then the router, where the earliest matching route wins, so the order of registration
// matters throughout. The routing and error tests share one route table whose named handlers echo
// their name and parameters as JSON, which shows which pattern was chosen; other tests build small
// apps of their own. Compression, query masking and MIME lookup are also called directly as plain
// functions.
Request make(std::string method, std::string target, Headers headers = {}) {
  Request r;
  r.method = std::move(method);
  // Copied and not moved, because target is still split below.
  r.target = target;
  auto q = target.find('?');
  // Without a question mark q is npos and substr returns the whole target. The path keeps its
  // escapes, as the raw-path cases rely on.
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.headers = std::move(headers);
  // A loopback address by default; a test that needs another client overwrites it afterwards.
  r.client_host = "127.0.0.1";
  return r;
}

// Every handler answers with its own name and the parameters it saw.
Handler named(std::string name) {
  return [name](Request& req) {
    // Starts as an empty object because a default json is null, and a route without parameters
    // would then not equal the json::object() in the cases.
    json params = json::object();
    for (const auto& [k, v] : req.path_params) params[k] = v;
    return Response::json(json{{"route", name}, {"params", params}});
  };
}

// The order of these registrations is part of what is tested: several patterns match the same
// path, and the earliest one answers.
App routing_app() {
  App app;
  Router& r = app.router();
  // A parameter in the second segment, registered first, goes before the fixed routes after it.
  r.get("/api/{kind}/ahead", named("open-ahead"));
  r.get("/api/devices", named("list"));
  r.get("/api/devices/discover", named("discover"));  // a literal before the parameter route wins
  r.get("/api/devices/{serial}", named("one"));
  r.post("/api/devices/{serial}", named("update"));
  r.del("/api/devices/{serial}", named("delete"));
  r.get("/api/devices/{serial}/users/{pin}", named("user"));
  // Both patterns match the same paths, so /api/shadowed/1 must report "first" with x and never
  // reach the second.
  r.get("/api/shadowed/{x}", named("first"));
  r.get("/api/shadowed/{y}", named("second"));
  r.get("/api/operators", named("operators"));
  r.post("/api/json", [](Request& req) { return Response::json(json{{"got", req.json_body()}}); });
  r.get("/api/param", [](Request& req) { return Response::json(json{{"v", req.param("missing")}}); });
  // An HttpError with a text is answered as {"detail": text}; the one below carries a JSON value,
  // which becomes the body as it stands.
  r.get("/api/teapot", [](Request&) -> Response { throw HttpError(418, "short and stout"); });
  r.get("/api/custom", [](Request&) -> Response { throw HttpError(409, json{{"ok", false}, {"error", "busy"}}); });
  Router group;
  group.get("/", named("group-root"));
  group.get("/items/{id}", named("group-item"));
  // The prefix is put in front of each pattern of the group, so its "/" becomes "/api/group/" with
  // the slash kept.
  r.include(group, "/api/group");
  // Must stay last, or it would take every GET ahead of the routes above. As it matches any path
  // but only for GET, an unknown path with POST gives 405 in this app, not 404.
  r.get("/{full_path:path}", named("spa"));
  return app;
}

}  // namespace

TEST(Router, RoutingTable) {
  App app = routing_app();
  struct Case {
    std::string method, target;
    int status;
    std::string route;
    json params;
  };
  // /api/devices/ahead fits both /api/{kind}/ahead and /api/devices/{serial}, and the former wins
  // by being registered earlier. Literals are compared with the raw path but parameter values are
  // decoded: %6F does not match the o of operators, so the path falls to the catch-all, which
  // reports "api/operators".
  const std::vector<Case> cases = {
      {"GET", "/api/devices", 200, "list", json::object()},
      {"GET", "/api/devices/discover", 200, "discover", json::object()},
      {"GET", "/api/devices/ABC123", 200, "one", {{"serial", "ABC123"}}},
      {"GET", "/api/devices/ahead", 200, "open-ahead", {{"kind", "devices"}}},
      {"GET", "/api/nothing-fixed/ahead", 200, "open-ahead", {{"kind", "nothing-fixed"}}},
      {"GET", "/api/devices/A%20B", 200, "one", {{"serial", "A B"}}},
      {"POST", "/api/devices/ABC123", 200, "update", {{"serial", "ABC123"}}},
      {"DELETE", "/api/devices/X", 200, "delete", {{"serial", "X"}}},
      {"GET", "/api/devices/S1/users/42", 200, "user", {{"serial", "S1"}, {"pin", "42"}}},
      {"GET", "/api/shadowed/1", 200, "first", {{"x", "1"}}},
      {"GET", "/api/group/", 200, "group-root", json::object()},
      {"GET", "/api/group/items/7", 200, "group-item", {{"id", "7"}}},
      {"HEAD", "/api/devices", 200, "list", json::object()},
      // The catch-all takes the rest, slashes included, and may be empty.
      {"GET", "/", 200, "spa", {{"full_path", ""}}},
      {"GET", "/settings/users", 200, "spa", {{"full_path", "settings/users"}}},
      {"GET", "/api/devices/S1/users", 200, "spa", {{"full_path", "api/devices/S1/users"}}},
      // Raw paths: no normalising of double slashes, dot segments, case or escapes.
      {"GET", "//api/operators", 200, "spa", {{"full_path", "/api/operators"}}},
      {"GET", "/api/%6Fperators", 200, "spa", {{"full_path", "api/operators"}}},
      {"GET", "/API/operators", 200, "spa", {{"full_path", "API/operators"}}},
      {"GET", "/api/x/../operators", 200, "spa", {{"full_path", "api/x/../operators"}}},
      {"GET", "/api/operators", 200, "operators", json::object()},
      {"GET", "/api/devices/", 200, "spa", {{"full_path", "api/devices/"}}},  // empty {serial} does not match
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = make(c.method, c.target);
    Response res = app.handle(req);
    // Stops the test here on a mismatch, since parsing a body that is not JSON would throw and
    // hide the real status.
    ASSERT_EQ(res.status, c.status);
    json body = json::parse(res.body);
    EXPECT_EQ(body["route"], c.route);
    EXPECT_EQ(body["params"], c.params);
  }
}

// The registered routes as a listing: order of registration, group prefixes applied, the
// WebSocket routes after the HTTP ones.
TEST(Router, ListsItsRoutes) {
  Router group;
  group.get("/items/{id}", named("item"));
  // An empty handler will do, because listing the routes never calls it.
  group.websocket("/feed", WsHandler{});
  Router r;
  r.websocket("/ws/live", WsHandler{});
  r.post("/api/a", named("a"));
  r.include(group, "/api/g");
  r.del("/api/a/{x}", named("b"));
  std::vector<std::string> seen;
  for (const auto& route : r.routes()) seen.push_back(route.method + " " + route.pattern + (route.websocket ? " ws" : ""));
  // /ws/live was registered first yet comes after the HTTP routes, and WebSocket routes are listed
  // with the method GET. Group routes stand where include was called, between /api/a and
  // /api/a/{x}.
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /api/a", "GET /api/g/items/{id}", "DELETE /api/a/{x}",
                                            "GET /ws/live ws", "GET /api/g/feed ws"}));
}

TEST(Router, ErrorReplies) {
  App app = routing_app();
  struct Case {
    std::string method, target, body;
    int status;
    json reply;
  };
  // A path that matches under another method gives 405. An empty body is refused as invalid JSON
  // just like a truncated one, and a missing parameter is a 422 too.
  const std::vector<Case> cases = {
      {"PUT", "/api/devices/X", "", 405, {{"detail", "Method Not Allowed"}}},
      {"POST", "/api/devices", "", 405, {{"detail", "Method Not Allowed"}}},
      {"POST", "/api/json", "{\"a\":", 422, {{"detail", "Invalid JSON body"}}},
      {"POST", "/api/json", "", 422, {{"detail", "Invalid JSON body"}}},
      {"GET", "/api/param", "", 422, {{"detail", "Missing parameter: missing"}}},
      {"GET", "/api/teapot", "", 418, {{"detail", "short and stout"}}},
      {"GET", "/api/custom", "", 409, {{"ok", false}, {"error", "busy"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = make(c.method, c.target);
    req.body = c.body;
    if (!c.body.empty()) req.headers.set("Content-Type", "application/json");
    Response res = app.handle(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(json::parse(res.body), c.reply);
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  }
  Request post = make("POST", "/api/json");
  post.body = R"({"a":1})";
  post.headers.set("Content-Type", "application/json; charset=utf-8");
  EXPECT_EQ(json::parse(app.handle(post).body), (json{{"got", {{"a", 1}}}}));

  // 404 when nothing matches at all, and 405 names the allowed methods.
  App bare;
  // This app has no catch-all route, so unlike in routing_app a path can fail to match at all and
  // give 404.
  bare.router().get("/only", named("only"));
  bare.router().post("/only", named("only-post"));
  Request nf = make("GET", "/nothing");
  Response r404 = bare.handle(nf);
  EXPECT_EQ(r404.status, 404);
  EXPECT_EQ(r404.body, R"({"detail":"Not Found"})");
  Request bad = make("DELETE", "/only");
  Response r405 = bare.handle(bad);
  EXPECT_EQ(r405.status, 405);
  EXPECT_EQ(r405.headers.get("Allow"), "GET, POST");
}

TEST(Router, BodyErrorAnswersAtTheMatchedRoute) {
  App app = routing_app();
  Request req = make("POST", "/api/json");
  // The request body itself is empty, which alone would give 422 from json_body; the 413 shows
  // that the body error takes precedence.
  req.body_error = std::make_pair(413, std::string("Request body too large"));
  Response res = app.handle(req);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(json::parse(res.body), (json{{"detail", "Request body too large"}}));
  // No route: still the router's 404.
  Request none = make("POST", "/api/nothing-here");
  // The routing result comes before the body error: with no POST route for this path the reply is
  // 405 and not 413.
  none.body_error = req.body_error;
  EXPECT_EQ(app.handle(none).status, 405);  // the catch-all GET matches the path
}

// Bad patterns fail when they are registered, not when a request arrives: a missing leading slash,
// a path parameter that is not last, and an unknown converter.
TEST(Router, RejectsBadPatterns) {
  Router r;
  EXPECT_THROW(r.get("no-slash", named("x")), std::invalid_argument);
  EXPECT_THROW(r.get("/{rest:path}/more", named("x")), std::invalid_argument);
  EXPECT_THROW(r.get("/{x:int}", named("x")), std::invalid_argument);
}

TEST(MiddlewareChain, LaterLayersWrapEarlierOnesAndSeeRouterErrors) {
  App app;
  app.router().get("/api/x", [](Request& req) {
    return Response::text(std::any_cast<std::string>(req.state.at("trail")));
  });
  std::vector<std::string> order;
  app.add_middleware([&](Request& req, const Next& next) {
    order.push_back("inner");
    // Reads what the outer layer stored, so it depends on running second. If it ran first, the
    // state entry would be empty and the any_cast would throw.
    req.state["trail"] = std::any_cast<std::string>(req.state["trail"]) + ">inner";
    Response r = next(req);
    r.headers.set("X-Inner", "1");
    return r;
  });
  app.add_middleware([&](Request& req, const Next& next) {
    order.push_back("outer");
    // The explicit std::string matters: any_cast needs the exact type, and a bare literal would be
    // stored as const char* and make the casts throw.
    req.state["trail"] = std::string("outer");
    Response r = next(req);
    // Runs on the way back, when the inner layer has already set its header on the same reply.
    r.headers.set("X-Outer", r.headers.has("X-Inner") ? "after-inner" : "alone");
    return r;
  });
  Request req = make("GET", "/api/x");
  Response res = app.handle(req);
  EXPECT_EQ(res.body, "outer>inner");
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(res.headers.get("X-Outer"), "after-inner");

  // The router's own 404 and 405 pass the layers too.
  Request nf = make("GET", "/nope");
  Response r404 = app.handle(nf);
  EXPECT_EQ(r404.status, 404);
  EXPECT_EQ(r404.headers.get("X-Inner"), "1");
}

TEST(MiddlewareChain, UnexpectedFailureIsPlain500OutsideTheChainAndLogged) {
  std::ostringstream logged;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
  auto logger = std::make_shared<spdlog::logger>("api", sink);
  // register_logger throws if the name is taken, so any existing "api" logger is dropped before
  // the capturing one goes in.
  spdlog::drop("api");
  spdlog::register_logger(logger);

  App app;
  app.router().get("/boom", [](Request&) -> Response { throw std::runtime_error("disk on fire"); });
  app.add_middleware([](Request& req, const Next& next) {
    // The handler's exception passes through this call, so the header below is never set; that is
    // how the test tells that the 500 is made outside the layers.
    Response r = next(req);
    r.headers.set("X-Frame-Options", "DENY");
    return r;
  });
  Request req = make("GET", "/boom");
  Response res = app.handle(req);
  // The sink refers to the local stream, so the logger must leave the registry before the stream
  // goes out of scope.
  spdlog::drop("api");

  EXPECT_EQ(res.status, 500);
  // The client gets a fixed text, while the exception's message goes to the log only.
  EXPECT_EQ(res.body, "Internal Server Error");
  EXPECT_FALSE(res.headers.has("X-Frame-Options"));
  EXPECT_NE(logged.str().find("disk on fire"), std::string::npos);
}

TEST(MiddlewareChain, ConnectionHookRefusalIsSentAsGivenAndSkipsEveryLayer) {
  App app;
  int inner_calls = 0;
  app.router().get("/api/x", named("x"));
  app.add_middleware([&](Request& req, const Next& next) {
    ++inner_calls;
    return next(req);
  });
  // With a threshold of 1 and a client that accepts gzip, the refusal would be compressed if it
  // passed this layer.
  app.enable_gzip(1);
  std::vector<std::string> seen;
  app.set_connection_hook([&](const Request& req) {
    seen.push_back(req.path);
    // A default decision admits the request; only the one blocked address changes it.
    GateDecision d;
    if (req.client_host == "10.0.0.5") {
      d.admit = false;
      d.refusal = Response::text(R"({"error":"network access disabled"})", 403, "application/json");
    }
    return d;
  });
  Request refused = make("GET", "/api/x", [] {
    Headers h;
    h.set("Accept-Encoding", "gzip");
    return h;
  }());
  // Set after make, which fills in the loopback address.
  refused.client_host = "10.0.0.5";
  Response res = app.handle(refused);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, R"({"error":"network access disabled"})");
  // A single header rules out both Content-Encoding and Vary, so the refusal left untouched by
  // gzip.
  EXPECT_EQ(res.headers.items().size(), 1u);
  EXPECT_EQ(inner_calls, 0);

  // The hook sees the path with its double slash and escape intact. No route matches it, but the
  // middleware still runs, so inner_calls becomes 1.
  Request ok = make("GET", "//api/%78");
  app.handle(ok);
  EXPECT_EQ(seen, (std::vector<std::string>{"/api/x", "//api/%78"}));
  EXPECT_EQ(inner_calls, 1);
}

TEST(Gzip, ThresholdAndAcceptEncoding) {
  App app;
  app.router().get("/size/{n}", [](Request& req) { return Response::text(std::string(std::stoul(req.param("n")), 'a')); });
  app.enable_gzip();
  struct Case {
    std::size_t size;
    std::optional<std::string> accept;
    bool compressed;
  };
  // The default threshold is inclusive: 1023 bytes stay plain and 1024 are compressed. The coding
  // name ignores case, a wildcard counts as gzip, and an explicit zero weight for gzip beats the
  // wildcard beside it.
  const std::vector<Case> cases = {
      {1023, "gzip", false},
      {1024, "gzip", true},
      {5000, "gzip, deflate, br", true},
      {5000, "deflate, gzip;q=0.5", true},
      {5000, "GZIP", true},
      {5000, "*", true},
      {5000, "gzip;q=0", false},
      {5000, "gzip;q=0.0, *", false},
      {5000, "deflate", false},
      {5000, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.accept.value_or("<none>"));
    Headers h;
    if (c.accept) h.set("Accept-Encoding", *c.accept);
    Request req = make("GET", "/size/" + std::to_string(c.size), h);
    Response res = app.handle(req);
    if (c.compressed) {
      EXPECT_EQ(res.headers.get("Content-Encoding"), "gzip");
      EXPECT_EQ(res.headers.get("Vary"), "Accept-Encoding");
      EXPECT_EQ(gzip_decompress(res.body), std::string(c.size, 'a'));
    } else {
      EXPECT_FALSE(res.headers.has("Content-Encoding"));
      EXPECT_EQ(res.body.size(), c.size);
    }
  }
}

TEST(Gzip, RoundTripAndCorruptInput) {
  std::string data;
  // Gives varied but repeatable digits, 919 for i = 1 and 838 for i = 2. The largest product is
  // 79182081, which fits an int.
  for (int i = 0; i < 10000; ++i) data += std::to_string(i * 7919 % 1000);
  EXPECT_EQ(gzip_decompress(gzip_compress(data)), data);
  EXPECT_EQ(gzip_decompress(gzip_compress("")), "");
  std::string z = gzip_compress(data);
  // Half a stream must raise an error and not return the part that could be unpacked.
  EXPECT_THROW(gzip_decompress(z.substr(0, z.size() / 2)), std::runtime_error);
  EXPECT_THROW(gzip_decompress("not gzip at all"), std::runtime_error);
}

TEST(RequestLine, MasksSecretQueryValues) {
  struct Case {
    std::string path, query, expected;
  };
  // Names are compared whole, without regard to case and after decoding, so %74oken counts as
  // token while api_key does not count as key. Only the value is replaced: the name keeps its
  // spelling, and a name without an equals sign and empty pairs stay as they are.
  const std::vector<Case> cases = {
      {"/api/x", "", "/api/x"},
      {"/ws/live", "token=abc.def", "/ws/live?token=***"},
      {"/api/x", "a=1&Password=hunter2&TOKEN=t&key=k&secret=s&api_key=visible",
       "/api/x?a=1&Password=***&TOKEN=***&key=***&secret=***&api_key=visible"},
      {"/api/x", "%74oken=abc&b", "/api/x?%74oken=***&b"},
      {"/api/x", "token&x=&&", "/api/x?token&x=&&"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked_target(c.path, c.query), c.expected);
}

TEST(Mime, ByExtension) {
  // Only the last extension counts, in any case: app.js.map is JSON and not script. A name without
  // a dot gets the general binary type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html; charset=utf-8"}, {"a.js", "text/javascript; charset=utf-8"},
      {"a.CSS", "text/css; charset=utf-8"},       {"a.json", "application/json"},
      {"a.png", "image/png"},                     {"a.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},            {"f.woff2", "font/woff2"},
      {"r.pdf", "application/pdf"},               {"r.csv", "text/csv; charset=utf-8"},
      {"r.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"b.zip", "application/zip"},               {"t.txt", "text/plain; charset=utf-8"},
      {"app.js.map", "application/json"},         {"noext", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mime_type_for(name), type) << name;
}
