// The department route group under /api/departments.
#pragma once

#include "web/http.hpp"

#include <array>
#include <string>
#include <string_view>

namespace talvo::app::api::routers::departments {

// The colours a department may take; anything else becomes the default.
inline constexpr std::array<std::string_view, 8> COLORS = {"indigo", "emerald", "amber", "rose",
                                                           "sky",    "purple",  "teal",  "orange"};
inline constexpr const char* DEFAULT_COLOR = "indigo";

// The group's routes with their full paths.
web::Router make_router();

}  // namespace talvo::app::api::routers::departments
