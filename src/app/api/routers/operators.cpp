#include "app/api/routers/operators.hpp"

namespace talvo::app::api::routers::operators {

web::Router make_router() {
  web::Router r;
  return r;
}

}  // namespace talvo::app::api::routers::operators
