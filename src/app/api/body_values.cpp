#include "app/api/body_values.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace talvo::app::api {

using nlohmann::json;

bool value_empty(const json* v) { return v == nullptr || value_empty(*v); }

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

bool is_white_space(char32_t c) { return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c)); }

namespace {

// The code point starting at s[i] and its length; a byte that does not start
// a well-formed sequence counts as itself (and is never white space).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFFFFFF, 1};
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    c = (c << 6) | (t & 0x3F);
  }
  return {c, n};
}

// Length of the last code point of s[0, end).
std::size_t last_len(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  auto [c, n] = decode_at(s, i);
  (void)c;
  return i + n == end ? n : 1;
}

}  // namespace

std::string trim_white(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    auto [c, n] = decode_at(s, b);
    if (!is_white_space(c)) break;
    b += n;
  }
  while (e > b) {
    std::size_t n = last_len(s, e);
    auto [c, m] = decode_at(s, e - n);
    if (m != n || !is_white_space(c)) break;
    e -= n;
  }
  return std::string(s.substr(b, e - b));
}

std::optional<std::int64_t> parse_int_text(std::string_view text) {
  std::string t = trim_white(text);
  std::string_view v(t);
  const bool plus = !v.empty() && v[0] == '+';
  if (plus) v.remove_prefix(1);
  // One sign at most: "+-5" is no number.
  if (v.empty() || !(std::isdigit(static_cast<unsigned char>(v[0])) || (v[0] == '-' && !plus))) return std::nullopt;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

std::optional<double> parse_real_text(std::string_view text) {
  std::string t = trim_white(text);
  std::string_view v(t);
  const bool plus = !v.empty() && v[0] == '+';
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
  if (ec != std::errc() || ptr != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::int64_t value_int(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw ConversionError("number out of range: " + v.dump());
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!(d >= -9.2e18 && d <= 9.2e18)) throw ConversionError("number out of range: " + v.dump());
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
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

}  // namespace talvo::app::api
