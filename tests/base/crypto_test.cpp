/*
 * Checks the hashing, comparison and random helpers. The digests are compared with results of
 * command-line tools, so an error shared by helper and test cannot hide.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>

namespace {

namespace base = talvo::base;

// The HMAC key is the 32-character text itself, not the 16 bytes it spells in hex.
TEST(Crypto, HelpersAgreeWithIndependentValues) {
  // echo -n 'tv.pin.1anna:1700000000' | openssl dgst -sha256 -hmac 00112233445566778899aabbccddeeff
  EXPECT_EQ(base::hmac_sha256_hex("00112233445566778899aabbccddeeff", "tv.pin.1anna:1700000000"),
            "d38027b0ac44d17c02fafa0f16ead856530744d29ad824bdb1a059cf07797380");
  // echo -n abc | sha256sum
  EXPECT_EQ(base::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(base::constant_time_equal("abc", "abc"));
  EXPECT_TRUE(base::constant_time_equal("", ""));
  EXPECT_FALSE(base::constant_time_equal("abc", "abd"));
  // Equal up to the shorter length is not enough; the lengths must match too.
  EXPECT_FALSE(base::constant_time_equal("abc", "abcd"));
  // The argument counts bytes, and each gives two digits: 16 becomes 32.
  const std::string r = base::random_hex(16);
  EXPECT_EQ(r.size(), 32u);
  EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(r, base::random_hex(16));
}

}  // namespace
