// The server over loopback sockets: raw paths, the hook, replies of every kind, limits and
// the request log.
#include "support/held_requests.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace talvo::web;
using talvo::test::HeaderList;
using talvo::test::HeldRequests;
using talvo::test::HttpClient;
using talvo::test::TestServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The query goes out as an array of pairs, so repeated names and their order survive. Path
// parameters become an object, since each has one name in the pattern. Both start as an explicit
// array or object, so an empty set is sent as [] or {} and not as null.
Response echo_path(Request& req) {
  json q = json::array();
  for (const auto& [k, v] : req.query) q.push_back({k, v});
  json params = json::object();
  for (const auto& [k, v] : req.path_params) params[k] = v;
  return Response::json(json{{"path", req.path}, {"raw_query", req.raw_query}, {"query", q}, {"params", params},
                             {"client", req.client_host}, {"port", req.client_port}});
}

}  // namespace

// Requests go through a route table whose last entry catches everything, so a path that some layer
// had normalised would land on an exact route and answer "operators" or "x" instead of echoing
// itself.
TEST(Server, RawPathsReachHookAndRouterUnchanged) {
  App app;
  std::mutex mu;
  std::vector<std::string> hooked;
  app.set_connection_hook([&](const Request& req) {
    // The hook runs on a server thread while the test thread owns the vector, so both sides take
    // the mutex.
    std::lock_guard lk(mu);
    hooked.push_back(req.path);
    return GateDecision{};
  });
  app.router().get("/api/operators", [](Request&) { return Response::text("operators"); });
  app.router().get("/api/x", [](Request&) { return Response::text("x"); });
  // The path parameter spans slashes and takes whatever follows the first one: "//api/x" gives
  // full_path "/api/x", with its own slash kept.
  app.router().get("/{full_path:path}", echo_path);
  TestServer srv(app);
  HttpClient c(srv.port());

  EXPECT_EQ(c.get("/api/operators").body, "operators");
  auto dbl = c.get("//api/x");
  EXPECT_EQ(dbl.json()["path"], "//api/x");
  EXPECT_EQ(dbl.json()["params"]["full_path"], "/api/x");
  // %6F is the letter o. Decoded before routing, this would match /api/operators, and a rule that
  // judges the raw path would disagree with the router about the target.
  auto esc = c.get("/api/%6Fperators");
  EXPECT_EQ(esc.json()["path"], "/api/%6Fperators");
  auto dots = c.get("/api/x/../operators");
  EXPECT_EQ(dots.json()["path"], "/api/x/../operators");
  std::lock_guard lk(mu);
  // One entry per request, in order, although the client reuses its connection: the hook judges
  // requests, not connections.
  EXPECT_EQ(hooked, (std::vector<std::string>{"/api/operators", "//api/x", "/api/%6Fperators", "/api/x/../operators"}));
}

TEST(Server, QueryIsPercentDecodedAndPeerIsDottedIPv4) {
  App app;
  app.router().get("/q", echo_path);
  TestServer srv(app);
  HttpClient c(srv.port());
  // Each parameter is one decoding case: %20 and + both give a space, "empty=" and a bare "flag"
  // both give an empty value, %zz is not valid hex and stays as written, and the second "name" is
  // kept beside the first.
  auto r = c.get("/q?name=A%20B&plus=1+2&empty=&flag&bad=%zz&name=second").json();
  EXPECT_EQ(r["raw_query"], "name=A%20B&plus=1+2&empty=&flag&bad=%zz&name=second");
  EXPECT_EQ(r["query"], json::parse(R"([["name","A B"],["plus","1 2"],["empty",""],["flag",""],["bad","%zz"],["name","second"]])"));
  EXPECT_EQ(r["client"], "127.0.0.1");
  // Keep-alive: the second request comes over the same connection.
  auto again = c.get("/q").json();
  // An equal client port means that the same client socket served both requests.
  EXPECT_EQ(again["port"], r["port"]);
}

