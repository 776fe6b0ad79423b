// The bare server the benchmarks start as a process of its own beside the program: the HTTP
// server with nothing but a health route, on 127.0.0.1 and the port in PORT, until SIGTERM.
// It links the HTTP layer alone, so that its start-up is what a server needs at the least.
#include "web/http.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <string>

int main() {
  using namespace talvo;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const char* port = std::getenv("PORT");
  web::App app;
  app.router().get(
      "/api/health",
      [](web::Request&) { return web::Response::text(R"({"ok":true,"version":"1.1.0"})", 200, "application/json"); },
      web::Blocking::never);
  web::ServerOptions opt;
  opt.host = "127.0.0.1";
  opt.port = static_cast<std::uint16_t>(port ? std::atoi(port) : 0);
  opt.access_log = [](const std::string&) {};
  web::Server server(app, opt);
  server.start();
  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  return 0;
}
