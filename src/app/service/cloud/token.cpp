#include "app/service/cloud/token.hpp"

#include "platform/data_protection.hpp"

namespace talvo::app::service::cloud {

std::filesystem::path token_key_file(const std::string& db_path) {
  // The database lives in the folder "data" of the data root; a database anywhere else keeps
  // its key beside it.
  const std::filesystem::path folder = std::filesystem::absolute(db_path).parent_path();
  const bool in_data_dir = folder.filename() == "data" && folder.has_parent_path() && folder.parent_path() != folder;
  return (in_data_dir ? folder.parent_path() : folder) / "connector.key";
}

std::string protect_token(const std::string& db_path, const std::string& token) {
  return platform::DataProtection(token_key_file(db_path)).protect(token);
}

std::string unprotect_token(const std::string& db_path, const std::string& stored) {
  if (stored.empty()) return {};
  return platform::DataProtection(token_key_file(db_path)).unprotect(stored);
}

}  // namespace talvo::app::service::cloud
