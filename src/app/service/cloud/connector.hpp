// The cloud auto-sync thread: about once a minute, when a receiver address and a token are set
// and no back-off window is open, one push cycle; each new error text logged once on `sync`.
#pragma once

#include "app/service/cloud/protocol.hpp"
#include "platform/stop_event.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace talvo::app::service::cloud {

struct AutoSyncOptions {
  std::chrono::milliseconds interval{60000};  // the wait that begins every pass
  Options push;                               // how each cycle reaches the receiver
  std::function<void()> after_pass;           // called at the end of every pass
};

// The thread's body: passes until `stop` is set.
void run_auto_sync(const std::string& db_path, const platform::StopEvent& stop, const AutoSyncOptions& options = {});

// Starts the thread "cloud-auto-sync" on that database unless it already runs.
void start_cloud_auto_sync(const std::string& db_path, const AutoSyncOptions& options = {});
// Tells the thread to end: at once when it waits; a request in flight is given up within about
// a second, and the cycle it belongs to ends without recording anything for it.
void stop_cloud_auto_sync();
// After a stop: waits up to `limit` for the thread to end and joins it. True when no thread is
// left running (also when none was started); false when it is still busy after the limit.
bool join_cloud_auto_sync(std::chrono::milliseconds limit);

}  // namespace talvo::app::service::cloud
