// The device service: the one way to reach a registered terminal, its backups and firmware files.
#pragma once

#include "app/storage/db.hpp"

#include <filesystem>

namespace talvo::app::service::talvo {

// Folder for backup archives; empty until the configuration sets it at load.
// Created, with its parents, when the first archive is written.
inline std::filesystem::path& BACKUP_DIR = *new std::filesystem::path();  // never destroyed
// Folder for firmware files; set the same way, created when the first file is stored.
inline std::filesystem::path& FIRMWARE_DIR = *new std::filesystem::path();

// Deletes every backup archive (file and row) older than `backup_retention_days` days
// and commits. A setting that is not a whole number counts as the default 30 (with a
// WARNING). A file that cannot be deleted, or a database error, reaches the caller.
void prune_backups(storage::Connection& conn);

}  // namespace talvo::app::service::talvo
