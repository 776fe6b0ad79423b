// The timing harness of the benchmarks that compare one of our paths with a baseline in the
// same run: best wall times with the two sides alternating, so load from elsewhere hits both
// alike, and the peak memory of each side measured in a child of its own.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace talvo::bench {

struct BestTimes {
  double ours_ms = 0;
  double baseline_ms = 0;
  double ratio() const { return ours_ms / baseline_ms; }
};

// Milliseconds that one call of f takes.
template <class F>
double time_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Runs each side once to warm up, then `rounds` times in turn; the best time of each side.
template <class Ours, class Baseline>
BestTimes best_alternating(int rounds, Ours&& ours, Baseline&& baseline) {
  ours();
  baseline();
  BestTimes t{1e300, 1e300};
  for (int i = 0; i < rounds; ++i) {
    t.ours_ms = std::min(t.ours_ms, time_ms(ours));
    t.baseline_ms = std::min(t.baseline_ms, time_ms(baseline));
  }
  return t;
}

// The median of values measured over several rounds, with the smallest and largest.
struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

inline Spread spread_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
inline long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// Sets the peak RSS of a process back to its current RSS.
inline void reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

// The resident size of this process (the server, where it runs in the benchmark's own
// process) in MiB, printed beside a figure.
inline double rss_mib() { return static_cast<double>(status_kib(::getpid(), "VmRSS")) / 1024.0; }

// Peak resident memory (KiB) of a forked child that runs f once; -1 when there is no child.
template <class F>
long child_peak_kib(F&& f) {
  const pid_t pid = fork();
  if (pid == 0) {
    f();
    _exit(0);
  }
  int status = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &status, 0, &ru) < 0) return -1;
  return ru.ru_maxrss;
}

}  // namespace talvo::bench
