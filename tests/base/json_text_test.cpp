/*
 * Pins the exact text of the JSON writer: a space after each comma and colon, numbers in a fixed
 * form, and output in ASCII alone. Strings are covered byte by byte, including malformed UTF-8,
 * and a final parse shows that valid values survive the trip.
 */
#include "base/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using talvo::base::ascii_json_string;
using talvo::base::compact_ascii_json;

TEST(CompactAsciiJson, LayoutAndMemberOrder) {
  // ordered_json keeps members as inserted, where plain json would sort them by key. The extra
  // braces around the device make a one-element array holding an object.
  nlohmann::ordered_json msg = {{"talvo", "abc"}, {"ip", "10.0.0.1"}, {"devices", {{{"ip", "x"}, {"serial", "S1"}}}}};
  EXPECT_EQ(compact_ascii_json(msg),
            R"({"talvo": "abc", "ip": "10.0.0.1", "devices": [{"ip": "x", "serial": "S1"}]})");
  // Whole and real numbers stay apart, 1 against 1.0, and a positive exponent gains its sign.
  EXPECT_EQ(compact_ascii_json(nlohmann::json::parse(R"([1, 1.0, 1e16, 5e-05, 0.1, true, null, [], {}])")),
            "[1, 1.0, 1e+16, 5e-05, 0.1, true, null, [], {}]");
}

TEST(CompactAsciiJson, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Code points past U+FFFF need a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving 0xD800 +
  // 0x3D and 0xDC00 + 0x200. The string with a zero byte needs its explicit length, or it would
  // end at "x".
  const Case cases[] = {
      {"Zo\xC3\xAB", R"("Zo\u00eb")"},
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x7f", 2), R"("\u0001\u007f")"},
      {std::string("x\0y", 3), R"("x\u0000y")"},
      {"\xFF", R"("\ufffd")"},             // not UTF-8 at all
      {"\xC0\xAF", R"("\ufffd\ufffd")"},    // overlong form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate encoded directly
      {"ab\xE2\x82", R"("ab\ufffd\ufffd")"},  // cut short at the end
      {"\xE2\x82\xAC", R"("\u20ac")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_json_string(c.in), c.out) << c.out;
}

TEST(CompactAsciiJson, ParsesBackToTheSameValue) {
  nlohmann::json v = {{"name", "\xC3\x85sa \xF0\x9F\x98\x80 \"q\""}, {"n", -3}, {"list", {1.5, "x"}}};
  EXPECT_EQ(nlohmann::json::parse(compact_ascii_json(v)), v);
}

}  // namespace
