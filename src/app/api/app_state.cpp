/*
 * Holds the one process-wide state object, built on first call.
 */
#include "app/api/app_state.hpp"

namespace talvo::app::api {

AppState& app_state() {
  static AppState state;
  return state;
}

}  // namespace talvo::app::api