// The middleware and the gzip threshold of one byte are there to leave a trace: either would alter
// the refusal if it passed through the layers that an ordinary reply passes.
TEST(Server, HookRefusalGoesOutExactlyAsGiven) {
  App app;
  app.router().get("/api/x", [](Request&) { return Response::text("in"); });
  app.add_middleware([](Request& req, const Next& next) {
    Response r = next(req);
    r.headers.set("X-Frame-Options", "DENY");
    return r;
  });
  app.enable_gzip(1);
  app.set_connection_hook([](const Request& req) {
    GateDecision d;
    if (req.header("X-Test-Outsider")) {
      d.admit = false;
      d.refusal.status = 403;
      d.refusal.headers.set("content-type", "application/json");
      d.refusal.body = R"({"error":"network access disabled"})";
    }
    // A decision left at its defaults admits the request, which the last request of this test
    // relies on.
    return d;
  });
  TestServer srv(app);
  HttpClient c(srv.port());
  auto r = c.request("GET", "/api/x", {{"X-Test-Outsider", "1"}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"network access disabled"})");
  // Exactly two headers: no X-Frame-Options from the middleware and no Content-Encoding, though
  // the client accepts gzip. The size is asserted first because any extra header is a failure in
  // itself.
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The 35 bytes are the length of the plain JSON text, added by the server since the hook sets
  // only the content type.
  EXPECT_EQ(r.header("content-length"), "35");
  // A refused request with a body is answered before the body is read, then the connection closes.
  auto post = c.request("POST", "/api/x", {{"X-Test-Outsider", "1"}}, std::string(100000, 'x'));
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(c.get("/api/x").body, "in");
}

TEST(Server, FileAndStreamedReplies) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  fs::path dir = fs::temp_directory_path() / ("talvo-web-files-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string content(300000, '\0');
  // The bytes repeat every 251 positions (0, 31, 62 and so on). As 251 is an odd prime, a block of
  // a power-of-two size that is lost, doubled or swapped shifts the pattern, and the comparison of
  // the whole body catches it.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the server can open it.
  std::ofstream(dir / "report.pdf", std::ios::binary) << content;

  App app;
  app.enable_gzip();
  app.router().get("/files/{name}", [&](Request& req) {
    Response r = Response::send_file(dir / req.param("name"));
    r.headers.set("Cache-Control", "no-cache");
    return r;
  });
  app.router().get("/stream", [](Request&) {
    // The pieces are pulled after the handler has returned, so the counter lives in shared
    // ownership inside the closure and not on the handler's stack.
    auto n = std::make_shared<int>(0);
    Response r;
    r.headers.set("Content-Type", "text/csv");
    r.stream = [n]() -> std::optional<std::string> {
      if (*n == 3) return std::nullopt;
      ++*n;
      return *n == 2 ? std::string() : "line " + std::to_string(*n) + "\n";
    };
    return r;
  });
  TestServer srv(app);
  HttpClient c(srv.port());

  auto f = c.request("GET", "/files/report.pdf");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.header("Content-Type"), "application/pdf");
  EXPECT_EQ(f.header("Cache-Control"), "no-cache");
  EXPECT_EQ(f.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(f.body, content);
  // The file is compressed but keeps its own content type: the encoding describes the transfer,
  // not the document.
  auto fz = c.request("GET", "/files/report.pdf", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(fz.header("Content-Encoding"), "gzip");
  EXPECT_EQ(fz.header("Content-Type"), "application/pdf");
  EXPECT_EQ(gzip_decompress(fz.body), content);

  // HEAD announces the length that GET would send but carries no body. A body sent here would be
  // read as the start of the next reply on this kept connection.
  auto head = c.request("HEAD", "/files/report.pdf");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(head.body.empty());

  // The route matches and it is the file that is absent, so this 404 comes from send_file and has
  // the same JSON form as an unknown route.
  auto missing = c.get("/files/none.pdf");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), (json{{"detail", "Not Found"}}));

  auto s = c.get("/stream");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(s.body, "line 1\nline 3\n");
  EXPECT_EQ(c.get("/files/report.pdf").body.size(), content.size());  // connection still usable
  fs::remove_all(dir);
}

