// How the employee routes answer what the employee rules turn down.
#pragma once

#include "app/api/reply.hpp"
#include "app/service/employees/refusals.hpp"
#include "web/http.hpp"

#include <string>
#include <utility>

namespace talvo::app::api::routers::users {

// The reply of `work`; a refusal of the rules becomes {"ok":false,"error":…} and a body value
// they cannot take a 422 naming it.
template <typename Work>
web::Response answer(Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const service::employees::Refusal& e) {
    return refuse(e.what());
  } catch (const service::employees::BadValue& e) {
    throw web::HttpError(422, std::string(e.what()));
  }
}

// The caller as the employee rules see it: its department scope and whether it is an
// administrator.
inline service::employees::Caller caller_of(const web::Request& req) {
  return {caller_departments(req), is_admin(req)};
}

}  // namespace talvo::app::api::routers::users
