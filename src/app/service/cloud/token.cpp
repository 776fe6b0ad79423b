/*
 * Seals and opens a token with the key file derived from the database path, so both directions
 * must be given the same db_path.
 */
#include "app/service/cloud/token.hpp"

#include "app/storage/secrets.hpp"
#include "platform/data_protection.hpp"

namespace talvo::app::service::cloud {

std::filesystem::path token_key_file(const std::string& db_path) { return storage::secrets_key_file(db_path); }

std::string protect_token(const std::string& db_path, const std::string& token) {
  return platform::DataProtection(token_key_file(db_path)).protect(token);
}

std::string unprotect_token(const std::string& db_path, const std::string& stored) {
  // Returns before the key file is even looked up, so an empty value never reaches unprotect.
  if (stored.empty()) return {};
  return platform::DataProtection(token_key_file(db_path)).unprotect(stored);
}

}  // namespace talvo::app::service::cloud
