// Rounding and number texts of the report figures.
//
// Every rounding is to the nearest value, an exact tie to the even neighbour,
// decided on the exact value the double holds: 2.675 (held just below) gives
// 2.67, 0.125 gives 0.12, 0.015 gives 0.01. Never scale first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::app::service::reports {

// The value at `decimals` places (0 to 17), as a double.
double round_to(double x, int decimals);
inline double round2(double x) { return round_to(x, 2); }
inline double round1(double x) { return round_to(x, 1); }

// The text of the value at `decimals` places, e.g. fixed_text(2.675, 2) == "2.67".
std::string fixed_text(double x, int decimals);

// The nearest whole number (ties to even) as an integer; throws
// ReportDataError naming `what` when it does not fit in 64 bits or is not finite.
std::int64_t round_whole(double x, std::string_view what = "value");
// The whole part (truncated toward zero), range-checked the same way.
std::int64_t trunc_whole(double x, std::string_view what = "value");

// The shortest text that reads back to the same double, with at least one
// digit after the point: 2.0, 0.5, 0.25, 1e-05, 1e+16, inf, nan.
std::string repr_double(double x);

// A whole number in a text: blanks around it and one leading sign allowed,
// nothing else (15.0 is not one). None when it does not read or fit.
std::optional<std::int64_t> read_whole(std::string_view s);
// A decimal number in ordinary or exponent notation (also inf and nan),
// blanks around it allowed. None when it does not read.
std::optional<double> read_decimal(std::string_view s);

}  // namespace talvo::app::service::reports
