/*
 * Tests sealing of secrets under a key file that is created on first need. Sealed text is "v1:"
 * followed by base64 of nonce, ciphertext and tag, and it has to open again in any instance using
 * the same key file. Text without the prefix passes through unchanged, while damaged, truncated or
 * foreign sealed values raise ProtectionError.
 */
#include "platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using talvo::platform::DataProtection;
using talvo::platform::ProtectionError;

namespace {

class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "talvo-dp-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so tmpl holds the real folder name
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

std::string decoded(const std::string& b64) {
  std::string out(b64.size(), '\0');
  // EVP_DecodeBlock returns 3 bytes per 4 characters and counts padding as zero bytes, so the '='
  // signs are subtracted below. For "QQ==" it returns 3, the last other character is at index 1, 4
  // - 1 - 1 = 2 are padding, and 1 byte remains.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  out.resize(static_cast<std::size_t>(n) - (b64.size() - b64.find_last_not_of('=') - 1));
  return out;
}

}  // namespace

TEST_F(DataProtectionTest, SealsUnderAKeyMadeOnceForTheOwnerOnly) {
  // The root folder does not exist yet, so it has to be created along with the key.
  const fs::path key = dir_ / "root" / "connector.key";
  DataProtection dp(key);
  const std::string secret = "s3cr3t-token-\xc3\xa9-0123456789";
  const std::string sealed = dp.protect(secret);
  ASSERT_EQ(sealed.rfind("v1:", 0), 0u);
  EXPECT_EQ(sealed.find("s3cr3t"), std::string::npos);
  // substr(3) drops "v1:". The secret has 26 bytes, its accented letter taking two, so 12 + 26 +
  // 16 = 54 are expected.
  EXPECT_EQ(decoded(sealed.substr(3)).size(), 12 + secret.size() + 16);  // nonce, text, tag
  EXPECT_NE(dp.protect(secret), sealed);                                   // a fresh nonce each time
  EXPECT_EQ(dp.unprotect(sealed), secret);

  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // An unchanged time after further instances have sealed and opened shows that they read the key
  // and did not write it again.
  const auto before = fs::last_write_time(key);
  EXPECT_EQ(DataProtection(key).unprotect(DataProtection(key).protect("x")), "x");  // the same key again
  EXPECT_EQ(fs::last_write_time(key), before);
  EXPECT_EQ(DataProtection(key).unprotect(sealed), secret);
}

TEST_F(DataProtectionTest, ClearTextOfAnOlderVersionAndDamagedValues) {
  DataProtection dp(dir_ / "connector.key");
  // The missing "v1:" marks these as never sealed, so they are returned as given.
  EXPECT_EQ(dp.unprotect("plain-token-from-before"), "plain-token-from-before");
  EXPECT_EQ(dp.unprotect(""), "");

  std::string sealed = dp.protect("abcdefghijklmnop");
  std::string flipped = sealed;
  // Choosing between two letters guarantees a real change. Index 10 is the eighth base64
  // character, which falls into byte 5 and so into the nonce.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // After the altered nonce come an empty body, characters outside base64, and 3 decoded bytes
  // where nonce and tag alone need 28. The last case drops the final base64 group, cutting 44
  // bytes to 42 and so shortening the tag.
  for (const std::string& bad : {flipped, std::string("v1:"), std::string("v1:!!!!"), std::string("v1:AAAA"),
                                 sealed.substr(0, sealed.size() - 4)}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(dp.unprotect(bad), ProtectionError);
  }
  // Sealed under another installation's key.
  EXPECT_THROW(DataProtection(dir_ / "other.key").unprotect(sealed), ProtectionError);
  // A key file that is not a key is refused, never replaced.
  std::ofstream(dir_ / "short.key") << "too short";
  // The temporary stream above is closed at the end of its statement, so its 9 bytes are in the
  // file by now, against the 32 of a key.
  EXPECT_THROW(DataProtection(dir_ / "short.key").protect("x"), ProtectionError);
}
