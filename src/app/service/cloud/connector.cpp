#include "app/service/cloud/connector.hpp"

#include "platform/stop_event.hpp"
#include "platform/threads.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace talvo::app::service::cloud {

namespace {
std::atomic<bool> running{false};
platform::StopEvent& never = *new platform::StopEvent();  // the auto-sync thread runs for the process's life
}  // namespace

void start_cloud_auto_sync(const std::string& db_path) {
  bool expected = false;
  if (!running.compare_exchange_strong(expected, true)) return;
  std::thread([] {
    platform::set_thread_name("cloud-auto-sync");
    // Nothing to push yet: wake now and then until the process ends.
    while (!never.wait_for(std::chrono::minutes(1))) {
    }
    running = false;
  }).detach();
}

}  // namespace talvo::app::service::cloud
