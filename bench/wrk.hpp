// Loading a server on 127.0.0.1 with wrk and reading its summary, for the benchmarks that
// measure the server from outside, and the BENCH_* settings they share.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace talvo::bench {

// The whole number in the environment variable `name`, or `fallback` when it is unset or empty.
inline int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// True when wrk can be run; otherwise says so on standard error in the name of `bench`.
inline bool have_wrk(const char* bench) {
  if (std::system("command -v wrk >/dev/null 2>&1") == 0) return true;
  std::fprintf(stderr, "%s: wrk is not installed (scripts/install-deps installs it)\n", bench);
  return false;
}

struct WrkLoad {
  std::uint16_t port = 0;
  std::string target;                // path and query
  int seconds = 5;
  int connections = 8;
  int threads = 2;
  std::vector<std::string> headers;  // "Name: value"
  // Count every request sent, including those still unanswered when the run ends, which
  // wrk's own count leaves out (costs a script call per request on wrk's side).
  bool count_sent = false;
};

struct WrkResult {
  double rps = 0;
  long long requests = 0;  // answered within the run
  long long sent = 0;      // sent, with count_sent only
  long long non_2xx = 0;   // answers outside 2xx and 3xx
  long long socket_errors = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::string output;      // wrk's summary as printed
};

// A latency such as "812.00us", "12.34ms", "1.02s" or "1.50m" in milliseconds.
inline double to_ms(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  const std::string unit = end ? std::string(end) : "";
  if (unit.rfind("us", 0) == 0) return v / 1000.0;
  if (unit.rfind("ms", 0) == 0) return v;
  if (unit.rfind("s", 0) == 0) return v * 1000.0;
  if (unit.rfind("m", 0) == 0) return v * 60000.0;
  return v;
}

// A wrk script that counts the requests each thread sends and prints their sum at the end as
// "Requests sent: N". Written to a temporary file, removed again with the object.
class SentCounterScript {
 public:
  SentCounterScript() {
    char name[] = "/tmp/talvo-bench-wrk-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return;
    static const char text[] =
        "local threads = {}\n"
        "function setup(thread) table.insert(threads, thread) end\n"
        "function init(args) sent = 0 end\n"
        "function request() sent = sent + 1; return wrk.format() end\n"
        "function done(summary, latency, requests)\n"
        "  local n = 0\n"
        "  for _, t in ipairs(threads) do n = n + t:get(\"sent\") end\n"
        "  io.write(\"Requests sent: \" .. n .. \"\\n\")\n"
        "end\n";
    const bool ok = ::write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
    ::close(fd);
    path_ = name;
    if (!ok) path_.clear();
  }
  ~SentCounterScript() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  SentCounterScript(const SentCounterScript&) = delete;
  SentCounterScript& operator=(const SentCounterScript&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs wrk with the latency distribution; nothing when wrk gave no summary (its output then
// goes to standard error).
inline std::optional<WrkResult> run_wrk(const WrkLoad& load) {
  std::optional<SentCounterScript> script;
  std::string cmd = "wrk -t" + std::to_string(load.threads) + " -c" + std::to_string(load.connections) + " -d" +
                    std::to_string(load.seconds) + "s --latency";
  if (load.count_sent) {
    script.emplace();
    if (script->path().empty()) return std::nullopt;
    cmd += " -s " + script->path();
  }
  for (const auto& h : load.headers) cmd += " -H '" + h + "'";
  cmd += " 'http://127.0.0.1:" + std::to_string(load.port) + load.target + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  WrkResult r;
  std::string& out = r.output;
  std::array<char, 512> line;
  while (std::fgets(line.data(), line.size(), p)) out += line.data();
  ::pclose(p);

  // The first word after `key` (spaces skipped), from position `from`.
  auto word_after = [&](const std::string& key, std::size_t from = 0) -> std::optional<std::string> {
    auto at = out.find(key, from);
    if (at == std::string::npos) return std::nullopt;
    at += key.size();
    while (at < out.size() && out[at] == ' ') ++at;
    return out.substr(at, out.find_first_of(" ,\n", at) - at);
  };
  const auto dist = out.find("Latency Distribution");
  const auto rps = word_after("Requests/sec:");
  const auto in = out.find(" requests in ");
  if (dist == std::string::npos || !rps || in == std::string::npos) {
    std::fprintf(stderr, "%s", out.c_str());
    return std::nullopt;
  }
  r.rps = std::strtod(rps->c_str(), nullptr);
  const auto line_start = out.rfind('\n', in);
  r.requests = std::atoll(out.c_str() + (line_start == std::string::npos ? 0 : line_start + 1));
  if (auto n = word_after("Non-2xx or 3xx responses:")) r.non_2xx = std::atoll(n->c_str());
  if (load.count_sent) {
    const auto n = word_after("Requests sent:");
    if (!n) {
      std::fprintf(stderr, "%s", out.c_str());
      return std::nullopt;
    }
    r.sent = std::atoll(n->c_str());
  }
  if (out.find("Socket errors:") != std::string::npos) {
    for (const char* kind : {"connect", "read", "write", "timeout"})
      if (auto n = word_after(std::string(kind) + " ", out.find("Socket errors:"))) r.socket_errors += std::atoll(n->c_str());
  }
  if (auto v = word_after(" 50%", dist)) r.p50_ms = to_ms(*v);
  if (auto v = word_after(" 99%", dist)) r.p99_ms = to_ms(*v);
  return r;
}

}  // namespace talvo::bench