// Compression depends on the size of the whole body. For a file that is known at once, but a
// stream yields 100 bytes at a time, so the choice cannot rest on its first piece.
TEST(Server, GzipOfFileAndStreamedReplies) {
  fs::path dir = fs::temp_directory_path() / ("talvo-web-gzip-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string two_kb(2048, 'z');
  std::ofstream(dir / "app.js", std::ios::binary) << two_kb;
  std::ofstream(dir / "tiny.js", std::ios::binary) << "let a = 1;";
  App app;
  app.enable_gzip();
  app.router().get("/files/{name}", [&](Request& req) { return Response::send_file(dir / req.param("name")); });
  app.router().get("/stream/{n}", [](Request& req) {
    auto left = std::make_shared<int>(std::stoi(req.param("n")));
    Response r;
    r.stream = [left]() -> std::optional<std::string> {
      if (*left == 0) return std::nullopt;
      --*left;
      return std::string(100, 's');
    };
    return r;
  });
  TestServer srv(app);
  HttpClient c(srv.port());
  struct Case {
    std::string path;
    std::string content;
    bool gzipped;
  };
  // One case on each side of the default threshold for both kinds: 2048 and 10 bytes for files, 20
  // pieces (2000 bytes) and 5 pieces (500 bytes) for streams.
  const std::vector<Case> cases = {
      {"/files/app.js", two_kb, true},
      {"/files/tiny.js", "let a = 1;", false},
      {"/stream/20", std::string(2000, 's'), true},
      {"/stream/5", std::string(500, 's'), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = c.request("GET", k.path, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(r.status, 200);
    // Checking that the header is absent matters as much as its presence: a small body marked as
    // gzip but sent plain would be unreadable to the client.
    EXPECT_EQ(r.header("Content-Encoding").has_value(), k.gzipped);
    EXPECT_EQ(k.gzipped ? gzip_decompress(r.body) : r.body, k.content);
  }
  fs::remove_all(dir);
}

// Standard output is redirected at descriptor level, so the test sees what really arrives in the
// file while the server runs. Text that sits in a stdio buffer until exit would fail it.
TEST(Server, RequestLinesReachStandardOutputAsTheyHappen) {
  App app;
  app.router().get("/api/x", [](Request&) { return Response::text("ok"); });
  fs::path log = fs::temp_directory_path() / ("talvo-server-log-" + std::to_string(::getpid()));
  // Text already buffered must go to the real output first, or it would be flushed into the log
  // file after the redirection.
  std::fflush(stdout);
  // This copy is the way back: dup2 below closes the original descriptor 1.
  const int saved = ::dup(1);
  const int fd = ::open(log.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 1);
  ::close(fd);
  std::string seen;
  {
    ServerOptions o;
    o.host = "127.0.0.1";
    // Port 0 lets the system choose a free port, which port() gives once the server has started.
    o.port = 0;
    o.threads = 2;
    Server s(app, o);  // no receiver: the lines go to standard output, the server log
    s.start();
    HttpClient(s.port()).get("/api/x?token=abc");
    // The line reaches the file a moment after the reply, while the server still runs.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // The file is read again from its start on each pass, until the status shows up or ten seconds
    // are over. On a timeout the loop just ends, and the final expectation fails and prints what
    // was seen.
    while (seen.find(" 200") == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::ifstream in(log);
      seen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (seen.find(" 200") == std::string::npos) std::this_thread::sleep_for(1ms);
    }
    // The server stops while descriptor 1 still points at the log, so none of its lines can land
    // in the test's own output.
    s.stop();
  }
  // Flushed before the descriptor is restored, so that anything left in the buffer goes to the log
  // file and not to the restored output.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  fs::remove(log);
  EXPECT_NE(seen.find("\"GET /api/x?token=*** HTTP/1.1\" 200"), std::string::npos) << seen;
}

TEST(Server, GzipOnTheWire) {
  App app;
  app.enable_gzip();
  app.router().get("/n/{n}", [](Request& req) { return Response::text(std::string(std::stoul(req.param("n")), 'k')); });
  TestServer srv(app);
  HttpClient c(srv.port());
  // 1023 and 1024 bytes sit on either side of the default threshold: the first goes out plain, the
  // second compressed.
  auto small = c.request("GET", "/n/1023", {{"Accept-Encoding", "gzip"}});
  EXPECT_FALSE(small.header("Content-Encoding"));
  EXPECT_EQ(small.body.size(), 1023u);
  auto big = c.request("GET", "/n/1024", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(big.header("Content-Encoding"), "gzip");
  // Vary tells caches that the reply depends on Accept-Encoding, so a compressed copy is not
  // handed to a client that cannot read it.
  EXPECT_EQ(big.header("Vary"), "Accept-Encoding");
  EXPECT_LT(big.body.size(), 1024u);
  EXPECT_EQ(gzip_decompress(big.body), std::string(1024, 'k'));
  // A quality of zero means "not acceptable", so finding the word gzip in the header is not enough
  // to compress.
  EXPECT_FALSE(c.request("GET", "/n/1024", {{"Accept-Encoding", "gzip;q=0"}}).header("Content-Encoding"));
}

TEST(Server, BlockedHandlerDoesNotStallOthers) {
  App app;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  app.router().get("/api/slow", [&](Request&) {
    // A promise can be set once, so this handler serves a single request; a second one would throw
    // here.
    entered.set_value();
    released.wait();
    return Response::text("slow");
  });
  app.router().get("/api/health", [](Request&) { return Response::json(json{{"ok", true}}); });
  TestServer srv(app);
  auto slow = std::async(std::launch::async, [&] { return HttpClient(srv.port()).get("/api/slow").body; });
  // Without this wait the health requests could finish before the slow handler had started, and
  // the test would prove nothing.
  entered.get_future().wait();
  HttpClient c(srv.port(), 5s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.get("/api/health").status, 200);
  // The release has to come before slow.get(), which waits for the reply of the blocked handler.
  release.set_value();
  EXPECT_EQ(slow.get(), "slow");
}

// With every worker occupied, a request that is answered at all must have been answered on the I/O
// thread. The thread ids then confirm it for the handler itself.
TEST(Server, NonBlockingRoutesAndRefusalsNeedNoWorker) {
  App app;
  HeldRequests held;
  std::atomic<std::thread::id> ran_on{};
  app.router().get("/api/slow", [&](Request&) {
    held.hold();
    return Response::text("slow");
  });
  app.router().get("/api/health", [&](Request&) {
    ran_on = std::this_thread::get_id();
    return Response::json(json{{"ok", true}});
  }, Blocking::never);
  app.router().get("/api/where", [&](Request&) {
    ran_on = std::this_thread::get_id();
    return Response::text("here");
  });
  ServerOptions o;
  o.threads = 2;
  TestServer srv(app, o);
  const std::thread::id io_thread = talvo::test::loop_thread(srv.server());

  // Both workers held, and more blocking requests waiting for one.
  std::vector<std::future<int>> slow;
  // Declared after the futures, so it is destroyed before them. The destructor of a future from
  // std::async waits for its task, and if the assertion below returned early with the handlers
  // still held, that wait would never end.
  HeldRequests::ReleaseAtEnd let_go{held};
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return HttpClient(srv.port()).get("/api/slow").status; }));
  }
  // Six requests are sent but two is the most that can be inside the handler, one per worker; the
  // other four wait in the queue.
  ASSERT_TRUE(held.wait_held(2));

  struct Case {
    std::string method, target, body;
    int status;
  };
  // These cover a handler that never blocks, its HEAD form, an unknown route, and refusals by
  // method or content type. The 405 for /api/slow shows that even a route that needs a worker
  // refuses a wrong method without one.
  const Case cases[] = {
      {"GET", "/api/health", "", 200},
      {"HEAD", "/api/health", "", 200},
      {"GET", "/api/no-such-route", "", 404},
      {"DELETE", "/api/slow", "", 405},
      // Refused on the head, before the body is read.
      {"POST", "/api/health", R"({"a":1})", 405},
      {"GET", "/api/health", "not json", 415},
  };
  HttpClient c(srv.port(), 5s);
  for (const auto& k : cases) {
    HeaderList headers;
    // Only the JSON body gets a content type. "not json" goes out without one, which is what earns
    // it the 415.
    if (k.body.starts_with("{")) headers.emplace_back("Content-Type", "application/json");
    EXPECT_EQ(c.request(k.method, k.target, headers, k.body).status, k.status) << k.method << " " << k.target;
  }
  EXPECT_EQ(ran_on.load(), io_thread);  // the non-blocking handler ran on the I/O thread

  held.release();
  for (auto& f : slow) EXPECT_EQ(f.get(), 200);
  EXPECT_EQ(c.get("/api/where").body, "here");
  EXPECT_NE(ran_on.load(), io_thread);  // an unmarked one on a worker
}

