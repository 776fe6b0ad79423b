/*
 * Byte-level text helpers: trimming, ASCII case, splitting, hex in both directions and whole
 * numbers. Malformed hex or numbers come back as an empty optional, and nothing here throws on bad
 * input. Trimming and splitting copy no text: their views point into the caller's buffer and must
 * not outlive it.
 */
#include "base/text.hpp"

#include <charconv>
#include <limits>

namespace talvo::base {

std::string_view trim(std::string_view s, std::string_view chars) {
  // For "  ab " the first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2. Text
  // made up solely of `chars` has no first index and gives an empty view.
  const auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// "a,b,c" split at ',' with `max_splits` 1 gives "a" and "b,c"; with 0 it gives the whole text as
// one piece.
std::vector<std::string_view> split(std::string_view s, char sep, std::size_t max_splits) {
  std::vector<std::string_view> parts;
  while (parts.size() < max_splits) {
    const auto at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  return parts;
}

std::string to_hex(const unsigned char* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0f]);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]);
    const int lo = hex_value(hex[i + 1]);
    // Both digits are checked before they are combined, since -1 would spoil the shift and the OR.
    // "4F" gives 4 and 15, hence the byte 0x4F.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Digits only from here: no second sign, no blank, no base prefix.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // The parse must end exactly at the end of the text: "12a" stops at the 'a' and is refused, as
  // is a number too large for 64 unsigned bits.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    if (magnitude > largest + 1) return std::nullopt;
    // The smallest value has no positive counterpart: build it without negating.
    if (magnitude == largest + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > largest) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) { return parse_int(trim(text)); }

}  // namespace talvo::base
