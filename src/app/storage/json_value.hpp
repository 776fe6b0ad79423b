// JSON values as bound statement values, and rows written straight into JSON text.
#pragma once

#include "app/storage/db.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace talvo::app::storage {

// A JSON scalar as a bound value: text, integer, real, boolean as 0/1, null.
// Arrays and objects throw DbError.
Value json_to_value(const nlohmann::json& j);

// The text of a value's to_json() as the replies write it (compact, characters outside ASCII
// kept, bytes that are not UTF-8 replaced by U+FFFD), appended to `out` without making the
// JSON value.
void append_json(std::string& out, const Value& v);

// A JSON string of the text, written as append_json() writes one.
void append_json_string(std::string& out, std::string_view text);

// The members of a row's to_json() as its text in a reply has them (without the braces),
// written straight from the values. For rows whose columns each have a name of their own.
void append_json_members(std::string& out, const Row& row);

}  // namespace talvo::app::storage
