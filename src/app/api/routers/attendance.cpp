#include "app/api/routers/attendance.hpp"

namespace talvo::app::api::routers::attendance {

web::Router make_router() {
  web::Router r;
  return r;
}

}  // namespace talvo::app::api::routers::attendance
