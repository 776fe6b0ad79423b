// The `setting` table: every stored setting read at once, one setting written.
#pragma once

#include "app/storage/db.hpp"

#include <map>
#include <string>

namespace talvo::app::storage {

// Every stored setting, key to value text (a NULL value reads as the empty text).
using Settings = std::map<std::string, std::string>;

Settings get_settings(Connection& conn);
// Inserts or replaces one setting and commits.
void set_setting(Connection& conn, const std::string& key, const std::string& value);

}  // namespace talvo::app::storage