// Work starts on the I/O thread and, where something calls may_block, is given up there and run
// again on a worker. The counters check that this repetition stays invisible: no second decision
// of the hook and no second reply through the outer layer.
TEST(Server, ALayerThatWouldBlockSendsTheRequestToAWorkerOnce) {
  App app;
  std::atomic<std::thread::id> ran_on{};
  std::atomic<int> hooked{0}, replies{0};
  app.router().get("/api/x", [&](Request& req) {
    ran_on = std::this_thread::get_id();
    // The text shows whether the inner layer's note survived the move to a worker, since the state
    // is written there and read here.
    return Response::text(req.state.count("looked-up") ? "looked up" : "plain");
  }, Blocking::never);
  app.router().post("/api/x", [&](Request& req) {
    ran_on = std::this_thread::get_id();
    return Response::text(req.body);
  });
  // Inner layer: a token must be looked up, which may block.
  app.add_middleware([](Request& req, const Next& next) {
    if (req.header("X-Token")) {
      // This must come before the work it announces. On the I/O thread the pass stops here, so the
      // line below first runs on a worker.
      may_block(req);
      req.state["looked-up"] = true;
    }
    return next(req);
  });
  // Outer layer: counts the replies that pass it, as the audit recorder records them.
  app.add_middleware([&](Request& req, const Next& next) {
    Response r = next(req);
    // A request with a body passes the layers twice, once on its head alone and once in full.
    // Without the check the POST below would count as two replies. A pass that is given up inside
    // next does not reach this line.
    if (!req.head_only) ++replies;
    return r;
  });
  // The hook judges some clients by something that may block.
  app.set_connection_hook([&](const Request& req) {
    if (req.header("X-Far")) may_block(req);
    // Counted after may_block on purpose: the abandoned first run of the hook ends above, so a
    // request with X-Far adds one and not two.
    ++hooked;
    return GateDecision{};
  });
  TestServer srv(app);
  const std::thread::id io_thread = talvo::test::loop_thread(srv.server());
  HttpClient c(srv.port());

  EXPECT_EQ(c.get("/api/x").body, "plain");
  EXPECT_EQ(ran_on.load(), io_thread);
  EXPECT_EQ(c.get("/api/x", {{"X-Token", "t"}}).body, "looked up");
  EXPECT_NE(ran_on.load(), io_thread);
  // With a body: the head pass and the full pass each stop at the layer and go to a worker.
  auto posted = c.request("POST", "/api/x", {{"X-Token", "t"}, {"Content-Type", "application/json"}}, "[1]");
  EXPECT_EQ(posted.body, "[1]");
  EXPECT_NE(ran_on.load(), io_thread);
  EXPECT_EQ(c.get("/api/x", {{"X-Far", "1"}}).body, "plain");
  EXPECT_NE(ran_on.load(), io_thread);
  EXPECT_EQ(hooked.load(), 4);   // one decision of the hook per request
  EXPECT_EQ(replies.load(), 4);  // and every reply passes the outer layer once
}

