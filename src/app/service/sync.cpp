#include "app/service/sync.hpp"

#include <chrono>
#include <thread>

namespace talvo::app::service::sync {

void sync_loop(api::config::DriverFactory driver_factory, std::string db_path, std::string device_sn,
               int interval_s, api::config::OnEvents on_events, std::shared_ptr<platform::StopEvent> stop_event) {
  // No collection yet: sleep a pass at a time and leave once asked to stop.
  const auto pause = std::chrono::seconds(interval_s > 0 ? interval_s : 1);
  while (!stop_event->is_set()) stop_event->wait_for(pause);
}

}  // namespace talvo::app::service::sync
