// Protection at rest for small secrets kept in the database (the cloud connector's token):
// AES-256-GCM under a random 32-byte key that lives in a file of its own, readable by the
// owner only, made on first use. A protected value is "v1:" + base64(nonce | ciphertext | tag).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvo::platform {

// A protected value that cannot be opened: damaged, or made under another key.
class ProtectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DataProtection {
 public:
  explicit DataProtection(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

  // Seals the text; makes the key file when there is none yet.
  std::string protect(std::string_view plain) const;
  // The text inside a protected value. A value without the "v1:" mark was stored in the clear
  // by an older version and is returned as it is. Throws ProtectionError when a marked value
  // does not open.
  std::string unprotect(std::string_view stored) const;
  static bool is_protected(std::string_view stored);

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::string load_or_create_key() const;
  std::filesystem::path key_file_;
};

}  // namespace talvo::platform
