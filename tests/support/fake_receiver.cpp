/*
 * Drives a Python script that plays an HTTP or HTTPS receiver, and makes the certificates for the
 * latter. The constructor starts the script with a pipe on its input and one on its output, then
 * reads the port it reports. After that each command is one line of JSON answered by one line of
 * JSON, so queue, reply, requests and reset all pass through command and read_line. Closing the
 * input pipe is the signal to stop.
 */
#include "support/fake_receiver.hpp"

#include "support/loopback.hpp"
#include "support/pdf_tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <strings.h>

extern char** environ;

namespace talvo::test {

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset. Without it, three steps up from this source file, past
// support and tests, lead to the root of the source tree.
fs::path script_path() {
  const char* src = std::getenv("TALVO_TEST_SOURCE_DIR");
  fs::path base = src && *src ? fs::path(src) : fs::path(__FILE__).parent_path().parent_path().parent_path();
  return base / "tests" / "support" / "fake_receiver.py";
}

// Each character adds six bits, and a byte is taken out as soon as eight are there. "TWE=" gives
// "Ma": three characters make 18 bits, two bytes use 16, and the last two are dropped. Characters
// outside the alphabet, the padding included, are skipped.
std::string from_base64(const std::string& text) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : text) {
    const auto pos = chars.find(c);
    if (pos == std::string::npos) continue;
    buf = (buf << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

// Names are compared without regard to case, and when a header was sent more than once the first
// one is returned.
std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

FakeReceiver::FakeReceiver(std::string host, fs::path cert, fs::path key, bool keep_alive)
    : host_(host.empty() ? loopback_block().host(10) : std::move(host)), tls_(!cert.empty()) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec matters for the parent's ends: if the script inherited the write end of its own
  // input, it would not see that input close. The two copies made by dup2 below do not carry the
  // flag and stay open.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("fake receiver: no pipes");
  std::vector<std::string> args = {"python3", script_path().string(), "--host", host_};
  if (tls_) {
    args.insert(args.end(), {"--cert", cert.string(), "--key", key.string()});
  }
  if (keep_alive) args.emplace_back("--keep-alive");
  // These point into the strings of args, so args must be complete before this loop.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  if (rc != 0) throw std::runtime_error("fake receiver: python3 cannot start");
  pid_ = pid;
  // The script's first line is an object with its port. Reading it here means that url() is right
  // as soon as the constructor returns.
  const auto hello = nlohmann::json::parse(read_line());
  port_ = hello.at("port").get<std::uint16_t>();
}

FakeReceiver::~FakeReceiver() {
  if (to_child_ >= 0) ::close(to_child_);  // the script ends when its input closes
  if (pid_ > 0) {
    int status = 0;
    // Up to 100 tries 20 ms apart give the script about two seconds to end before it is killed.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Marks the child as reaped, so that the kill below is not sent to an id that may belong
        // to another process by then.
        pid_ = -1;
        break;
      }
      ::usleep(20000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (from_child_ >= 0) ::close(from_child_);
}

std::string FakeReceiver::url() const {
  return std::string(tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
}

// Returns one line without its newline. Bytes that arrive after it stay in pending_ for the next
// call, and the 20 seconds cover the whole line, not each read.
std::string FakeReceiver::read_line() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("fake receiver: no answer");
    pollfd p{from_child_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left is worked out
    // again and decides whether to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const auto n = ::read(from_child_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("fake receiver: the script ended");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// The compact dump escapes line breaks inside strings, so a command is always a single line. Each
// call waits for its answer before returning; overlapping calls could take each other's answers,
// as no lock is held here.
nlohmann::json FakeReceiver::command(const nlohmann::json& cmd) {
  const std::string line = cmd.dump() + "\n";
  std::size_t off = 0;
  // A pipe may take only part of a long command, so the rest is written in further rounds.
  while (off < line.size()) {
    const auto n = ::write(to_child_, line.data() + off, line.size() - off);
    if (n <= 0) throw std::runtime_error("fake receiver: cannot write a command");
    off += static_cast<std::size_t>(n);
  }
  return nlohmann::json::parse(read_line());
}

void FakeReceiver::queue(const nlohmann::json& items) { command({{"cmd", "queue"}, {"items", items}}); }

// A string goes out under "body" and any other value under "json", which lets a test send text
// that is not JSON. The headers become a list of name and value pairs.
void FakeReceiver::reply(int status, const nlohmann::json& body, std::vector<std::pair<std::string, std::string>> headers) {
  nlohmann::json item = {{"status", status}, {"headers", headers}};
  if (body.is_string())
    item["body"] = body;
  else
    item["json"] = body;
  queue(nlohmann::json::array({item}));
}

std::vector<ReceivedRequest> FakeReceiver::requests() {
  std::vector<ReceivedRequest> out;
  const nlohmann::json all = command({{"cmd", "requests"}});
  for (const auto& r : all["requests"]) {
    ReceivedRequest q;
    q.method = r["method"];
    q.path = r["path"];
    // Kept as a list of pairs, so repeated headers and their order are preserved.
    for (const auto& h : r["headers"]) q.headers.emplace_back(h[0], h[1]);
    // Bodies travel as base64 because a JSON string cannot carry arbitrary bytes.
    q.body = from_base64(r["body"]);
    q.peer_port = r.value("peer", 0);
    out.push_back(std::move(q));
  }
  return out;
}

void FakeReceiver::reset() { command({{"cmd", "reset"}}); }

// Makes a certificate authority first and then a server certificate signed by it, since the second
// command reads the files of the first. The folder must already exist. The authority's key stays
// there as ca.key but is not part of the result.
TestCertificates make_test_certificates(const fs::path& dir, const std::vector<std::string>& ip_names,
                                        const std::vector<std::string>& dns_names) {
  TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string ca_key = (dir / "ca.key").string();
  std::string san = "subjectAltName=";
  bool first = true;
  for (const auto& ip : ip_names) {
    san += (first ? "IP:" : ",IP:") + ip;
    first = false;
  }
  for (const auto& dns : dns_names) {
    san += (first ? "DNS:" : ",DNS:") + dns;
    first = false;
  }
  auto run = [](const std::vector<std::string>& argv) {
    ToolResult r = run_tool(argv, 60);
    if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
  };
  // The -nodes option leaves the keys unencrypted, so openssl does not stop to ask for a
  // passphrase.
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
       "-out", c.ca.string(), "-days", "2", "-subj", "/CN=Talvicor Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", c.key.string(),
       "-out", c.cert.string(), "-days", "2", "-subj", "/CN=receiver", "-CA", c.ca.string(), "-CAkey", ca_key,
       "-addext", san, "-addext", "basicConstraints=CA:FALSE"});
  return c;
}

}  // namespace talvo::test
