/*
 * Finds the terminal serials that matter for one employee, and whether there are any.
 * _change_targets starts from the list of _user_device_serial and widens it over a second
 * connection, while on_terminals works from a row the caller has already loaded.
 */
#include "app/service/employees/targets.hpp"

#include "app/runtime/paths.hpp"
#include "app/service/employees/rows.hpp"
#include "app/storage/users.hpp"
#include "app/storage/server_db.hpp"

#include <algorithm>

namespace talvo::app::service::employees {

namespace st = talvo::app::storage;

std::vector<std::string> _user_device_serial(std::int64_t user_id) {
  auto conn = storage::connect_server_db();
  auto user = st::get_user_pin_and_terminal(conn, user_id);
  if (!user) return {};
  const std::string pin = user->value_or<std::string>("pin", "");
  auto assigns = st::get_assigns(conn, pin);
  // The first source that yields something wins and later ones are not mixed in: assignments {A}
  // with legacy terminal B give {A}.
  if (!assigns.empty()) return assigns;
  const std::string legacy = user->value_or<std::string>("device_serial", "");
  if (!legacy.empty()) return {legacy};
  return st::get_mirror_serials(conn, pin);
}

std::vector<std::string> _change_targets(std::int64_t user_id) {
  auto out = _user_device_serial(user_id);
  auto conn = storage::connect_server_db();
  auto user = st::get_user_pin(conn, user_id);
  if (!user) return out;
  for (auto& s : st::get_registered_mirror_serials(conn, (*user)["pin"])) {
    // Order is kept and repeats are skipped: {A, B} with mirrors {B, C} becomes {A, B, C}.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

bool on_terminals(const st::Row& user) {
  if (!user["synced_to_device"].is_null() && user["synced_to_device"].as_int() != 0) return true;
  auto conn = storage::connect_server_db();
  return st::pin_on_registered_terminal(conn, user["pin"]);
}

}  // namespace talvo::app::service::employees
