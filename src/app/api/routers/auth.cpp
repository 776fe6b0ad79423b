#include "app/api/routers/auth.hpp"

namespace talvo::app::api::routers::auth {

web::Router make_router() {
  web::Router r;
  return r;
}

}  // namespace talvo::app::api::routers::auth
