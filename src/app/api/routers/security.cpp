#include "app/api/routers/security.hpp"

namespace talvo::app::api::routers::security {

web::Router make_router() {
  web::Router r;
  return r;
}

}  // namespace talvo::app::api::routers::security
