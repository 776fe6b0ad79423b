/*
 * Gives preview and import a fresh connection each, and for a caller that is not an admin compares
 * the file with the stored privileges before import_rows is called.
 */
#include "app/service/employees/imports.hpp"

#include "app/runtime/paths.hpp"
#include "app/service/employees/rows.hpp"
#include "app/storage/users.hpp"
#include "app/storage/server_db.hpp"

#include <algorithm>

namespace talvo::app::service::employees {

namespace st = talvo::app::storage;

namespace {

// True when the file would make an employee a terminal administrator that is not one already.
bool raises_to_terminal_admin(st::Connection& conn, const ParsedFile& file) {
  // Without a privilege column the file is let through, whatever number its rows carry in that
  // field.
  if (std::find(file.columns.begin(), file.columns.end(), "privilege") == file.columns.end()) return false;
  for (const auto& row : file.rows) {
    if (row.privilege < 14) continue;
    auto now = st::get_user_privilege_by_pin(conn, row.pin);
    // An unknown PIN or a NULL privilege counts as a raise, so a new employee arriving with 14
    // makes the whole file refused, not just that row.
    if (!now || (*now)["privilege"].is_null() || (*now)["privilege"].as_int() != row.privilege) return true;
  }
  return false;
}

}  // namespace

nlohmann::ordered_json preview_upload(const ParsedFile& file, const Scope& scope) {
  auto conn = storage::connect_server_db();
  return preview(conn, file, scope);
}

nlohmann::ordered_json import_upload(const ParsedFile& file, const nlohmann::json* selection,
                                     const std::string& device, const Caller& caller) {
  auto conn = storage::connect_server_db();
  if (!caller.admin && raises_to_terminal_admin(conn, file)) {
    throw Refusal("only an admin can make an employee a terminal administrator");
  }
  return import_rows(conn, file, selection, device, caller.scope);
}

}  // namespace talvo::app::service::employees
