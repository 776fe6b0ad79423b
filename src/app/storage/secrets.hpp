// Small secrets kept in the database (the connector's token, the terminals' comm keys) are
// sealed under one key file of the installation.
#pragma once

#include "app/storage/db.hpp"

#include <filesystem>
#include <string>

namespace talvo::app::storage {

// "connector.key" in the data root (the folder above the database's folder "data"); a database
// anywhere else keeps its key beside it.
std::filesystem::path secrets_key_file(const std::string& db_path);

// Seals every terminal comm key still stored in the clear (by an older version), overwriting
// the clear text in the file. Commits. The terminal rows of storage/devices.hpp carry the key
// opened, and every write there seals it.
void seal_stored_comm_keys(Connection& conn);

}  // namespace talvo::app::storage
