/*
 * Checks the assembled web application and its start-up sequence. Requests are mostly built by
 * hand and passed to App::handle, so routing and headers are tested without a socket; one test
 * uses a real port. The start-up tests install recording functions through set_startup_steps, call
 * lifespan and compare the recorded names. Much of the input is process-wide (app_state, the
 * installed steps, the manifest CA file, environment variables), so it has to be set before the
 * call under test.
 */
#include "app/api/app_state.hpp"
#include "app/api/application.hpp"
#include "app/api/manifest.hpp"
#include "app/api/startup.hpp"
#include "app/api/web_files.hpp"
#include "app/runtime/paths.hpp"
#include "app/api/live_feed.hpp"
#include "app/service/terminals/peer_claims.hpp"
#include "app/storage/db.hpp"
#include "shell_fixture.hpp"
#include "tls_stub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

namespace talvo::test {
namespace {

namespace api = app::api;
namespace live_feed = talvo::app::api::live_feed;
namespace runtime = talvo::app::runtime;
using ::testing::HasSubstr;

// The string goes unchanged into both target and path, so an escape such as %2e%2e reaches the
// application undecoded. Client address and Host header are loopback, which the application's
// network and host checks accept.
web::Request get(const std::string& path, const std::string& host = "127.0.0.1") {
  web::Request r;
  r.method = "GET";
  r.target = path;
  r.path = path;
  r.client_host = host;
  r.headers.set("Host", "127.0.0.1:8060");
  return r;
}

// Unsets (or sets) an environment variable for one scope.
class EnvVar {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // go stale once the environment changes. An empty string is set as an empty variable; nullopt
  // removes it.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Puts the earlier value back, or removes the variable if it did not exist. Objects for the same
  // variable have to be nested, the inner one ending first.
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// ---- health -----------------------------------------------------------------------------------

TEST_F(ShellTest, HealthAnswersOkAndTheVersion) {
  auto app = api::make_app(dir_ / "no-web");
  auto req = get("/api/health");
  auto res = app->handle(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok":true,"version":"1.1.0"})");
  EXPECT_EQ(res.headers.get("X-Frame-Options"), "DENY");
}

TEST_F(ShellTest, HealthOverARealServer) {
  auto app = api::make_app(dir_ / "no-web");
  web::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = 0;
  opts.threads = 2;
  std::mutex lines_mu;
  std::vector<std::string> lines;
  // The lock lets a server thread append a line while the test thread reads the list.
  opts.access_log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lk(lines_mu);
    lines.push_back(line);
  };
  web::Server server(*app, opts);
  // Has to be installed before server.start(), which runs the start-up sequence. The device list
  // is empty, so no terminal sync begins, and the other steps do nothing or return a fixed value.
  api::set_startup_steps(api::StartupSteps{
      [](app::storage::Connection&) {}, [](app::storage::Connection&) {}, [] { return std::string("s"); },
      [](const fs::path&) {}, [] {}, [](app::storage::Connection&) {},
      [](app::storage::Connection&) { return std::vector<std::string>{}; }, [](const std::string&, int) {},
      [] { return 5; }, [](std::string, std::shared_ptr<platform::StopEvent>) {}, [](const std::string&) {}, [] {}});
  api::set_server_loop(&server);
  server.start();
  auto res = web::http_get("http://127.0.0.1:" + std::to_string(server.port()) + "/api/health", {},
                           std::chrono::seconds(5));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok":true,"version":"1.1.0"})");
  EXPECT_EQ(live_feed::main_loop.load(), &server);  // the start-up sequence remembered the loop

