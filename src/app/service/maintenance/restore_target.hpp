// The terminal a restore is pushed to: it must be one of ours.
#pragma once

#include "app/storage/db.hpp"

#include <string>

namespace talvo::app::service::maintenance {

// True when a terminal with this serial is registered.
bool restore_target_registered(storage::Connection& conn, const std::string& serial);

}  // namespace talvo::app::service::maintenance
