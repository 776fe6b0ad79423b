// The employee route group under /api/users.
#pragma once

#include "web/http.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace talvo::app::api::routers::users {

// The group's routes with their full paths.
web::Router make_router();

// The terminals a change to this employee is carried out on: its assignment
// set (ascending), else its legacy terminal, else the terminals whose mirror
// holds its PIN; empty for none or for an unknown id. Never every terminal.
std::vector<std::string> _user_device_serial(std::int64_t user_id);

// The targets, then every registered terminal whose mirror holds the PIN
// that is not among them: where an edit or a removal must reach.
std::vector<std::string> _change_targets(std::int64_t user_id);

}  // namespace talvo::app::api::routers::users
