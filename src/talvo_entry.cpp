// Process entry: port, stale listener, server log, web-interface routes, browser, HTTP server.
#include "app/api/config.hpp"
#include "app/runtime/paths.hpp"
#include "app/runtime/logs.hpp"
#include "base/text.hpp"
#include "app/api/attempts.hpp"
#include "app/api/audit.hpp"
#include "app/api/application.hpp"
#include "app/api/startup.hpp"
#include "app/api/web_files.hpp"
#include "app/service/employees/enrolment.hpp"
#include "app/service/cloud/connector.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "web/address_caps.hpp"
#include "web/http.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvo {

namespace fs = std::filesystem;
namespace api = app::api;
namespace config = app::api::config;
namespace runtime = app::runtime;

namespace {

// How long the stop waits for the cloud auto-sync thread to end.
constexpr std::chrono::seconds CLOUD_STOP_GRACE{5};
// How often the waiting main thread looks whether requests came.
constexpr long IDLE_LOOK_SECONDS = 20;

// How long an earlier instance has to stop by itself before it is killed.
constexpr std::chrono::seconds STALE_GRACE{5};

// Lines about the earlier instance, written to the standard error now and to the server log
// once it has taken the standard error over.
std::vector<std::string> pending_log_lines;

void note(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  pending_log_lines.push_back(line);
}

// Stops a process of this same program that still listens on the port: it is asked to stop
// and given a few seconds to end its work, then killed. Anything else holding the port is
// left alone: the listen then fails with a clear message. True when an instance was asked
// to stop.
bool _kill_stale_on_port(long port) {
  try {
    const auto pid = platform::find_listener_pid(port);
    if (!pid || *pid == ::getpid()) return false;
    const auto exe = platform::process_executable(*pid);
    std::error_code ec;
    const bool ours = exe && fs::equivalent(*exe, platform::self_executable(), ec) && !ec;
    if (!ours) {
      runtime::log("api")->warn("port {} is held by process {} ({}), which is not this program; leaving it alone",
                                  port, *pid, exe ? exe->string() : std::string("unknown program"));
      return false;
    }
    note("another instance of this server (process " + std::to_string(*pid) + ") listens on port " +
         std::to_string(port) + "; asking it to stop (process " + std::to_string(::getpid()) + " takes over)");
    switch (platform::stop_and_wait(*pid, STALE_GRACE, std::chrono::seconds(1))) {
      case platform::StopOutcome::gone:
      case platform::StopOutcome::ended_by_itself:
        note("the earlier instance (process " + std::to_string(*pid) + ") has stopped");
        break;
      case platform::StopOutcome::killed:
        note("the earlier instance (process " + std::to_string(*pid) + ") did not stop within " +
             std::to_string(STALE_GRACE.count()) + " s and was killed");
        break;
      case platform::StopOutcome::still_there:
        note("the earlier instance (process " + std::to_string(*pid) + ") could not be stopped");
        break;
    }
    return true;
  } catch (...) {
    // The check is best effort: start-up goes on.
  }
  return false;
}

fs::path _data_dir() { return runtime::BASE_DIR; }

fs::path _exe_dir() {
  const fs::path exe = platform::self_executable();
  return exe.empty() ? fs::current_path() : exe.parent_path();
}

struct Candidate {
  std::string label;
  std::optional<fs::path> location;
};

// The web-interface build: web/dist or dist with an index.html, in the program's
// base directory, the executable's directory or the working directory, in that order.
std::optional<fs::path> _find_dist_dir() {
  std::vector<Candidate> candidates;
  candidates.push_back({"file_dir", api::base_dir()});
  candidates.push_back({"exe_dir", _exe_dir()});
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  candidates.push_back({"cwd", ec ? std::nullopt : std::optional<fs::path>(cwd)});

  std::vector<std::string> notes;
  for (const auto& c : candidates) {
    if (!c.location || c.location->empty()) {
      notes.push_back("  " + c.label + ": None");
      continue;
    }
    const fs::path& l = *c.location;
    if (fs::exists(l / "web" / "dist" / "index.html", ec)) return l / "web" / "dist";
    if (fs::exists(l / "dist" / "index.html", ec)) return l / "dist";
    notes.push_back("  " + c.label + ": " + l.string() + " — no web/dist or dist/index.html");
  }
  std::string report = "web/dist not found in any candidate:";
  for (const auto& n : notes) report += "\n" + n;
  std::fprintf(stderr, "%s\n", report.c_str());
  return std::nullopt;
}

// Static files below `folder`, for the /assets mount.
web::Response serve_static(const fs::path& folder, const std::string& rel) {
  std::error_code ec;
  if (rel.find('\0') == std::string::npos) {
    const fs::path root = fs::weakly_canonical(folder, ec);
    const fs::path target = fs::weakly_canonical(folder / fs::path(rel), ec);
    if (!ec && fs::is_regular_file(target, ec) && api::path_within(target, root)) {
      return web::Response::send_file(target);
    }
  }
  return web::Response::text("Not Found", 404);
}

void setup_spa(web::App& app) {
  const auto dist = _find_dist_dir();
  if (!dist) return;
  std::error_code ec;
  auto& r = app.router();
  if (fs::exists(*dist / "assets", ec)) {
    const fs::path assets = *dist / "assets";
    r.get("/assets/{path:path}", [assets](web::Request& req) { return serve_static(assets, req.param("path")); },
          web::Blocking::never);
  }
  const fs::path d = *dist;
  r.get("/{full_path:path}", [d](web::Request& req) {
    return api::serve_spa_fixed(d, req.param("full_path"), "no-cache, must-revalidate");
  }, web::Blocking::never);
}

void _open_browser(long port) {
  try {
    const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      try {
        auto res = web::http_get(health, {}, std::chrono::seconds(2));
        if (res.status >= 200 && res.status < 300) break;
      } catch (const std::exception&) {
      }
    }
    platform::open_in_browser("http://localhost:" + std::to_string(port));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "browser opener: %s\n", e.what());
  }
}

