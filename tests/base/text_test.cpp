/*
 * Covers the byte-level text helpers: trimming, ASCII case, splitting, hex and whole-number
 * parsing. The cases concentrate on borders, such as empty input, adjacent separators, bytes above
 * 0x7f and the ends of the integer range. Refusal is reported as nullopt, or as -1 for a single
 * hex digit, so it stays distinct from an empty or zero result.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

namespace base = talvo::base;
using Pieces = std::vector<std::string_view>;

TEST(Text, TrimCaseAndSplit) {
  EXPECT_EQ(base::trim(" \t\r\n\v\fa b\f "), "a b");
  EXPECT_EQ(base::trim(" \t "), "");
  // Both ends are '\r', which is not in the given set, so the blank and tab behind them are never
  // reached.
  EXPECT_EQ(base::trim("\r a\t\r", " \t"), "\r a\t\r");  // only the characters asked for
  EXPECT_EQ(base::trim("\t a \t", " \t"), "a");
  EXPECT_EQ(base::lower("MiXeD 9 \xc3\x84"), "mixed 9 \xc3\x84");  // bytes outside ASCII unchanged
  EXPECT_EQ(base::upper("abc-\xc3\xa4"), "ABC-\xc3\xa4");
  // Adjacent separators yield an empty piece instead of being merged.
  EXPECT_EQ(base::split("a:b::c", ':'), (Pieces{"a", "b", "", "c"}));
  // Empty text is one empty piece, not an empty list.
  EXPECT_EQ(base::split("", ':'), (Pieces{""}));
  // The limit counts cuts, not pieces: 2 cuts give 3 pieces, and the last keeps its own colons.
  EXPECT_EQ(base::split("name:1700000000:sig:with:colons", ':', 2), (Pieces{"name", "1700000000", "sig:with:colons"}));
  EXPECT_EQ(base::split("only", ':', 3), (Pieces{"only"}));
}

TEST(Text, HexRoundTripAndRefusals) {
  // The length is explicit because the first byte is zero. 0x80 and 0xff are negative where char
  // is signed, so they would expose a missing conversion to unsigned.
  const std::string bytes("\x00\x7f\x80\xff", 4);
  EXPECT_EQ(base::to_hex(bytes), "007f80ff");
  EXPECT_EQ(base::from_hex("007F80fF"), bytes);
  // An empty string is valid hex for no bytes, unlike the refusals below.
  EXPECT_EQ(base::from_hex(""), std::string());
  // An odd digit count, non-hex letters, a leading blank and an 0x prefix are refused as a whole.
  for (const char* bad : {"0", "0g", "zz", " 00", "0x00"}) EXPECT_EQ(base::from_hex(bad), std::nullopt) << bad;
  EXPECT_EQ(base::hex_value('a'), 10);
  EXPECT_EQ(base::hex_value('F'), 15);
  EXPECT_EQ(base::hex_value('g'), -1);
}

TEST(ParseInt, OneSignThenDigitsOnlyAndNoOverflow) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // Taken from numeric_limits because the lowest value has no direct literal: the minus is applied
  // to 9223372036854775808, which does not fit std::int64_t.
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  // The doubled minus before the lowest value guards against stripping one sign and handing the
  // rest to a parser that accepts another.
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
  for (const auto& c : cases) EXPECT_EQ(talvo::base::parse_int(c.text), c.expected) << '"' << c.text << '"';
}

}  // namespace
