// The shipped application on a loopback server over a fresh data root: the real chain,
// gates and routes, with the start-up steps cut down to the database and the secret.
#pragma once

#include "app/api/access.hpp"
#include "app/api/app_state.hpp"
#include "app/api/application.hpp"
#include "app/api/startup.hpp"
#include "app/runtime/paths.hpp"
#include "app/storage/db.hpp"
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
    app::api::set_startup_steps(test_steps());
  }
  // The start-up steps these tests run: the database and the secret, nothing in the background.
  static app::api::StartupSteps test_steps() {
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
    return s;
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
  std::string db() const { return app::runtime::DB.string(); }

  // Stores an active administrator `root` straight into the database and signs the
  // requests of call() in as it.
  void sign_in_root() {
    auto c = app::storage::connect(db());
    c.execute(
        "INSERT INTO operator (username, password_hash, role, active) VALUES ('root', "
        "'0123456789abcdef0123456789abcdef$7693ef5a8f938623ca2d42976f5b0fa9bd7499414a4f594db925c3217d5e2c99', "
        "'admin', 1)");
    c.commit();
    admin_ = {{"x-admin-token", app::api::make_session("root", secret())}};
  }
  // A request with the session of sign_in_root() and, with a body, a JSON content type.
  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    HeaderList h = admin_;
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    return HttpClient(port()).request(method, path, h, body);
  }

  std::unique_ptr<web::App> app_;
  std::optional<TestServer> server_;
  HeaderList admin_;
};

}  // namespace talvo::test
