// The connector token at rest: sealed under the installation's key file "connector.key" in the
// data root (the folder above the database's folder "data").
#pragma once

#include <filesystem>
#include <string>

namespace talvo::app::service::cloud {

std::filesystem::path token_key_file(const std::string& db_path);
// The stored form of a token.
std::string protect_token(const std::string& db_path, const std::string& token);
// The token of a stored value; a value stored in the clear by an older version comes back as
// it is. Throws when a sealed value does not open.
std::string unprotect_token(const std::string& db_path, const std::string& stored);

}  // namespace talvo::app::service::cloud
