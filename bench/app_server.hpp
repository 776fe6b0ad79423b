// The shipped application run in-process for the benchmarks: a fresh data root in the
// temporary folder with the configuration loaded on it (application log included), the
// start-up sequence less everything that reaches outside the process (update manifest,
// terminals, printing, cloud, peers), and the HTTP server with the shipped options on
// 127.0.0.1 and a free port.
#pragma once

#include "app/api/config.hpp"
#include "app/runtime/paths.hpp"
#include "app/api/application.hpp"
#include "app/api/startup.hpp"
#include "app/storage/db.hpp"
#include "platform/process.hpp"
#include "web/http.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace talvo::bench {

namespace fs = std::filesystem;

// A data root named after the benchmark and the process, removed again at the end.
class BenchRoot {
 public:
  explicit BenchRoot(const std::string& label)
      : path_(fs::temp_directory_path() / ("talvo-bench-" + label + "-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
    app::runtime::Environment env;
    env.programdata = path_.string();
    app::api::config::load(env);
  }
  ~BenchRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;

  const fs::path& path() const { return path_; }
  std::string db() const { return app::runtime::DB.string(); }

 private:
  fs::path path_;
};

// Sends the process's standard output, where the server writes its request lines, to a
// server log file as the shipped program does; the benchmark's own lines go to console().
class ServerLog {
 public:
  explicit ServerLog(const fs::path& file) {
    std::fflush(stdout);
    const int keep = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    console_ = keep >= 0 ? ::fdopen(keep, "w") : nullptr;
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (!console_ || fd < 0 || ::dup2(fd, 1) < 0) throw std::runtime_error("cannot send standard output to " + file.string());
    ::close(fd);
  }
  ~ServerLog() {
    std::fflush(stdout);
    ::dup2(::fileno(console_), 1);
    std::fclose(console_);
  }
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  std::FILE* console() const { return console_; }

 private:
  std::FILE* console_ = nullptr;
};

struct AppServerOptions {
  std::optional<std::string> secret;  // the server secret to load; none: made and stored as shipped
  bool access_log = true;    // false: the request lines are discarded
};

// The application built as the shipped program builds it (without a web-interface folder),
// started on 127.0.0.1 and a free port with the shipped server options; stopped at the end.
class AppServer {
 public:
  explicit AppServer(const BenchRoot& root, const AppServerOptions& o) {
    namespace api = app::api;
    platform::tune_heap_for_serving();  // as the server program does first
    api::StartupSteps steps = api::default_startup_steps();
    if (o.secret) steps.load_secret = [secret = *o.secret] { return secret; };
    steps.restrict_db = [](const fs::path&) {};
    steps.min_version = [] {};
    steps.list_devices = [](app::storage::Connection&) { return std::vector<std::string>{}; };
    steps.start_sync = [](const std::string&, int) {};
    steps.auto_print_loop = [](std::string, std::shared_ptr<platform::StopEvent>) {};
    steps.start_cloud = [](const std::string&) {};
    steps.start_claims = [] {};
    api::set_startup_steps(steps);

    app_ = api::make_app(root.path() / "no-web");
    web::ServerOptions opt;
    opt.host = "127.0.0.1";
    opt.port = 0;
    if (!o.access_log) opt.access_log = [](const std::string&) {};
    server_ = std::make_unique<web::Server>(*app_, opt);
    api::set_server_loop(server_.get());
    server_->start();
  }
  ~AppServer() {
    server_->stop();
    app::api::set_server_loop(nullptr);
  }
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  std::uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
};

}  // namespace talvo::bench
