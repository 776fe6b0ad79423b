// The application state shared by the request handlers: the server secret and the
// minimum-version barrier.
#pragma once

#include <optional>
#include <string>

namespace talvo::app::api {

// Written by the start-up sequence before the first request; only read afterwards.
struct AppState {
  std::string admin_token;                 // the server secret
  std::optional<bool> min_version_breach;  // absent reads as false
  std::string min_version;                 // set only with a breach
  bool breach() const { return min_version_breach.value_or(false); }
};
AppState& app_state();

}  // namespace talvo::app::api
