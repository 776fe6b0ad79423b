// Identity groups: the employee records of one person across terminals, linked to one
// primary record.
#pragma once

#include <cstdint>
#include <vector>

namespace talvo::app::service::employees {

// Makes `members` (ascending, without the primary) the whole group of `primary` and commits.
// Throws Refusal when the primary is unknown or a member of another group, or when a member
// is unknown, linked elsewhere or has members of its own; nothing changes then.
void save_identity_group(std::int64_t primary, const std::vector<std::int64_t>& members);

}  // namespace talvo::app::service::employees
