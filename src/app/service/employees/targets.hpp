// The terminals a change to one employee has to reach.
#pragma once

#include "app/storage/db.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace talvo::app::service::employees {

// The terminals a change to this employee is carried out on: its assignment
// set (ascending), else its legacy terminal, else the terminals whose mirror
// holds its PIN; empty for none or for an unknown id. Never every terminal.
std::vector<std::string> _user_device_serial(std::int64_t user_id);

// The targets, then every registered terminal whose mirror holds the PIN
// that is not among them: where an edit or a removal must reach.
std::vector<std::string> _change_targets(std::int64_t user_id);

// An employee is on terminals once pushed, or when a registered terminal's
// mirror holds its PIN (the sync adopts and pushes without our marking).
bool on_terminals(const storage::Row& user);

}  // namespace talvo::app::service::employees
