#include "app/api/routers/devices.hpp"

namespace talvo::app::api::routers::devices {

web::Router make_router() {
  web::Router r;
  return r;
}

}  // namespace talvo::app::api::routers::devices
