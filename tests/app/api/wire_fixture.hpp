// The shipped application on a loopback server over a fresh data root: the real chain,
// gates and routes, with the start-up steps cut down to the database and the secret.
#pragma once

#include "app/api/access.hpp"
#include "app/api/main.hpp"
#include "app/storage/schema.hpp"
#include "shell_fixture.hpp"
#include "support/http_client.hpp"
#include "support/raw_peer.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace talvo::test {

class WireTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    namespace api = app::api;
    api::StartupSteps s;
    s.seed = [](app::storage::Connection& c) { app::storage::seed(c); };
    s.optimize = [](app::storage::Connection&) {};
    s.load_secret = [] { return api::load_or_create(); };
    s.restrict_db = [](const fs::path&) {};
    s.min_version = [] {};
    s.prune_backups = [](app::storage::Connection&) {};
    s.list_devices = [](app::storage::Connection&) { return std::vector<std::string>{}; };
    s.start_sync = [](const std::string&, int) {};
    s.sync_interval = [] { return 60; };
    s.auto_print_loop = [](std::string, std::shared_ptr<platform::StopEvent>) {};
    s.start_cloud = [](const std::string&) {};
    s.start_claims = [] {};
    api::set_startup_steps(s);
  }
  void TearDown() override {
    server_.reset();
    app_.reset();
    ShellTest::TearDown();
  }
  // Builds the application, lets `extend` add to it, and starts it on a loopback port.
  void start(web::ServerOptions options = {}, const std::function<void(web::App&)>& extend = {}) {
    app_ = app::api::make_app(dir_ / "no-web");
    if (extend) extend(*app_);
    server_.emplace(*app_, std::move(options));
  }
  std::uint16_t port() const { return server_->port(); }
  const std::string& secret() const { return app::api::app_state().admin_token; }

  std::unique_ptr<web::App> app_;
  std::optional<TestServer> server_;
};

}  // namespace talvo::test
