// Handlers held until a test lets them go, for tests that keep the server's workers busy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace talvo::test {

class HeldRequests {
 public:
  // The body of a handler that blocks: counts itself in, then waits for release().
  void hold() {
    std::unique_lock lk(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
  }
  // Waits until at least `n` handlers are held; false when they are not after `timeout`.
  bool wait_held(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return held_ >= n; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Lets the handlers go at the end of its scope, also when a test ends early: declared after
  // the clients that wait for them, so that they can end before the handlers' holder goes.
  struct ReleaseAtEnd {
    HeldRequests& held;
    ~ReleaseAtEnd() { held.release(); }
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

// The thread that runs what is posted to the server's loop: its I/O thread, when it has one.
template <class Loop>
std::thread::id loop_thread(Loop& loop) {
  std::promise<std::thread::id> id;
  loop.post([&id] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

}  // namespace talvo::test
