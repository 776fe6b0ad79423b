#include "cloud_fixture.hpp"

#include "app/runtime/logs.hpp"
#include "app/service/cloud/connector.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

namespace cloud = talvo::app::service::cloud;
using talvo::test::CloudTest;

namespace {

// Runs the auto-sync loop on a thread of its own with a short interval and counts its passes.
class AutoSyncTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    logger_ = talvo::app::runtime::log("sync");
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged_);
    logger_->sinks().push_back(sink_);
  }
  void TearDown() override {
    stop_loop();
    logger_->sinks().pop_back();
    CloudTest::TearDown();
  }
  void start_loop(std::chrono::milliseconds interval, std::function<void(int)> after_pass = {}) {
    cloud::AutoSyncOptions o;
    o.interval = interval;
    o.after_pass = [this, after_pass] {
      int n;
      {
        std::lock_guard<std::mutex> lk(mu_);
        n = ++passes_;
      }
      if (after_pass) after_pass(n);
      cv_.notify_all();
    };
    thread_ = std::thread([this, o] { cloud::run_auto_sync(db_, stop_, o); });
  }
  void stop_loop() {
    stop_.set();
    if (thread_.joinable()) thread_.join();
  }
  void wait_passes(int n) {
    wait_until([&] { return passes_ >= n; });
  }
  void wait_until(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(30), done)) << passes_;
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    std::istringstream in(logged_.str());
    for (std::string line; std::getline(in, line);)
      if (line.find("cloud sync: ") != std::string::npos) out.push_back(line.substr(line.find("cloud sync: ")));
    return out;
  }

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::ostringstream logged_;
  talvo::platform::StopEvent stop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int passes_ = 0;
};

}  // namespace

TEST_F(AutoSyncTest, NothingWithoutAnAddressAndAToken) {
  add_punches(3, 1);
  set("cloud_server_url", " // ");
  cloud::set_token(db_, kToken);
  start_loop(std::chrono::milliseconds(50), [&](int n) {
    if (n == 2) {
      set("cloud_server_url", rx_.url());
      unset("cloud_token");
    }
  });
  wait_passes(4);
  stop_loop();
  EXPECT_TRUE(rx_.requests().empty());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(AutoSyncTest, PushesAndHonoursTheBackoffWindow) {
  add_punches(3, 1);
  configure(rx_.url());
  set("cloud_connector_state", "backoff");
  const double until = cloud::epoch_now() + 1.0;
  set("cloud_next_attempt_at", fmt::format("{:.6f}", until));
  std::atomic<double> first_push{0};
  start_loop(std::chrono::milliseconds(100), [&](int) {
    if (first_push == 0 && cursor(1) == 3) first_push = cloud::epoch_now();
  });
  wait_until([&] { return first_push > 0; });
  stop_loop();
  ASSERT_GT(first_push.load(), 0);
  EXPECT_GE(first_push.load(), until);
  EXPECT_EQ(get("cloud_connector_state"), "active");
  EXPECT_EQ(rx_.requests().front().path, "/health");
}

TEST_F(AutoSyncTest, EachNewErrorTextIsLoggedOnce) {
  configure(rx_.url());
  set("cloud_connector_state", "paused_auth");
  // Error texts by pass: A, A, B, A, then a good cycle, then A again.
  start_loop(std::chrono::milliseconds(50), [&](int n) {
    if (n == 2) set("cloud_server_url", "http://10.9.9.9");
    if (n == 3) set("cloud_server_url", rx_.url());
    if (n == 4) set("cloud_connector_state", "active");
    if (n == 5) set("cloud_connector_state", "paused_auth");
  });
  wait_passes(6);
  stop_loop();
  EXPECT_EQ(warnings(), (std::vector<std::string>{"cloud sync: connector paused: paused_auth",
                                                  "cloud sync: SSRF guard: URL resolved to disallowed address",
                                                  "cloud sync: connector paused: paused_auth"}));
}

TEST_F(AutoSyncTest, StopEndsAWaitAtOnce) {
  start_loop(std::chrono::hours(1));
  const auto t0 = std::chrono::steady_clock::now();
  stop_loop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// The server's stop while a cycle waits on a receiver that has gone quiet after its headers:
// the thread ends within about a second, nothing is recorded for the unanswered push, and a
// start after the stop ends at its first check.
TEST_F(AutoSyncTest, TheServersStopJoinsTheThreadPromptlyEvenMidCycle) {
  EXPECT_TRUE(cloud::join_cloud_auto_sync(std::chrono::milliseconds(0)));  // none started yet
  add_punches(3, 1);
  configure(rx_.url());
  rx_.queue(nlohmann::json::array({{{"status", 200}, {"auto", true}},
                                   {{"status", 200}, {"body", "{}"}, {"stall", 60}}}));
  cloud::AutoSyncOptions o;
  o.interval = std::chrono::milliseconds(20);
  cloud::start_cloud_auto_sync(db_, o);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rx_.requests().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(paths(), (std::vector<std::string>{"GET /health", "PUT /v1/sites/1/users"}));

  const auto t0 = std::chrono::steady_clock::now();
  cloud::stop_cloud_auto_sync();
  EXPECT_TRUE(cloud::join_cloud_auto_sync(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(get("cloud_connector_state"), "active");
  EXPECT_EQ(get("cloud_connector_error"), "");
  EXPECT_EQ(get("cloud_backoff_s"), "0");
  EXPECT_EQ(cursor(1), 0);
  EXPECT_TRUE(warnings().empty());

  cloud::start_cloud_auto_sync(db_, o);
  EXPECT_TRUE(cloud::join_cloud_auto_sync(std::chrono::seconds(5)));
  EXPECT_EQ(rx_.requests().size(), 2u);
}
