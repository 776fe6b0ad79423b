/*
 * Counts attempts per key in time-ordered queues and works out the address a request is counted
 * under. limited() checks and records under one lock, so parallel requests cannot slip past the
 * limit between the two steps. The proxy list has its own lock and comes from the environment on
 * first use, unless it was set before.
 */
#include "app/api/attempts.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace talvo::app::api {

namespace {

// Past this many keys, a call also drops the keys whose attempts have all aged out.
constexpr std::size_t kSweepThreshold = 4096;

std::mutex g_proxy_mutex;
bool g_proxies_loaded = false;
std::vector<std::string> g_proxies;

}  // namespace

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

AttemptWindow::AttemptWindow(std::size_t max_attempts, double window_sec)
    : max_(max_attempts), window_(window_sec), clock_(steady_seconds) {}

bool AttemptWindow::limited(const std::string& key) {
  std::lock_guard lock(mutex_);
  const double now = clock_();
  // Must run before the reference below is taken, since the sweep may erase this very key.
  if (attempts_.size() > kSweepThreshold) sweep_locked(now);
  auto& queue = attempts_[key];
  while (!queue.empty() && now - queue.front() > window_) queue.pop_front();
  // A refusal is not recorded, so retrying does not prolong it. With 10 attempts at 0, 10, ... 90
  // s and a 300 s window, one at 300 s is still refused; at 301 s the first has aged out and the
  // attempt passes.
  if (queue.size() >= max_) return true;
  queue.push_back(now);
  return false;
}

void AttemptWindow::clear(const std::string& key) {
  std::lock_guard lock(mutex_);
  attempts_.erase(key);
}

void AttemptWindow::reset() {
  std::lock_guard lock(mutex_);
  attempts_.clear();
}

void AttemptWindow::set_clock(MonotonicClock clock) {
  std::lock_guard lock(mutex_);
  clock_ = clock ? std::move(clock) : MonotonicClock(steady_seconds);
}

void AttemptWindow::sweep_locked(double now) {
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    // The newest time is at the back: once that has aged out, so have the rest.
    if (it->second.empty() || now - it->second.back() > window_) {
      it = attempts_.erase(it);
    } else {
      ++it;
    }
  }
}

AttemptWindow& login_attempts() {
  static AttemptWindow window(MAX_ATTEMPTS, WINDOW_SEC);
  return window;
}

AttemptWindow& pin_attempts() {
  static AttemptWindow window(MAX_PIN_ATTEMPTS, PIN_WINDOW_SEC);
  return window;
}

std::vector<std::string> trusted_proxies() {
  std::lock_guard lock(g_proxy_mutex);
  // A flag rather than a test for an empty list, so an unset variable is also looked up just once.
  if (!g_proxies_loaded) {
    g_proxies.clear();
    if (const char* env = std::getenv("TALVO_TRUSTED_PROXIES")) {
      for (const auto piece : base::split(env, ',')) {
        const auto item = base::trim(piece);
        if (!item.empty()) g_proxies.emplace_back(item);
      }
    }
    g_proxies_loaded = true;
  }
  return g_proxies;
}

void set_trusted_proxies(std::vector<std::string> proxies) {
  std::lock_guard lock(g_proxy_mutex);
  g_proxies = std::move(proxies);
  g_proxies_loaded = true;
}

std::string _client_ip(const web::Request& request) {
  std::string peer = request.client_host.empty() ? std::string("unknown") : request.client_host;
  auto proxies = trusted_proxies();
  // Compared as exact text; a peer not listed has its forwarding headers ignored.
  if (std::find(proxies.begin(), proxies.end(), peer) == proxies.end()) return peer;
  if (auto cf = request.header("cf-connecting-ip"); cf && !cf->empty()) return *cf;
  std::string forwarded = request.header("x-forwarded-for").value_or("");
  std::string first(base::trim(std::string_view(forwarded).substr(0, forwarded.find(','))));
  return first.empty() ? peer : first;
}

bool _rate_limited(const std::string& ip) { return login_attempts().limited(ip); }

}  // namespace talvo::app::api
