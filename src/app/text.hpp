// Small text helpers shared by the server's modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::app {

// Lower-case hexadecimal of the bytes.
std::string to_hex(const unsigned char* data, std::size_t n);
inline std::string to_hex(std::string_view bytes) {
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The text without surrounding ASCII white space (blank, tab, CR, LF, VT, FF).
std::string_view trim(std::string_view s);

// A decimal whole number: an optional sign and digits, nothing else (no blanks).
std::optional<std::int64_t> parse_int(std::string_view s);

}  // namespace talvo::app
