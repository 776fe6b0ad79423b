/*
 * Reads loosely typed JSON values as emptiness, text, integers or reals. Strings are first
 * stripped of Unicode white space, then parsed under strict rules; the text parsers answer with an
 * empty optional, which the JSON readers turn into a ConversionError quoting the value. Booleans
 * are handled before numbers, and text is never taken as a number unless the whole of it parses.
 */
#include "base/values.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace talvo::base {

using nlohmann::json;

bool value_empty(const json* v) { return v == nullptr || value_empty(*v); }

// Strings are judged by length alone, so "0", "false" and " " are not empty, while the number 0
// and `false` are.
bool value_empty(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::boolean:
      return !v.get<bool>();
    case json::value_t::number_integer:
      return v.get<std::int64_t>() == 0;
    case json::value_t::number_unsigned:
      return v.get<std::uint64_t>() == 0;
    case json::value_t::number_float:
      return v.get<double>() == 0.0;
    case json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return v.empty();
    default:
      return false;
  }
}

std::string value_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

// The range check comes before the cast, as UChar32 is signed and a huge char32_t would turn
// negative.
bool is_white_space(char32_t c) { return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c)); }

namespace {

// Length of the last code point of s[0, end); a byte that ends no valid sequence counts alone.
std::size_t last_len(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes, then decodes forward to confirm that the
  // sequence ends exactly at `end`. With 'a' followed by E2 80 83 and `end` 4, it stops at index 1
  // and returns 3. `end` must be above 0.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i + base::utf8_at(s, i).length == end ? end - i : 1;
}

}  // namespace

// A byte that starts no valid sequence reads as U+FFFD, which is not white space.
std::string trim_white(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    const Utf8Char c = base::utf8_at(s, b);
    if (!is_white_space(c.code_point)) break;
    b += c.length;
  }
  while (e > b) {
    const std::size_t n = last_len(s, e);
    const Utf8Char c = base::utf8_at(s, e - n);
    if (c.length != n || !is_white_space(c.code_point)) break;
    e -= n;
  }
  return std::string(s.substr(b, e - b));
}

std::optional<std::int64_t> parse_int_text(std::string_view text) { return base::parse_int(trim_white(text)); }

std::optional<double> parse_real_text(std::string_view text) {
  std::string t = trim_white(text);
  std::string_view v(t);
  const bool plus = !v.empty() && v[0] == '+';
  // from_chars accepts a leading minus but no plus, so the plus is removed here. The next check
  // then refuses "+-5", which would otherwise read as -5.
  if (plus) v.remove_prefix(1);
  // Only digits, one sign, a point and an exponent: no hex, no inf, no nan.
  if (v.empty() || (plus && v[0] == '-')) return std::nullopt;
  for (char c : v) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' || c == 'e' ||
          c == 'E'))
      return std::nullopt;
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::general);
  // Requiring the parse to reach the end refuses texts such as "1.2.3", where it stops after
  // "1.2".
  if (ec != std::errc() || ptr != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::int64_t value_int(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Must come before the is_number_integer test, which is also true for unsigned values; from
  // there a number above the int64 maximum would be converted without a range check.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw ConversionError("number out of range: " + v.dump());
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // Written as a negated range so that NaN, which fails every comparison, is refused too. The
    // bounds lie just inside the int64 range of about 9.223e18, which keeps the cast defined.
    if (!(d >= -9.2e18 && d <= 9.2e18)) throw ConversionError("number out of range: " + v.dump());
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    // Text must hold an integer: the number 2.7 gives 2, but the string "2.7" throws.
    if (auto n = parse_int_text(v.get<std::string>())) return *n;
    throw ConversionError("not a whole number: " + v.dump());
  }
  throw ConversionError("not a whole number: " + v.dump());
}

double value_real(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto d = parse_real_text(v.get<std::string>())) return *d;
    throw ConversionError("not a number: " + v.dump());
  }
  throw ConversionError("not a number: " + v.dump());
}

}  // namespace talvo::base
