/*
 * Replaces the links of one primary user with the given members on a single connection, with every
 * check ahead of the first write so that a Refusal leaves the stored links alone.
 */
#include "app/service/employees/identity_groups.hpp"

#include "app/runtime/paths.hpp"
#include "app/service/employees/refusals.hpp"
#include "app/service/employees/rows.hpp"
#include "app/storage/users.hpp"
#include "app/storage/server_db.hpp"

namespace talvo::app::service::employees {

namespace st = talvo::app::storage;

void save_identity_group(std::int64_t primary, const std::vector<std::int64_t>& members) {
  auto conn = storage::connect_server_db();
  auto p = st::get_user_link(conn, primary);
  if (!p) throw Refusal("primary user not found");
  if (!(*p)["linked_to"].is_null() && (*p)["linked_to"].as_int() != 0)
    throw Refusal("this record is a member of another group " + EM_DASH + " edit that group instead");
  if (!members.empty()) {
    auto rows = st::get_user_links(conn, members);
    if (rows.size() < members.size()) throw Refusal("one of the selected users no longer exists");
    for (const auto& r : rows) {
      const auto& link = r["linked_to"];
      // A member already linked to this same primary passes, so an existing group can be saved
      // again with members added or dropped.
      if (!link.is_null() && link.as_int() != primary) throw Refusal("a selected user is already linked to someone else");
      if (st::has_linked_users(conn, r["id"]))
        throw Refusal("a selected user has identities of its own " + EM_DASH + " unlink those first");
    }
  }
  st::unlink_group(conn, primary);
  // The old links went first, so a member left out of the list ends up unlinked, and an empty list
  // dissolves the group.
  for (auto id : members) st::set_link(conn, id, primary);
  conn.commit();
}

}  // namespace talvo::app::service::employees
