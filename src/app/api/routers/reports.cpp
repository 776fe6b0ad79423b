#include "app/api/routers/reports.hpp"

namespace talvo::app::api::routers::reports {

web::Router make_router() {
  web::Router r;
  return r;
}

}  // namespace talvo::app::api::routers::reports
