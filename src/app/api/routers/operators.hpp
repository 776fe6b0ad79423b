// The operator account route group under /api/operators: list, create,
// re-scope, reset the password of and delete the operators who sign in.
#pragma once

#include "web/http.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace talvo::app::api::routers::operators {

inline constexpr std::array<std::string_view, 3> ROLES = {"admin", "manager", "viewer"};

// The `dept_ids` of a create or re-scope body as whole numbers: numbers (fractions cut toward
// zero) and texts holding a decimal whole number. A value that is not a list, or an item that
// does not convert, throws std::invalid_argument: the request fails before anything is written.
std::vector<std::int64_t> to_dept_ids(const web::json& value);

// The group's routes with their full paths.
web::Router make_router();

}  // namespace talvo::app::api::routers::operators
