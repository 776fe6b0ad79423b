#include "app/api/routers/departments.hpp"

namespace talvo::app::api::routers::departments {

web::Router make_router() {
  web::Router r;
  return r;
}

}  // namespace talvo::app::api::routers::departments
