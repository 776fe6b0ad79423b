/*
 * Decodes, checks, repairs and writes UTF-8. The readers all walk the text through one decoding
 * step that reports how many bytes to advance, at least one even for a bad byte, so the loops end
 * on any input.
 */
#include "base/utf8.hpp"

namespace talvo::base {

Utf8Char utf8_at(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t len = 0;
  // `min` is the smallest code point that needs this length. It catches overlong forms: E0 80 80
  // decodes to 0, below 0x800.
  char32_t cp = 0, min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  }
  // Length 1 makes the caller resume at the very next byte, so a valid character right after a
  // broken sequence is kept.
  constexpr Utf8Char bad{REPLACEMENT_CHARACTER, 1, false};
  if (len == 0 || i + len > s.size()) return bad;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) return bad;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
    // 0xE9.
    cp = (cp << 6) | (cont & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, len, true};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_at(s, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // Enough room without regrowth, as a code point takes at least one byte.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_at(s, i);
    out.push_back(c.code_point);
    i += c.length;
  }
  return out;
}

// U+20AC, for example, takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_at(s, i);
    // Tests the flag and not the code point, because a U+FFFD properly encoded in the input is
    // valid and is copied as it stands.
    if (c.valid) {
      out.append(s.substr(i, c.length));
    } else {
      append_utf8(out, REPLACEMENT_CHARACTER);
    }
    i += c.length;
  }
  return out;
}

}  // namespace talvo::base
