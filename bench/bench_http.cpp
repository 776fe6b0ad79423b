// Requests per second of /api/health on our server against a bare Beast server that answers
// the same bytes, both loaded with wrk on 127.0.0.1. Prints both rates and their ratio.
// BENCH_SECONDS sets the length of each run (default 5), BENCH_CONNECTIONS the wrk connections.
#include "web/http.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

const std::string kHealth = R"({"ok":true,"version":"1.1.0"})";

// The bare server: one I/O thread, keep-alive, one fixed answer.
class HelloSession : public std::enable_shared_from_this<HelloSession> {
 public:
  explicit HelloSession(tcp::socket s) : stream_(std::move(s)) {}
  void read() {
    req_ = {};
    http::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->res_ = {http::status::ok, self->req_.version()};
      self->res_.set(http::field::content_type, "application/json");
      self->res_.body() = kHealth;
      self->res_.keep_alive(self->req_.keep_alive());
      self->res_.prepare_payload();
      http::async_write(self->stream_, self->res_, [self](beast::error_code ec, std::size_t) {
        if (!ec && self->res_.keep_alive()) self->read();
      });
    });
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

class HelloServer {
 public:
  HelloServer() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~HelloServer() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<HelloSession>(std::move(s))->read();
      accept();
    });
  }
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

std::optional<double> run_wrk(std::uint16_t port, int seconds, int connections) {
  std::string cmd = "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                    "s http://127.0.0.1:" + std::to_string(port) + "/api/health 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  std::array<char, 512> line;
  while (std::fgets(line.data(), line.size(), p)) out += line.data();
  ::pclose(p);
  auto at = out.find("Requests/sec:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "%s", out.c_str());
    return std::nullopt;
  }
  return std::strtod(out.c_str() + at + 13, nullptr);
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

}  // namespace

int main() {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "bench_http: wrk is not installed (scripts/install-deps installs it)\n");
    return 1;
  }
  int seconds = env_int("BENCH_SECONDS", 5);
  int connections = env_int("BENCH_CONNECTIONS", 32);

  talvo::web::App app;
  app.router().get("/api/health", [](talvo::web::Request&) {
    return talvo::web::Response::json(talvo::web::ordered_json{{"ok", true}, {"version", "1.1.0"}});
  });
  talvo::web::ServerOptions opt;
  opt.host = "127.0.0.1";
  opt.port = 0;
  opt.access_log = [](const std::string&) {};  // measure the server, not the terminal
  talvo::web::Server ours(app, opt);
  ours.start();
  HelloServer bare;

  auto a = run_wrk(ours.port(), seconds, connections);
  auto b = run_wrk(bare.port(), seconds, connections);
  ours.stop();
  if (!a || !b) {
    std::fprintf(stderr, "bench_http: wrk gave no result\n");
    return 1;
  }
  std::printf("talvicor /api/health: %.0f requests/s\n", *a);
  std::printf("bare beast /api/health: %.0f requests/s\n", *b);
  std::printf("ratio talvicor/bare: %.2f\n", *a / *b);
  return 0;
}