// Gives every standard stream the process lacks the null device.
void bind_missing_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (n >= 0 && n != fd) {
      ::dup2(n, fd);
      ::close(n);
    }
  }
}

// Makes the server log (appended, never truncated) the standard output and error.
// The standard error the program was started with, kept when the server log takes it over.
int console_fd = -1;

void redirect_to_server_log(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  std::fflush(stdout);
  std::fflush(stderr);
  // The console keeps a way out for a failure to start, which the person starting the
  // program must see, not only the log.
  console_fd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) throw std::system_error(errno, std::generic_category(), "dup2");
  ::close(fd);
}

// A start-up failure: into the server log and on the standard error the program was started with.
void startup_failure(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (console_fd >= 0) {
    const std::string line = text + "\n";
    [[maybe_unused]] auto n = ::write(console_fd, line.data(), line.size());
  }
}

int run() {
  // 1. The port.
  const char* port_env = std::getenv("PORT");
  const std::string port_text = port_env ? port_env : "8060";
  const auto port = base::parse_whole_number(port_text);
  if (!port) {
    std::fprintf(stderr, "PORT is not a whole number: '%s'\n", port_text.c_str());
    return 1;
  }

  // 2. A stale instance of this program on the port goes (port 0 asks for any free port:
  // nobody can hold it).
  const bool stopped_earlier = *port != 0 && _kill_stale_on_port(*port);

  // 3-4. The server log in the data root takes stdout and stderr.
  const fs::path root = _data_dir();
  fs::create_directories(root);
  // What an older version left readable by others becomes the owner's alone.
  platform::restrict_tree_to_owner(root);
  redirect_to_server_log(root / "morvanta-talvo.log");
  for (const auto& line : pending_log_lines) std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);

  // One server per data root, for the life of the process. An instance just stopped on this
  // port is given the time its stop allows to let go; any other holder refuses this start.
  const auto lock = platform::lock_for_life(root / "server.lock",
                                            stopped_earlier ? std::chrono::milliseconds(STALE_GRACE + std::chrono::seconds(1))
                                                            : std::chrono::milliseconds(0));
  if (!lock.taken) {
    startup_failure("data root " + root.string() + " is in use by another instance of this server (process " +
                    (lock.holder.empty() ? std::string("unknown") : lock.holder) + "); not starting");
    return 1;
  }

  // 5. The web-interface build.
  web::App& app = api::app();
  setup_spa(app);

  // 7. The HTTP server on every IPv4 interface.
  if (*port < 0 || *port > 65535) {
    startup_failure("cannot listen on port " + std::to_string(*port) + ": not a port number");
    return 1;
  }
  web::ServerOptions opts;
  opts.host = "0.0.0.0";
  opts.port = static_cast<std::uint16_t>(*port);
  // A reverse proxy in front of the server brings every user's connections from one address,
  // as local clients do: room for them all, besides the others.
  web::AddressCaps caps;
  caps.generous = api::trusted_proxies();
  web::set_address_caps(std::move(caps));
  opts.max_connections = 4096;
  web::Server server(app, opts);
  api::set_server_loop(&server);
  try {
    server.start();
  } catch (const std::exception& e) {
    startup_failure("server start-up failed on port " + std::to_string(*port) + ": " + e.what());
    std::fflush(stdout);
    return 1;
  }

  // Where it listens, said once the port is bound: with PORT=0 this is the only place the
  // chosen port can be read.
  const std::string ready = "listening on " + opts.host + ":" + std::to_string(server.port()) + " \u2014 data in " +
                            root.string() + ", terminal sync " + (api::terminal_sync_off() ? "off" : "on");
  std::fprintf(stderr, "%s\n", ready.c_str());
  std::fflush(stderr);
  if (console_fd >= 0) {
    const std::string line = ready + "\n";
    [[maybe_unused]] auto n = ::write(console_fd, line.data(), line.size());
  }

  // 6. The browser, once the server answers.
  const char* no_browser = std::getenv("NO_BROWSER");
  if (!(no_browser && std::string(no_browser) == "1")) {
    std::thread([p = server.port()] { _open_browser(p); }).detach();
  }

  // The server runs on its own threads; this one waits for a termination request.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // While it waits it hands freed memory back once the server has had no request for a
  // whole look: the heaps keep what requests free while they come, not after.
  siginfo_t info{};
  const timespec look{IDLE_LOOK_SECONDS, 0};
  std::uint64_t seen = api::requests_seen();
  bool given_back = false;
  while (sigtimedwait(&set, &info, &look) < 0) {
    if (errno != EAGAIN) continue;
    const std::uint64_t now = api::requests_seen();
    if (now != seen) given_back = false;
    else if (!given_back) {
      platform::give_back_free_memory();
      given_back = true;
    }
    seen = now;
  }
  const std::string why = std::string(info.si_signo == SIGINT ? "SIGINT" : "SIGTERM") +
                          (info.si_pid > 0 ? " from process " + std::to_string(info.si_pid) : std::string());
  const std::string stopping = "server (process " + std::to_string(::getpid()) + ") stopping: " + why;
  std::fprintf(stderr, "%s\n", stopping.c_str());
  std::fflush(stderr);
  if (console_fd >= 0) {
    const std::string line = stopping + "\n";
    [[maybe_unused]] auto n = ::write(console_fd, line.data(), line.size());
  }
  server.stop();
  api::stop_auto_print();
  // The cloud pushes end at once when idle; a request in flight is given up within a second or so.
  app::service::cloud::stop_cloud_auto_sync();
  if (!app::service::cloud::join_cloud_auto_sync(CLOUD_STOP_GRACE))
    std::fprintf(stderr, "the cloud auto-sync thread did not end within %lld s; leaving it\n",
                 static_cast<long long>(CLOUD_STOP_GRACE.count()));
  // Fingerprint enrolments still running end by their own deadline; their outcome is recorded.
  app::service::employees::join_enrolments();
  std::fflush(stdout);
  std::fprintf(stderr, "server (process %d) stopped: %s\n", static_cast<int>(::getpid()), why.c_str());
  std::fflush(stderr);
  return 0;
}

}  // namespace

}  // namespace talvo

int main() {
  // Everything the server writes (database, logs, reports, archives, firmware) is its own.
  ::umask(077);
  // Every connection is a descriptor: take what the system allows beyond the usual soft 1024.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  talvo::bind_missing_streams();
  talvo::platform::tune_heap_for_serving();
  // Termination signals are taken by the main thread once the server runs (see run()),
  // so every thread started from here on inherits the block.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int rc = 1;
  try {
    talvo::app::api::load();
    rc = talvo::run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  // The sync, audit and other service threads end with the process: they must not run on
  // while static objects they use (the time-zone database among them) are destroyed.
  std::fflush(nullptr);
  std::quick_exit(rc);  // no at_quick_exit handlers: static objects stay as they are
}
