#include "app/api/routers/cloud.hpp"

namespace talvo::app::api::routers::cloud {

web::Router make_router() {
  web::Router r;
  return r;
}

}  // namespace talvo::app::api::routers::cloud
