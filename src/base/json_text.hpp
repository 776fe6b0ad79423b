// Compact ASCII JSON text: the one layout used wherever the server writes JSON that other
// programs compare byte for byte (peer claim messages, backup metadata, report filters,
// conflict events).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace talvo::base {

// One line of JSON with ", " between members and elements, ": " between a key and its value,
// no other white space, and every character outside ASCII written as a lower-case \uXXXX
// escape (UTF-16 units, surrogate pairs above U+FFFF), so the text is plain ASCII. Bytes that
// are not valid UTF-8 are written as U+FFFD. Members keep the order the value holds.
std::string compact_ascii_json(const nlohmann::json& value);
std::string compact_ascii_json(const nlohmann::ordered_json& value);

// A JSON string literal (with its quotes) of the text, escaped as above.
std::string ascii_json_string(std::string_view text);

// How deeply the arrays and objects of a JSON text nest (brackets inside strings do not count);
// the text need not be valid JSON. Text from outside that nests deeper than its use needs is
// best refused before parsing: writing a parsed value out again recurses as deep as it nests.
std::size_t json_depth(std::string_view text);

}  // namespace talvo::base
