// The start of the server's shared state: the data root and logs, the folders each subsystem
// writes to, the live feed and the sync-thread registry, set up once at start by `load()`
// (the entry point calls it before anything else); tests call it again with their own
// environment.
#pragma once

#include "app/runtime/paths.hpp"

namespace talvo::app::api::config {

// Resolves and migrates the data root, creates DATA_DIR, sets DB and LOG_FILE, attaches the
// rotating application log, hands the report, backup and firmware folders to their
// subsystems, resets the live feed and the sync-thread registry, and points the sync
// threads' events at the live feed.
// Throws when DATA_DIR cannot be created or the log cannot be opened.
void load(const runtime::Environment& env = runtime::Environment::from_process());

}  // namespace talvo::app::api::config