  // Request lines never carry session tokens or secrets in the clear.
  web::http_get("http://127.0.0.1:" + std::to_string(server.port()) +
                    "/api/health?token=abc&Password=pw&key=k&secret=s&api_key=visible&x",
                {}, std::chrono::seconds(5));
  {
    std::lock_guard<std::mutex> lk(lines_mu);
    ASSERT_EQ(lines.size(), 2u);
    // Parameter names are matched whole: key is masked, while api_key, which merely ends in it,
    // stays readable. Password is masked despite its capital letter, and x without a value passes
    // through.
    EXPECT_THAT(lines[1], HasSubstr("/api/health?token=***&Password=***&key=***&secret=***&api_key=visible&x "));
    EXPECT_EQ(lines[1].find("abc"), std::string::npos);
  }
  server.stop();
  // The server is a local object, so the global pointer to it is cleared before the test returns.
  api::set_server_loop(nullptr);
}

// ---- version and the minimum-version check ----------------------------------------------------------

class Manifest : public ShellTest {
 protected:
  // The stub comes first, because the trusted CA file is the path handed to it and the manifest
  // address is its url().
  void SetUp() override {
    ShellTest::SetUp();
    stub_ = std::make_unique<TlsStub>(dir_ / "ca.pem");
    api::set_manifest_ca_file((dir_ / "ca.pem").string());
    url_ = std::make_unique<EnvVar>("TALVO_UPDATE_MANIFEST_URL", stub_->url());
  }
  void TearDown() override {
    url_.reset();
    api::set_manifest_ca_file("");
    stub_.reset();
    ShellTest::TearDown();
  }
  web::Response version() {
    auto app = api::make_app(dir_ / "no-web");
    auto req = get("/api/version");
    return app->handle(req);
  }

  std::unique_ptr<TlsStub> stub_;
  std::unique_ptr<EnvVar> url_;
};

TEST_F(Manifest, VersionRouteHandsTheManifestOnUnchanged) {
  const std::string doc = R"({"version":"1.2.0","download_url":"https://example.invalid/t.exe","min_version":"1.0.0"})";
  stub_->answer(200, doc);
  auto res = version();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, doc);
  EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
  EXPECT_THAT(stub_->last_request(), HasSubstr("User-Agent: Talvicor/1.0\r\n"));

  stub_->answer(200, R"([1,"two"])");
  EXPECT_EQ(version().body, R"([1,"two"])");
  EXPECT_EQ(stub_->requests(), 2);  // nothing cached
}

