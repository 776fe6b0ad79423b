// UTF-8: the one decoder of the server. A sequence is valid only in its shortest form, outside
// the surrogates and at most U+10FFFF; a byte that starts no valid sequence stands for itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvo::base {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// The character that starts at s[i] (i < s.size()) and the bytes it takes. A byte that starts
// no valid sequence gives U+FFFD, a length of 1 and `valid` false.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = true;
};
Utf8Char utf8_at(std::string_view s, std::size_t i);

// True when every byte belongs to a valid sequence.
bool is_valid_utf8(std::string_view s);
// Code points of the text; each byte that starts no valid sequence reads as U+FFFD.
std::u32string decode_utf8(std::string_view s);
// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);
// The text with every byte that starts no valid sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view s);

}  // namespace talvo::base
