// Cloud connector: pushes employees, terminals and punches to the cloud receiver.
#pragma once

#include <string>

namespace talvo::app::service::cloud {

// Starts the daemon thread "cloud-auto-sync" on that database unless it already runs.
// Returns at once.
void start_cloud_auto_sync(const std::string& db_path);

}  // namespace talvo::app::service::cloud
