// Automatic daily printing of the attendance summary.
#pragma once

#include "platform/stop_event.hpp"

#include <memory>
#include <string>

namespace talvo::app::service::printing {

// Body of the "auto-print" thread: wakes once a minute until the stop event is set.
void auto_print_loop(std::string db_path, std::shared_ptr<platform::StopEvent> stop_event);

}  // namespace talvo::app::service::printing
