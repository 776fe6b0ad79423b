// The operator account route group under /api/operators: list, create,
// re-scope, reset the password of and delete the operators who sign in.
#pragma once

#include "web/http.hpp"

#include <array>
#include <string_view>

namespace talvo::app::api::routers::operators {

inline constexpr std::array<std::string_view, 3> ROLES = {"admin", "manager", "viewer"};

// The group's routes with their full paths.
web::Router make_router();

}  // namespace talvo::app::api::routers::operators
