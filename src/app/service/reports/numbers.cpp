/*
 * Rounds, range-checks, prints and reads the figures of the reports. Rounding to decimals goes
 * through printed text instead of scaling, so the decision rests on the exact stored value; whole
 * numbers are rounded in floating point and pass a range check before the cast. The readers return
 * none for text they cannot use, while the integer converters throw.
 */
#include "app/service/reports/numbers.hpp"

#include "app/service/reports/common.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace talvo::app::service::reports {

double round_to(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  // glibc prints the exact binary value correctly rounded, ties to even.
  char buf[400];
  // The 400 characters hold the largest double: 309 digits, a sign, a point and 17 decimals make
  // 328.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return std::strtod(buf, nullptr);
}

std::string fixed_text(double x, int decimals) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

namespace {

// r is the rounded value that is tested and cast; x is the original, used in the message. The test
// comes first because casting an out-of-range double to an integer is undefined.
std::int64_t checked(double r, double x, std::string_view what) {
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (!std::isfinite(r) || r >= 9223372036854775808.0 || r < -9223372036854775808.0)
    throw ReportDataError(std::string(what) + " is out of range: " + repr_double(x));
  return static_cast<std::int64_t>(r);
}

}  // namespace

std::int64_t round_whole(double x, std::string_view what) {
  // In the default rounding mode 2.5 gives 2 and 3.5 gives 4.
  return checked(std::nearbyint(x), x, what);
}

std::int64_t trunc_whole(double x, std::string_view what) { return checked(std::trunc(x), x, what); }

std::string repr_double(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, res.ptr);  // e.g. "-2.5e+00", shortest digits
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  const auto e = s.find('e');
  std::string digits = s.substr(0, e);
  const int exp = std::atoi(s.c_str() + e + 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // Plain notation serves exponents -4 to 15. With the digits 25, exponent -4 gives 0.00025,
  // exponent 0 gives 2.5 and exponent 3 gives 2500.0.
  if (exp >= -4 && exp < 16) {
    std::string out;
    if (exp < 0) {
      out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<int>(digits.size()) <= exp + 1) {
      out = digits + std::string(static_cast<std::size_t>(exp + 1 - static_cast<int>(digits.size())), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." + digits.substr(static_cast<std::size_t>(exp + 1));
    }
    return sign + out;
  }
  std::string mant = digits.size() > 1 ? digits.substr(0, 1) + "." + digits.substr(1) : digits;
  char ebuf[16];
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  return sign + mant + ebuf;
}

std::optional<std::int64_t> read_whole(std::string_view s) { return base::parse_int(base::trim(s)); }

std::optional<double> read_decimal(std::string_view s) {
  s = base::trim(s);
  if (s.empty()) return std::nullopt;
  std::string t(s);
  // Hexadecimal floats are no decimal notation.
  for (char c : t)
    if (c == 'x' || c == 'X') return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // Text left over after the number, as in 12 kg, makes the whole text unreadable.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

}  // namespace talvo::app::service::reports
