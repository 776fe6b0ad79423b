/*
 * Resolves a relative database path against the working directory first, so "data/x.db" opened
 * under /srv still has a parent and yields /srv/connector.key.
 */
#include "app/storage/secrets.hpp"

namespace talvo::app::storage {

std::filesystem::path secrets_key_file(const std::string& db_path) {
  const std::filesystem::path folder = std::filesystem::absolute(db_path).parent_path();
  const bool in_data_dir = folder.filename() == "data" && folder.has_parent_path() && folder.parent_path() != folder;
  return (in_data_dir ? folder.parent_path() : folder) / "connector.key";
}

}  // namespace talvo::app::storage