TEST(Server, RequestLineMasksSecretsAndUnexpectedFailureCarriesNoLayerHeaders) {
  App app;
  app.router().get("/api/x", [](Request&) { return Response::text("ok"); });
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // is no Response.
  app.router().get("/api/boom", [](Request&) -> Response { throw std::logic_error("broken invariant"); });
  app.add_middleware([](Request& req, const Next& next) {
    Response r = next(req);
    // Runs only when next returns. The exception from /api/boom passes this line by, so the 500
    // lacks the header, while the 404 for an unknown route is an ordinary reply and has it.
    r.headers.set("X-Content-Type-Options", "nosniff");
    return r;
  });
  std::mutex mu;
  std::vector<std::string> lines;
  ServerOptions o;
  // The receiver is called from the server's side, hence the mutex shared with the checks at the
  // end.
  o.access_log = [&](const std::string& l) {
    std::lock_guard lk(mu);
    lines.push_back(l);
  };
  TestServer srv(app, o);
  HttpClient c(srv.port());
  EXPECT_EQ(c.get("/api/x?token=s3cr3t&a=1&Password=pw").status, 200);
  auto boom = c.get("/api/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "Internal Server Error");
  EXPECT_FALSE(boom.header("X-Content-Type-Options"));
  EXPECT_EQ(c.get("/api/missing").header("X-Content-Type-Options"), "nosniff");

  std::lock_guard lk(mu);
  // Asserted and not merely expected, because the lines below index into the vector.
  ASSERT_EQ(lines.size(), 3u);
  // Names are matched without regard to case: "token" and "Password" are both masked, while "a"
  // keeps its value and the order stays as sent.
  EXPECT_NE(lines[0].find("\"GET /api/x?token=***&a=1&Password=*** HTTP/1.1\" 200"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("s3cr3t"), std::string::npos);
  // rfind with position 0 tests for a prefix: the line begins with the client's address and port.
  EXPECT_EQ(lines[0].rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(lines[1].find("\"GET /api/boom HTTP/1.1\" 500"), std::string::npos);
  EXPECT_NE(lines[2].find("\" 404"), std::string::npos);
}

TEST(Server, LimitsOnHeadersIdleConnectionsAndConnectionCount) {
  App app;
  app.router().get("/api/x", [](Request&) { return Response::text("ok"); });
  ServerOptions o;
  o.header_limit = 2048;
  o.idle_timeout = 200ms;
  o.read_timeout = 300ms;
  o.header_timeout = 300ms;
  TestServer srv(app, o);

  HttpClient big(srv.port());
  // One header value of 4000 bytes is enough to pass the limit of 2048 for the header.
  EXPECT_EQ(big.get("/api/x", {{"X-Big", std::string(4000, 'h')}}).status, 431);

  // A client that connects and sends nothing, or only part of a header, is dropped.
  auto start = std::chrono::steady_clock::now();
  // An empty result means that the server closed without sending any reply, not even an error.
  EXPECT_EQ(HttpClient(srv.port()).raw_exchange(""), "");
  EXPECT_EQ(HttpClient(srv.port()).raw_exchange("GET /api/x HTTP/1.1\r\nHost: x\r\n"), "");
  // Both drops together are bounded by three seconds, far above the limits of 200 and 300 ms, so
  // that a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Two connections held open; a third is closed at once.
  ServerOptions two;
  two.max_connections = 2;
  TestServer srv2(app, two);
  HttpClient a(srv2.port()), b(srv2.port());
  // Each client completes a request first, which proves that both connections are accepted and
  // counted before the third one arrives. They stay open because a and b live to the end of the
  // test.
  EXPECT_EQ(a.get("/api/x").status, 200);
  EXPECT_EQ(b.get("/api/x").status, 200);
  HttpClient third(srv2.port(), 2s);
  EXPECT_ANY_THROW(third.get("/api/x"));
}

TEST(Server, AHandlerRunningPastTheReadLimitsStillSendsItsReply) {
  App app;
  HeldRequests held;
  app.router().get("/api/slow", [&](Request&) {
    held.hold();
    return Response::text("late");
  });
  ServerOptions o;
  o.idle_timeout = 100ms;
  o.header_timeout = 100ms;
  o.read_timeout = 100ms;
  TestServer srv(app, o);
  HttpClient c(srv.port());
  // From here until reply.get() the client belongs to the other thread and must not be used in
  // this one.
  auto reply = std::async(std::launch::async, [&] { return c.get("/api/slow"); });
  HeldRequests::ReleaseAtEnd release{held};
  // The handler must be running before the time is measured; otherwise the sleep could pass while
  // the request was still being read.
  ASSERT_TRUE(held.wait_held(1));
  // The handler outlives every read limit of its connection; the time passing is the point.
  std::this_thread::sleep_for(400ms);
  held.release();
  auto r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "late");
}

// The first part uses a running server; the second checks that a failed start leaves a server that
// accepts no posted work.
TEST(Server, StartupHooksRunOnceBeforeListeningAndPostRunsOnTheLoop) {
  App app;
  std::atomic<int> runs{0};
  std::thread::id hook_thread;
  app.on_startup([&] {
    ++runs;
    hook_thread = std::this_thread::get_id();
  });
  app.router().get("/api/runs", [&](Request&) { return Response::text(std::to_string(runs.load())); });
  TestServer srv(app);
  EXPECT_EQ(HttpClient(srv.port()).get("/api/runs").body, "1");
  std::promise<std::thread::id> posted;
  EXPECT_TRUE(srv.server().post([&] { posted.set_value(std::this_thread::get_id()); }));
  auto fut = posted.get_future();
  // A bounded wait, so that a function that is never run fails the test and does not hang it.
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), hook_thread);  // one I/O thread: the loop

  App failing;
  failing.on_startup([] { throw std::runtime_error("seed failed"); });
  ServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.threads = 2;
  Server s(failing, o);
  EXPECT_THROW(s.start(), std::runtime_error);
  // After the failed start post says no by its result, and the caller learns that the function
  // will not run.
  EXPECT_FALSE(s.post([] {}));

  ServerOptions bad = o;
  // A name in place of a numeric address makes start throw.
  bad.host = "localhost";
  Server s2(app, bad);
  EXPECT_THROW(s2.start(), std::runtime_error);
}

