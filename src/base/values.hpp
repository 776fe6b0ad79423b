// Converting the values of JSON request bodies: emptiness, text, whole
// numbers and decimal numbers, the same way for every route that takes
// employee or department fields.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvo::base {

// A value that cannot take the asked form; what() says which value and why.
class ConversionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Absent (nullptr), null, false, 0, "", [] and {} are empty.
bool value_empty(const nlohmann::json* v);
bool value_empty(const nlohmann::json& v);

// Text as is; a number in decimal; true/false as "true"/"false"; null as "";
// a list or object as its JSON text.
std::string value_text(const nlohmann::json& v);

// Whole number: an integer as is, a real truncated toward zero, true/false
// as 1/0, a text holding a decimal integer (surrounding white space allowed).
// Anything else, null included, or a value out of range throws ConversionError.
std::int64_t value_int(const nlohmann::json& v);

// Decimal number: a number as is, true/false as 1/0, a text holding a plain
// decimal number (surrounding white space allowed). Hexadecimal, infinities
// and NaN are refused, as is anything else; throws ConversionError.
double value_real(const nlohmann::json& v);

// The same readers over text alone; none when the text does not hold one.
std::optional<std::int64_t> parse_int_text(std::string_view text);
std::optional<double> parse_real_text(std::string_view text);

// Unicode white space (the White_Space property) removed at both ends of UTF-8 text.
std::string trim_white(std::string_view s);
// True for a code point with the Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace talvo::base
