// Files a killed process leaves behind in the server's own folders: a report's temporary
// file, a backup archive written without its row, a firmware upload's temporary file.
#pragma once

#include "app/storage/db.hpp"

#include <cstddef>
#include <filesystem>

namespace talvo::app::service::maintenance {

// Removes, directly inside each folder and only among regular files of the shapes the server
// itself makes:
// - in `reports_dir`, the hidden temporary files of report creation (".<kind>-<format>-"
//   and six letters or digits);
// - in `backup_dir`, the archives ("<serial>-<scope>-YYYYMMDD-HHMMSS[-n].zip") whose file
//   name no `backup` row names;
// - in `firmware_dir`, the temporary files of firmware uploads.
// Every other file, and every folder, is left alone; a folder that is missing counts as
// empty. Returns how many files were removed; a file that cannot be removed is passed over.
std::size_t remove_leftovers(storage::Connection& conn, const std::filesystem::path& reports_dir,
                             const std::filesystem::path& backup_dir, const std::filesystem::path& firmware_dir);

}  // namespace talvo::app::service::maintenance
