/*
 * Pins how loosely typed JSON values are read as text, whole numbers and reals, and which of them
 * count as empty. The same input may succeed for one target and be refused for another, so the
 * table states all three results side by side. Refusal is a ConversionError, never a silent zero.
 */
#include "base/values.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace api = talvo::base;
using nlohmann::json;

TEST(BodyValues, Emptiness) {
  for (const json& v : {json(nullptr), json(false), json(0), json(0.0), json(""), json::array(), json::object()})
    EXPECT_TRUE(api::value_empty(v)) << v.dump();
  // A blank string is not empty, as no trimming takes place, and an object counts as filled even
  // if its only member is 0.
  for (const json& v : {json(true), json(1), json(-0.5), json(" "), json({0}), json({{"a", 0}})})
    EXPECT_FALSE(api::value_empty(v)) << v.dump();
  // The cast selects the pointer form, where a null pointer counts as empty.
  EXPECT_TRUE(api::value_empty(static_cast<const json*>(nullptr)));
}

TEST(BodyValues, Conversions) {
  struct Case {
    json in;
    std::string text;
    std::optional<std::int64_t> whole;
    std::optional<double> real;
  };
  // A JSON number loses its fraction towards zero, -3.9 to -3, but text with a fraction or
  // exponent is refused as a whole number. 1e300 and the twenty nines exceed std::int64_t and are
  // valid only as reals; "1e999" exceeds double too, so both refuse it. Text results keep
  // surrounding white space, while the numeric ones ignore it.
  const Case cases[] = {
      {json("abc"), "abc", std::nullopt, std::nullopt},
      {json(1007), "1007", 1007, 1007.0},
      {json(-3.9), "-3.9", -3, -3.9},
      {json(true), "true", 1, 1.0},
      {json(false), "false", 0, 0.0},
      {json(" 42\t"), " 42\t", 42, 42.0},
      {json("+7"), "+7", 7, 7.0},
      {json("\xC2\xA0" "12\xE3\x80\x80"), "\xC2\xA0" "12\xE3\x80\x80", 12, 12.0},  // no-break and ideographic space
      {json("1.5"), "1.5", std::nullopt, 1.5},
      {json("2e3"), "2e3", std::nullopt, 2000.0},
      {json("0x10"), "0x10", std::nullopt, std::nullopt},
      {json("inf"), "inf", std::nullopt, std::nullopt},
      {json("nan"), "nan", std::nullopt, std::nullopt},
      {json("1e999"), "1e999", std::nullopt, std::nullopt},
      {json("--1"), "--1", std::nullopt, std::nullopt},
      {json("+-5"), "+-5", std::nullopt, std::nullopt},
      {json("-5"), "-5", -5, -5.0},
      {json("12abc"), "12abc", std::nullopt, std::nullopt},
      {json(""), "", std::nullopt, std::nullopt},
      {json("99999999999999999999"), "99999999999999999999", std::nullopt, 1e20},
      {json(nullptr), "", std::nullopt, std::nullopt},
      {json::array({1}), "[1]", std::nullopt, std::nullopt},
      {json(1e300), "1e+300", std::nullopt, 1e300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(api::value_text(c.in), c.text);
    // An empty optional in the table means the conversion has to throw.
    if (c.whole) {
      EXPECT_EQ(api::value_int(c.in), *c.whole);
    } else {
      EXPECT_THROW(api::value_int(c.in), api::ConversionError);
    }
    if (c.real) {
      EXPECT_DOUBLE_EQ(api::value_real(c.in), *c.real);
    } else {
      EXPECT_THROW(api::value_real(c.in), api::ConversionError);
    }
  }
}

TEST(BodyValues, TrimsUnicodeWhiteSpaceOnly) {
  // The literals are split because a hex escape takes in all hex digits that follow: \xA0 directly
  // before a would be read as one escape.
  EXPECT_EQ(api::trim_white(" \t\xC2\xA0" "a b\xE2\x80\x83\n"), "a b");
  EXPECT_EQ(api::trim_white("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
  EXPECT_EQ(api::trim_white("\xC2"), "\xC2");                           // a cut sequence stays
  EXPECT_EQ(api::trim_white("\xC2\xA0"), "");
}