TEST(Server, ExpectContinueIsAnswered) {
  App app;
  app.router().post("/api/echo", [](Request& req) { return Response::text(req.body); });
  TestServer srv(app);
  // The body follows at once, without waiting for the interim reply, yet the 100 must still come
  // first and the final reply after it on the same connection.
  std::string reply = HttpClient(srv.port()).raw_exchange(
      "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 5\r\n"
      "Expect: 100-continue\r\nConnection: close\r\n\r\nhello");
  EXPECT_EQ(reply.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\nhello"), std::string::npos);
}

// Whole replies are compared byte for byte, so the order of the headers counts too: the handler's
// own come first, then Connection, then Content-Length.
TEST(Server, RepliesGoOutAsExactBytes) {
  App app;
  app.router().get("/h", [](Request&) {
    Response r = Response::text("hi");
    r.headers.set("X-A", "1");
    // A line break in a value would start a header of its own. CR and LF each become a space,
    // which is why the expected text has two spaces before "Injected".
    r.headers.set("X-Split", "a\r\nInjected: b");
    r.headers.set("Content-Length", "99");  // the length is the server's to say
    return r;
  });
  app.router().get("/none", [](Request&) {
    Response r = Response::text("", 204);
    // Response::text sets a content type, which has no place in a reply without content. The 204
    // then carries neither a type nor a length.
    r.headers.erase("Content-Type");
    return r;
  });
  const fs::path file = fs::temp_directory_path() / ("talvo-exact-bytes-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << "file";
  app.router().get("/file", [&](Request&) {
    Response r = Response::send_file(file);
    r.headers.set("X-Split", "a\r\nInjected: b");
    // Validators of its own, so that the bytes do not depend on the file's inode and time.
    r.headers.set("ETag", "\"t1\"");
    r.headers.set("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT");
    return r;
  });
  TestServer srv(app);
  const std::string hi_head = "Content-Type: text/plain; charset=utf-8\r\nX-A: 1\r\nX-Split: a  Injected: b\r\n";
  // Two cases send two requests in one write, so the replies must come back in order with nothing
  // between them. HEAD repeats the length 2 without the body. Under HTTP/1.0 a kept connection is
  // stated in the reply and closing is the default, the reverse of 1.1.
  struct Case {
    const char* what;
    std::string request;
    std::string reply;
  } cases[] = {
      {"1.1, closing", "GET /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + hi_head + "Connection: close\r\nContent-Length: 2\r\n\r\nhi"},
      {"1.1 kept, then closing",
       "GET /h HTTP/1.1\r\nHost: x\r\n\r\nHEAD /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + hi_head + "Content-Length: 2\r\n\r\nhi" + "HTTP/1.1 200 OK\r\n" + hi_head +
           "Connection: close\r\nContent-Length: 2\r\n\r\n"},
      {"1.0 kept, then 1.0 closing", "GET /h HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /h HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + hi_head + "Connection: keep-alive\r\nContent-Length: 2\r\n\r\nhi" + "HTTP/1.0 200 OK\r\n" +
           hi_head + "Content-Length: 2\r\n\r\nhi"},
      {"no content", "GET /none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"not found", "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 22\r\n\r\n"
       "{\"detail\":\"Not Found\"}"},
      {"file", "GET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-Split: a  Injected: b\r\nETag: \"t1\"\r\n"
       "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nAccept-Ranges: bytes\r\nConnection: close\r\n"
       "Content-Length: 4\r\n\r\nfile"},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpClient(srv.port()).raw_exchange(c.request), c.reply) << c.what;
  fs::remove(file);
}

// A body whose transfer coding does not end in "chunked" has no length the server can find: it
// is refused and the connection closed, so that its bytes are never read as a request of their
// own (what a proxy in front would take for one body).
TEST(Server, ATransferCodingOtherThanChunkedIsRefusedAndEndsTheConnection) {
  App app;
  // Stays at zero unless the bytes of a refused body are taken for a request.
  std::atomic<int> smuggled{0};
  app.router().post("/api/echo", [](Request& req) { return Response::text("body:" + req.body); });
  app.router().get("/api/smuggled", [&](Request&) {
    ++smuggled;
    return Response::text("smuggled");
  });
  TestServer srv(app);
  // A complete, valid request used as the body: a server that answered the refusal and read on
  // would run it and raise the counter.
  const std::string inner = "GET /api/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* codings;  // the Transfer-Encoding header lines
    bool read;            // the body is read as chunks
    const char* status;   // of a refusal
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\n", false, "501 Not Implemented"},
      {"Transfer-Encoding: gzip\r\n", false, "501 Not Implemented"},
      {"Transfer-Encoding: chunked, gzip\r\n", false, "501 Not Implemented"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", false, "400 Bad Request"},
      {"Transfer-Encoding: ,\r\n", false, "501 Not Implemented"},
      {"Transfer-Encoding: chunked\r\n", true, ""},
      {"Transfer-Encoding: CHUNKED \r\n", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codings);
    // The accepted body is one chunk of five bytes and the closing zero chunk. The request that
    // follows it asks to close the connection, which a successful reply alone would leave open.
    const std::string body = c.read ? std::string("5\r\nhello\r\n0\r\n\r\n") : inner;
    const std::string reply = HttpClient(srv.port()).raw_exchange(
        std::string("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n") + c.codings +
        "\r\n" + body + (c.read ? "GET /api/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" : ""));
    if (c.read) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
      EXPECT_NE(reply.find("body:hello"), std::string::npos) << reply;
      continue;
    }
    EXPECT_EQ(reply.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    // The search starts at position 1 to skip the status line of the refusal itself; any later
    // "HTTP/1.1" would be a second reply.
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply;  // one reply, then the end
  }
  EXPECT_EQ(smuggled.load(), 0);
}
