#include "app/api/routers/users.hpp"

namespace talvo::app::api::routers::users {

web::Router make_router() {
  web::Router r;
  return r;
}

}  // namespace talvo::app::api::routers::users
