// The files that belong to table rows of this subsystem: backup archives (rows of `backup`,
// made by the device service) and stored firmware files (rows of `firmware_pkg`). A file is
// only ever found through the path its row stores, never through a name from outside; a
// removal deletes the row, commits, and then deletes the file, a file already gone counting
// as deleted. Database and file-system failures reach the caller.
#pragma once

#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::app::service::maintenance {

// ---- backup archives --------------------------------------------------------------------

// The newest `limit` archives first (a negative limit: all of them): every column of the row
// but `file_path`, then `device_name`, the current name of the terminal (null when it is no
// longer registered or has none).
nlohmann::ordered_json list_backups(storage::Connection& conn, std::int64_t limit);

// The stored path of the archive, none when there is no such row.
std::optional<std::filesystem::path> backup_file(storage::Connection& conn, std::int64_t id);

// Removes the row and then the file; false when there is no such row.
bool drop_backup(storage::Connection& conn, std::int64_t id);

// ---- firmware files ---------------------------------------------------------------------

// The largest firmware upload kept, in bytes (50 MiB, inclusive).
inline constexpr std::uint64_t FIRMWARE_MAX_BYTES = 52428800;

// Stores an uploaded firmware file through the device service under the last component of
// `name` ("firmware.bin" when the name is empty) and records it: one row per stored file, so
// an upload of a name already kept replaces the file's bytes and keeps (and refreshes) its
// row. `device_model` is the stored name up to its first "-", `version` empty, `status`
// "downloaded", `file_path` `data_dir`/firmware/<name>. Returns {"ok": true, "id", "name"},
// or {"ok": false, "error"} without writing anything for a name that names no file.
// The new file is written whole and flushed under a temporary name, then renamed over the
// old one inside the transaction that changes the row: a failed or killed upload leaves the
// file of that name and its row as they were. A write error reaches the caller as a
// std::system_error that keeps its errno (ENOSPC, EROFS, EACCES).
nlohmann::ordered_json store_firmware(storage::Connection& conn, const std::filesystem::path& data_dir,
                                      std::string_view name, std::string_view content);

// Every stored firmware row, newest first: every column but `file_path`, then `file_name`
// (the last component of the stored path, "" when it is empty).
nlohmann::ordered_json list_firmware(storage::Connection& conn);

// Removes the row and then the file; false when there is no such row.
bool drop_firmware(storage::Connection& conn, std::int64_t id);

}  // namespace talvo::app::service::maintenance
