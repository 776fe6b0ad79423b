// Sliding attempt windows kept in memory: the per-address window shared by
// sign-in, first-run bootstrap, recovery and the break-glass reset, and the
// per-operator window of the security PIN. Times come from a monotonic clock;
// a restart forgets every window.
#pragma once

#include "web/http.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace talvo::app::api {

inline constexpr std::size_t MAX_ATTEMPTS = 10;
inline constexpr double WINDOW_SEC = 300.0;
inline constexpr std::size_t MAX_PIN_ATTEMPTS = 10;
inline constexpr double PIN_WINDOW_SEC = 300.0;

// Seconds from a monotonic clock.
using MonotonicClock = std::function<double()>;
double steady_seconds();

class AttemptWindow {
 public:
  AttemptWindow(std::size_t max_attempts, double window_sec);

  // True when `key` has used up its window: the caller refuses and nothing is
  // recorded. False when the attempt is let through; it has been recorded.
  bool limited(const std::string& key);
  // Forgets the attempts of one key.
  void clear(const std::string& key);
  // Forgets every key (a fresh process).
  void reset();
  // Replaces the clock (tests); an empty function restores the steady clock.
  void set_clock(MonotonicClock clock);

 private:
  void sweep_locked(double now);

  const std::size_t max_;
  const double window_;
  std::mutex mutex_;
  MonotonicClock clock_;
  std::unordered_map<std::string, std::deque<double>> attempts_;
};

// The window shared by login, bootstrap, recover and the break-glass reset,
// keyed by client address.
AttemptWindow& login_attempts();
// The security-PIN window, keyed by operator name.
AttemptWindow& pin_attempts();

// Peer addresses whose forwarding headers are believed. Read once from the
// environment variable TALVO_TRUSTED_PROXIES (comma-separated) on first use;
// empty unless configured.
std::vector<std::string> trusted_proxies();
void set_trusted_proxies(std::vector<std::string> proxies);

// The client address of a request: the peer address, or what a trusted proxy
// says in cf-connecting-ip / x-forwarded-for. "unknown" when there is no peer.
std::string _client_ip(const web::Request& request);
// The shared per-address window: true means refuse with the attempts message.
bool _rate_limited(const std::string& ip);

inline constexpr const char* TOO_MANY_ATTEMPTS = "too many login attempts \xE2\x80\x94 try again later";

}  // namespace talvo::app::api
