/*
 * Spreads a batch over threads that draw the next index from one shared counter, so a slow task
 * holds up only its own thread. All threads are joined before the return, because they use the
 * caller's locals by reference.
 */
#include "platform/pool.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace talvo::platform {

void run_pool(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  // Eight workers for three tasks give three threads; zero workers give one.
  const std::size_t n = std::clamp<std::size_t>(workers, 1, count);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        task(i);
      } catch (...) {
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (std::size_t t = 0; t < n; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads than asked for: the ones running share the work
    }
  }
  // When no thread could be started, the caller runs the whole batch itself.
  if (threads.empty()) work();
  for (auto& t : threads) t.join();
}

}  // namespace talvo::platform
