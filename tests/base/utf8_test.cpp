/*
 * Runs one table of byte strings through validation, decoding and repair, so the three must agree
 * on what is malformed. Each byte of a bad sequence counts as one U+FFFD, and valid text must come
 * through unchanged.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace base = talvo::base;

TEST(Utf8, ShortestFormsOnlyEachBadByteReadsAsReplacement) {
  struct Case {
    std::string bytes;
    bool valid;
    std::u32string code_points;
  };
  // The refused forms would otherwise decode to real numbers: c0 af to U+002F, a second spelling
  // of '/', ed a0 80 to the surrogate U+D800, and f4 90 80 80 to 0x110000, one past the limit.
  const Case cases[] = {
      {"", true, U""},
      {"Z\xc3\xb6", true, U"Z\u00f6"},
      {"\xe2\x82\xac", true, U"\u20ac"},
      {"\xf0\x9f\x98\x80", true, U"\U0001F600"},
      {"\xef\xbf\xbd", true, U"\ufffd"},              // a replacement character as sent is valid
      {"\xc0\xaf", false, U"\ufffd\ufffd"},            // overlong
      {"\xe0\x80\xaf", false, U"\ufffd\ufffd\ufffd"},  // overlong
      {"\xed\xa0\x80", false, U"\ufffd\ufffd\ufffd"},  // surrogate
      {"\xf4\x90\x80\x80", false, U"\ufffd\ufffd\ufffd\ufffd"},  // past U+10FFFF
      {"a\xc3", false, U"a\ufffd"},                    // cut short
      {"\xc3(", false, U"\ufffd("},                    // not a continuation
      {"\x80z", false, U"\ufffdz"},                    // stray continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(base::decode_utf8(c.bytes), c.code_points) << c.bytes;
    // The expected repair is built from the expected code points, which ties repair_utf8 to
    // decode_utf8 and append_utf8.
    std::string encoded;
    for (char32_t cp : c.code_points) base::append_utf8(encoded, cp);
    EXPECT_EQ(base::repair_utf8(c.bytes), encoded) << c.bytes;
    if (c.valid) EXPECT_EQ(encoded, c.bytes);
  }
  // Position and length count bytes, not characters: the euro sign starts at byte 1 and takes 3.
  const auto at = base::utf8_at("x\xe2\x82\xac", 1);
  EXPECT_EQ(at.code_point, U'\u20ac');
  EXPECT_EQ(at.length, 3u);
  EXPECT_TRUE(at.valid);
}

}  // namespace
