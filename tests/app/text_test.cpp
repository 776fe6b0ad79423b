/*
 * Holds talvo::app::parse_int to strict decimal text through a table of inputs: at most one sign,
 * then digits up to the end, within the range of std::int64_t. Other input must give nullopt, not
 * a partial or clamped number.
 */
#include "app/text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(ParseInt, OneSignThenDigitsOnlyAndNoOverflow) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  // The two ends of the range are not symmetric: 9223372036854775808 is refused, yet valid after a
  // minus, so reading the digits as a positive std::int64_t and negating them would lose the
  // lowest value.
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", highest},
      {"-9223372036854775808", lowest},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"--5", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"--9223372036854775808", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"- 7", std::nullopt},
      {"0x7", std::nullopt},
      {"7.0", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(talvo::app::parse_int(c.text), c.expected) << '"' << c.text << '"';
}

}  // namespace
