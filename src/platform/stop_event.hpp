// A one-way flag that background loops wait on: set once, seen by every waiter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace talvo::platform {

class StopEvent {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool is_set() const {
    std::lock_guard<std::mutex> lk(mu_);
    return set_;
  }
  // Waits until the event is set or the time runs out; true when it is set.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [this] { return set_; });
  }
  void wait() const {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace talvo::platform
