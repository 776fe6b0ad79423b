// Attendance collection: the per-terminal sync loop.
#pragma once

#include "app/api/config.hpp"
#include "platform/stop_event.hpp"

#include <memory>
#include <string>

namespace talvo::app::service::sync {

// Body of a terminal's sync thread. Loops until it finds `stop_event` set at the top of
// a pass (after its current sleep), then returns.
void sync_loop(api::config::DriverFactory driver_factory, std::string db_path, std::string device_sn,
               int interval_s, api::config::OnEvents on_events, std::shared_ptr<platform::StopEvent> stop_event);

}  // namespace talvo::app::service::sync
