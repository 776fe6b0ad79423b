/*
 * Turns bytes into hex text, cuts white space from the ends of a text and reads signed whole
 * numbers. The functions neither call one another nor share changing state, and a text that is no
 * number gives an empty optional instead of an exception. `trim` returns a view into the caller's
 * text, so that text must outlive the result.
 */
#include "app/text.hpp"

#include <charconv>
#include <limits>

namespace talvo::app {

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

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Digits only from here: no second sign, no blank, no base prefix.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  // The digits are read unsigned because the size of the smallest int64, 9223372036854775808, is
  // one more than a signed read could hold.
  std::uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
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

}  // namespace talvo::app