// For the failures listed, the route answers 200 with {} and the minimum-version check reports no
// breach. Two of the bodies ask for 9.0, far above the running 1.1.0, so a breach would show if
// they were believed.
TEST_F(Manifest, VersionRouteFallsBackToAnEmptyObject) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // Keeps the overrides alive after a case's arrange returns; a local EnvVar would restore the
  // address before version() is called.
  std::vector<std::unique_ptr<EnvVar>> envs;
  // The cases build on each other: after the untrusted certificate case the CA file stays cleared.
  // A case that needs a working connection to the stub has to stand before it.
  const std::vector<Case> cases = {
      {"not JSON", [&] { stub_->answer(200, "<html>", "text/html"); }},
      // Handed on as it came, a manifest nested this deeply would exhaust the stack on its way out.
      {"nested too deeply",
       [&] { stub_->answer(200, R"({"min_version":"9.0","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}"); }},
      {"error status", [&] { stub_->answer(500, R"({"min_version":"9.0"})"); }},
      {"untrusted certificate", [&] { api::set_manifest_ca_file(""); }},
      {"nobody listening",
       [&] { envs.push_back(std::make_unique<EnvVar>("TALVO_UPDATE_MANIFEST_URL", "https://127.0.0.1:1/v.json")); }},
      {"no address", [&] { envs.push_back(std::make_unique<EnvVar>("TALVO_UPDATE_MANIFEST_URL", "")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto res = version();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{}");
    EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
    api::check_min_version();
    EXPECT_EQ(api::app_state().min_version_breach, false);
  }
}

TEST_F(Manifest, BarrierOnlyWhenTheProgramIsOlderThanTheMinimum) {
  struct Case {
    std::string body;
    bool breach;
  };
  // The running version is 1.1.0. A minimum of 1.1 equals it, because missing parts count as zero,
  // while 1.2.0rc1 is a pre-release yet still newer and so a breach. A number, an unreadable
  // version or a top-level array sets no minimum.
  const std::vector<Case> cases = {
      {R"({"min_version":"1.1.0"})", false}, {R"({"min_version":"1.1"})", false},
      {R"({"min_version":""})", false},      {R"({"version":"2.0.0"})", false},
      {R"({"min_version":1.2})", false},     {R"({"min_version":"soon"})", false},
      {R"(["1.2.0"])", false},               {R"({"min_version":"1.1.1"})", true},
      {R"({"min_version":"1.2.0rc1"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Clears the result of the case before; otherwise has_value() and min_version could pass on
    // old data.
    api::app_state() = {};
    stub_->answer(200, c.body);
    const auto before = app_log().size();
    api::check_min_version();
    ASSERT_TRUE(api::app_state().min_version_breach.has_value());
    EXPECT_EQ(*api::app_state().min_version_breach, c.breach);
    const std::string added = app_log().substr(before);
    if (c.breach) {
      const std::string wanted = nlohmann::json::parse(c.body)["min_version"];
      EXPECT_EQ(api::app_state().min_version, wanted);
      EXPECT_THAT(added, HasSubstr("[WARNING] [api] MIN_VERSION: running 1.1.0 < required " + wanted + " — blocking"));
    } else {
      EXPECT_EQ(api::app_state().min_version, "");
      EXPECT_EQ(added, "");
    }
  }
}

// Parts compare as numbers, so 1.10.0 is above 1.9.9 and rc10 above rc2. Pre-releases rank a, b,
// rc and then the plain release; a shorter version is filled with zeros, and surrounding spaces
// are ignored.
TEST(Versions, CompareNumericallyWithPreReleasesFirst) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const std::vector<Case> cases = {
      {"1.1", "1.1.0", 0},        {"1.10.0", "1.9.9", 1},      {"1.1.0", "1.1.1", -1},   {"2", "1.99", 1},
      {"1.2.0rc1", "1.2.0", -1},  {"1.2.0a1", "1.2.0b1", -1},  {"1.2.0b2", "1.2.0rc1", -1},
      {"1.2.0rc2", "1.2.0rc10", -1}, {"1.2.0rc1", "1.1.9", 1}, {" 1.0 ", "1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(api::compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
  // An empty part, a missing pre-release number or an unknown suffix throws instead of counting as
  // zero, so code that compares versions from outside has to expect std::invalid_argument.
  for (const char* bad : {"", "latest", "1..2", "1.2.", "1.2.0-beta", "rc1", "1.2rc"}) {
    EXPECT_THROW(api::compare_versions(bad, "1.0"), std::invalid_argument) << bad;
  }
}

// ---- web-interface route --------------------------------------------------------------------------------

class WebRoute : public ShellTest {
 protected:
  // Lays out a web folder with two traps: dist-old shares the prefix dist, which a plain string
  // comparison would accept, and link.txt lies inside but points outside. The files are written
  // before make_app, since the web route depends on index.html being there.
  void SetUp() override {
    ShellTest::SetUp();
    web_ = dir_ / "web" / "dist";
    write_text(web_ / "index.html", "<html>index</html>");
    write_text(web_ / "assets" / "app-1234.js", "js");
    write_text(web_ / "robots.txt", "robots");
    write_text(dir_ / "web" / "dist-old" / "secret.txt", "secret");
    fs::create_symlink(dir_ / "web" / "dist-old" / "secret.txt", web_ / "link.txt");
    api::app_state().admin_token = "0123456789abcdef0123456789abcdef";
    app_ = api::make_app(web_);
  }
  web::Response fetch(const std::string& path) {
    auto req = get(path);
    req.headers.set("x-admin-token", api::app_state().admin_token);
    return app_->handle(req);
  }

  fs::path web_;
  std::unique_ptr<web::App> app_;
};

TEST_F(WebRoute, FilesIndexFallbackAndCacheHeaders) {
  const std::string immutable = "public, max-age=31536000, immutable";
  struct Case {
    std::string path;
    std::optional<std::string> file;  // relative to the web folder; none: index.html
    std::string cache;
  };
  // A path that names no regular file inside the web folder gets index.html with status 200.
  // Existing files under assets may be cached for a year (31536000 seconds); a missing asset must
  // not be, or a browser would keep the index page under that address.
  const std::vector<Case> cases = {
      {"/", std::nullopt, "no-cache"},
      {"/settings/users", std::nullopt, "no-cache"},
      {"/assets/app-1234.js", "assets/app-1234.js", immutable},
      {"/assets/missing.js", std::nullopt, "no-cache"},
      {"/robots.txt", "robots.txt", "no-cache"},
      {"/assets", std::nullopt, "no-cache"},  // a folder
      {"/../dist-old/secret.txt", std::nullopt, "no-cache"},
      {"/%2e%2e/dist-old/secret.txt", std::nullopt, "no-cache"},
      {"/..%2fdist-old%2fsecret.txt", std::nullopt, "no-cache"},
      {"/link.txt", std::nullopt, "no-cache"},  // a link that leads outside
      {"/%2fetc%2fpasswd", std::nullopt, "no-cache"},
      {"/robots.txt%00.png", std::nullopt, "no-cache"},
  };
  const fs::path root = fs::canonical(web_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = fetch(c.path);
    EXPECT_EQ(res.status, 200);
    ASSERT_TRUE(res.file.has_value());
    // Resolving the served path exposes a followed link: link.txt would come out as
    // dist-old/secret.txt.
    EXPECT_EQ(fs::weakly_canonical(*res.file), root / c.file.value_or("index.html"));
    EXPECT_EQ(res.headers.get("Cache-Control"), c.cache);
  }
}

// The index fallback stops at /api and /ws: a mistyped API path gets a JSON 404 rather than a web
// page with status 200.
TEST_F(WebRoute, ApiAndWebsocketPathsAreNotServed) {
  for (const char* path : {"/api/no-such-route", "/ws/live", "/api/"}) {
    SCOPED_TRACE(path);
    auto res = fetch(path);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, R"({"detail":"Not Found"})");
    EXPECT_FALSE(res.file.has_value());
  }
}

// A folder lies within itself, and a trailing slash on the root changes nothing. The string
// /srv/web/dist-old/a starts with /srv/web/dist but differs in its third component, so it is
// outside.
TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(api::path_within("/srv/web/dist", "/srv/web/dist"));
  EXPECT_TRUE(api::path_within("/srv/web/dist/a/b.js", "/srv/web/dist"));
  EXPECT_TRUE(api::path_within("/srv/web/dist/a", "/srv/web/dist/"));
  EXPECT_FALSE(api::path_within("/srv/web/dist-old/a", "/srv/web/dist"));
  EXPECT_FALSE(api::path_within("/srv/web", "/srv/web/dist"));
  EXPECT_FALSE(api::path_within("/etc/passwd", "/srv/web/dist"));
}

// The index file decides whether the route exists; an assets folder alone is not enough.
TEST_F(ShellTest, WithoutIndexThereIsNoWebRoute) {
  write_text(dir_ / "web" / "dist" / "assets" / "a.js", "js");
  auto app = api::make_app(dir_ / "web" / "dist");
  EXPECT_FALSE(api::has_web_route());
  auto req = get("/");
  EXPECT_EQ(app->handle(req).status, 404);
}

// ---- start-up sequence ----------------------------------------------------------------------------------------

class Startup : public ShellTest {
 protected:
  // Fills the steps with recorders that also check their arguments: an open connection, the
  // database path, a stop event not yet set. devices_ is read when the step runs, so a test may
  // change it between runs.
  void SetUp() override {
    ShellTest::SetUp();
    steps_.seed = [this](app::storage::Connection& c) { record("seed", c.is_open()); };
    steps_.optimize = [this](app::storage::Connection& c) { record("optimize", c.is_open()); };
    steps_.load_secret = [this] {
      record("load_secret");
      return std::string("feedfacefeedfacefeedfacefeedface");
    };
    steps_.restrict_db = [this](const fs::path& p) { record("restrict_db", p == runtime::DB); };
    steps_.min_version = [this] {
      record("min_version");
      api::app_state().min_version_breach = false;
    };
    steps_.prune_backups = [this](app::storage::Connection& c) { record("prune_backups", c.is_open()); };
    steps_.list_devices = [this](app::storage::Connection& c) {
      record("list_devices", c.is_open());
      return devices_;
    };
    steps_.sync_interval = [this] {
      record("sync_interval");
      return 9;
    };
    steps_.start_sync = [this](const std::string& sn, int interval) { record("start_sync " + sn + " " + std::to_string(interval)); };
    steps_.auto_print_loop = [this](std::string db, std::shared_ptr<platform::StopEvent> stop) {
      record("auto_print_loop", db == runtime::DB.string() && stop && !stop->is_set());
    };
    steps_.start_cloud = [this](const std::string& db) { record("start_cloud", db == runtime::DB.string()); };
    steps_.start_claims = [this] { record("start_claims"); };
    // A value inherited from the surrounding environment would keep the sync steps from running.
    sync_off_ = std::make_unique<EnvVar>("TALVO_SYNC_OFF", std::nullopt);
  }
  void TearDown() override {
    sync_off_.reset();
    ShellTest::TearDown();
  }
  // Locked because the auto-print step records from its own thread. A failed argument check
  // changes the recorded name, so it shows up when a test compares the list.
  void record(const std::string& step, bool args_ok = true) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(args_ok ? step : step + " (wrong arguments)");
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  // Runs the sequence; the auto-print loop runs on its own thread, so wait for it.
  void run() {
    // lifespan may return before the new thread has recorded anything, so the wait makes the list
    // complete. A failed ASSERT leaves this helper only; the calling test carries on.
    api::set_startup_steps(steps_);
    api::lifespan();
    ASSERT_TRUE(wait_for([&] {
      auto c = calls();
      return std::find(c.begin(), c.end(), "auto_print_loop") != c.end();
    }));
  }
  // The calls with the auto-print thread's entry put where it was started.
  std::vector<std::string> ordered_calls() {
    // Needs a completed run(), because the entry is used without checking that it was found. For
    // example, start_cloud, auto_print_loop, start_claims becomes auto_print_loop, start_cloud,
    // start_claims, which makes the order comparable despite thread timing.
    auto c = calls();
    auto it = std::find(c.begin(), c.end(), "auto_print_loop");
    std::string item = *it;
    c.erase(it);
    c.insert(std::find(c.begin(), c.end(), "start_cloud"), item);
    return c;
  }

  api::StartupSteps steps_;
  std::vector<std::string> devices_ = {"A1", "B2"};
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::unique_ptr<EnvVar> sync_off_;
};

TEST_F(Startup, StepsRunInOrder) {
  run();
  // The interval is read once per terminal, so sync_interval appears before both start_sync
  // entries. ElementsAre demands the complete list: an added entry or a wrong argument fails it.
  EXPECT_THAT(ordered_calls(),
              ::testing::ElementsAre("seed", "optimize", "load_secret", "restrict_db", "min_version", "prune_backups",
                                     "list_devices", "sync_interval", "start_sync A1 9", "sync_interval",
                                     "start_sync B2 9", "auto_print_loop", "start_cloud", "start_claims"));
  EXPECT_EQ(api::app_state().admin_token, "feedfacefeedfacefeedfacefeedface");
  const std::string log = app_log();
  const auto a = log.find("[INFO] [api] AUTO-PRINT: background thread started");
  const auto b = log.find("[INFO] [api] CLOUD AUTO-SYNC: background thread started");
  const auto c = log.find("[INFO] [api] LAN CLAIMS: listener :45900 started (talvo " + app::service::terminals::peer_claims::TALVO_ID + ")");
  EXPECT_NE(a, std::string::npos);
  EXPECT_NE(b, std::string::npos);
  EXPECT_NE(c, std::string::npos);
  // npos is the largest value, so a missing third line would pass b < c; the checks above rule
  // that out.
  EXPECT_TRUE(a < b && b < c);
}

TEST_F(Startup, AutoPrintThreadStopsWithTheServer) {
  // Records its start, then blocks on the stop event. Its limit of 20 seconds is below the 30 the
  // test waits, so a missed stop is reported by name instead of by a timeout.
  steps_.auto_print_loop = [this](std::string, std::shared_ptr<platform::StopEvent> stop) {
    record("auto_print_loop");
    record(stop->wait_for(std::chrono::seconds(20)) ? "auto-print stopped" : "auto-print never stopped");
  };
  run();
  // The thread may record before or after the remaining steps, so either name can be last.
  EXPECT_TRUE(calls().back() == "auto_print_loop" || calls().back() == "start_claims");
  api::stop_auto_print();
  EXPECT_TRUE(wait_for([&] { return calls().back().starts_with("auto-print"); }, std::chrono::seconds(30)));
  EXPECT_EQ(calls().back(), "auto-print stopped");
}

// Sync threads are skipped for two reasons, and the log line belongs to the variable alone. A
// value of 0 still counts as set, an empty one does not.
TEST_F(Startup, SyncOffOrNoTerminalsStartsNoSyncThread) {
  struct Case {
    std::string name;
    std::optional<std::string> sync_off;
    std::vector<std::string> devices;
    bool logged;
  };
  const std::vector<Case> cases = {{"TALVO_SYNC_OFF=0 counts as set", "0", {"A1"}, true},
                                   {"no terminal: the interval is not read", std::nullopt, {}, false},
                                   {"empty TALVO_SYNC_OFF counts as unset, no terminal", "", {}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar env("TALVO_SYNC_OFF", c.sync_off);
    devices_ = c.devices;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Nothing from the case before can arrive late, since run() waited for the auto-print entry.
      calls_.clear();
    }
    const auto before = app_log().size();
    run();
    for (const auto& call : calls()) {
      EXPECT_EQ(call.rfind("start_sync", 0), std::string::npos) << call;
      EXPECT_NE(call, "sync_interval");
    }
    EXPECT_EQ(app_log().substr(before).find(
                  "[INFO] [api] TALVO_SYNC_OFF set — sync threads not started (demo/marketing stable mode)") !=
                  std::string::npos,
              c.logged);
  }
}

TEST_F(Startup, ThreeStepsTolerateFailure) {
  struct Case {
    std::string name;
    std::function<void(api::StartupSteps&)> breaks;
  };
  const std::vector<Case> cases = {
      {"optimize", [](auto& s) { s.optimize = [](app::storage::Connection&) { throw std::runtime_error("busy"); }; }},
      {"permissions (system error)",
       [](auto& s) {
         // The error type matters: this one is a std::system_error, while a plain runtime_error
         // from the same step ends the sequence in the next test.
         s.restrict_db = [](const fs::path& p) {
           throw fs::filesystem_error("chmod", p, std::make_error_code(std::errc::operation_not_permitted));
         };
       }},
      {"manifest check", [](auto& s) { s.min_version = [] { throw std::runtime_error("offline"); }; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // run() installs steps_, so the broken step has to go into the member; the copy brings the
    // working set back for the next case.
    api::StartupSteps saved = steps_;
    c.breaks(steps_);
    {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.clear();
    }
    api::app_state() = {};
    EXPECT_NO_THROW(run());
    auto made = calls();
    // start_claims is the last step, so finding it shows that the sequence went through to the
    // end.
    EXPECT_NE(std::find(made.begin(), made.end(), "start_claims"), made.end());
    // A check that throws must not end up as a breach, or an offline server would refuse its own
    // API.
    EXPECT_FALSE(api::app_state().breach());
    steps_ = saved;
  }
}

// last_step is the final recorder that ran before the throw. A broken step replaces its recorder
// and leaves no entry, so a failing seed, the first step, gives an empty list.
TEST_F(Startup, OtherFailuresEndTheSequence) {
  struct Case {
    std::string name;
    std::function<void(api::StartupSteps&)> breaks;
    std::string last_step;
  };
  const std::vector<Case> cases = {
      {"seed", [](auto& s) { s.seed = [](app::storage::Connection&) { throw std::runtime_error("disk full"); }; }, ""},
      {"permissions (not a system error)",
       [](auto& s) { s.restrict_db = [](const fs::path&) { throw std::runtime_error("odd"); }; }, "load_secret"},
      {"backup pruning",
       [](auto& s) { s.prune_backups = [](app::storage::Connection&) { throw std::runtime_error("locked"); }; },
       "min_version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::StartupSteps s = steps_;
    c.breaks(s);
    {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.clear();
    }
    api::set_startup_steps(s);
    // Called directly, because run() would wait for an auto-print entry that these failures
    // prevent.
    EXPECT_THROW(api::lifespan(), std::runtime_error);
    auto made = calls();
    EXPECT_EQ(made.empty() ? std::string() : made.back(), c.last_step);
  }
}

TEST_F(ShellTest, DefaultStartupPreparesTheDatabase) {
  EnvVar sync_off("TALVO_SYNC_OFF", "1");
  EnvVar url("TALVO_UPDATE_MANIFEST_URL", "");
  // nullopt brings the built-in steps back, so the real database work runs. The two variables
  // above keep sync threads off and leave the version check without an address.
  api::set_startup_steps(std::nullopt);
  api::lifespan();
  EXPECT_EQ(api::app_state().admin_token.size(), 32u);
  EXPECT_EQ(api::app_state().admin_token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(api::app_state().min_version_breach, false);
  struct stat st {};
  ASSERT_EQ(::stat(runtime::DB.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto conn = app::storage::connect(runtime::DB.string());
  // SQLite's user_version holds the schema number here, so a schema change that raises it needs a
  // new value in this line.
  EXPECT_EQ(conn.query_one("PRAGMA user_version")->get<int>(0), 19);
}

}  // namespace
}  // namespace talvo::test
