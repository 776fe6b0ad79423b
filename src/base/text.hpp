// Small text helpers shared by the server's modules (the HTTP layer included): trimming,
// ASCII case, splitting, the hex codec and the one whole-number parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::base {

// ASCII white space: blank, tab, CR, LF, VT, FF.
inline constexpr std::string_view ASCII_SPACE = " \t\r\n\v\f";

// The text without the surrounding characters of `chars` (ASCII white space unless told).
std::string_view trim(std::string_view s, std::string_view chars = ASCII_SPACE);

// The text with its ASCII letters in lower (upper) case; other bytes unchanged.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

// The pieces between the separators; with `max_splits`, only that many splits are made and
// the last piece keeps any further separator. An empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep, std::size_t max_splits = std::string_view::npos);

// Lower-case hexadecimal of the bytes.
std::string to_hex(const unsigned char* data, std::size_t n);
inline std::string to_hex(std::string_view bytes) {
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
// The value of one hexadecimal digit (either case), or -1.
int hex_value(char c);
// The bytes that hexadecimal text (either case, even length) stands for; none otherwise.
std::optional<std::string> from_hex(std::string_view hex);

// A decimal whole number: an optional sign and digits, nothing else (no blanks).
std::optional<std::int64_t> parse_int(std::string_view s);
// The same with surrounding blanks allowed, as for a value typed into a settings field.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

}  // namespace talvo::base
