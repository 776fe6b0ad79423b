#include "app/api/routers/settings.hpp"

namespace talvo::app::api::routers::settings {

web::Router make_router() {
  web::Router r;
  return r;
}

bool net_allowed(const std::string& host) {
  return host.empty() || host == "::1" || host == "127.0.0.1" || host == "localhost";
}
}  // namespace talvo::app::api::routers::settings
