// JSON values as bound statement values.
#pragma once

#include "app/storage/db.hpp"

#include <nlohmann/json_fwd.hpp>

namespace talvo::app::storage {

// A JSON scalar as a bound value: text, integer, real, boolean as 0/1, null.
// Arrays and objects throw DbError.
Value json_to_value(const nlohmann::json& j);

}  // namespace talvo::app::storage
