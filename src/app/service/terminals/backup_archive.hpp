// Backup archives: one ZIP per terminal of what the database holds for it (employees, that
// terminal's templates and punches, and a metadata member), made from the database alone.
#pragma once

#include <nlohmann/json.hpp>

#include <ctime>
#include <functional>
#include <string>

namespace talvo::app::service::terminals {

// Writes an archive of the terminal `serial` into the backup folder, records it in the
// `backup` table, commits and prunes old archives. `scope` "users", "attendance" or "all";
// any other text counts as "all".
//
// Returns {"ok": true, "file", "scope", "users", "attendance", "device_status"}, or
// {"ok": false, "error": "device not found"} for an unregistered serial (no file, no row)
// and {"ok": false, "error": "serial cannot name a backup file"} for a serial "." or "..".
// The file name is the serial with every character outside [A-Za-z0-9._-] turned into "_",
// "-", the scope, "-", the local time "%Y%m%d-%H%M%S", and ".zip"; a name already taken gets
// "-1", "-2", ... before ".zip". Database, file-system and archive errors reach the caller;
// a failure of the pruning after the row is committed is logged and the archive reported.
nlohmann::ordered_json make_backup(const std::string& serial, const std::string& db_path,
                                   const std::string& scope = "all");

// The clock that stamps archive names and dates their members. Tests put a fixed one here;
// an empty function restores the system clock.
void _set_backup_clock(std::function<std::time_t()> clock);

// The file-name form of a serial: every character outside [A-Za-z0-9._-] becomes "_".
std::string _backup_name_part(const std::string& serial);

}  // namespace talvo::app::service::terminals
