#include "app/service/printing/auto_print.hpp"

#include <chrono>

namespace talvo::app::service::printing {

void auto_print_loop(std::string db_path, std::shared_ptr<platform::StopEvent> stop_event) {
  // Nothing to print yet: wake once a minute until asked to stop.
  while (!stop_event->wait_for(std::chrono::minutes(1))) {
  }
}

}  // namespace talvo::app::service::printing
