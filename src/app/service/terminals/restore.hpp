// Restore from a backup archive: reading an archive held in memory, and writing chosen
// employees, their templates and their punches back into the database.
#pragma once

#include "app/service/terminals/archive_csv.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::service::terminals {

// What an archive holds. `serial` and `scope` are the members of `meta.json` exactly as
// found there (any JSON value), "" and "all" when it has none.
struct BackupContents {
  std::vector<CsvRecord> users;
  std::vector<CsvRecord> templates;
  std::vector<CsvRecord> attendance;
  nlohmann::ordered_json serial = "";
  nlohmann::ordered_json scope = "all";

  // {"users", "templates", "attendance", "serial", "scope"}.
  nlohmann::ordered_json to_json() const;
};

// What one archive may hold: the bytes each member inflates to, the bytes of the members read
// together, and the rows of the three CSV members together. The largest archive a terminal
// makes (3,000 employees with ten fingers' templates each, about 2.7 KiB a template row, and
// 100,000 punches: about 133,000 rows and 90 MiB) stays inside them.
inline constexpr std::uint64_t RESTORE_MEMBER_LIMIT = 96ull << 20;
inline constexpr std::uint64_t RESTORE_TOTAL_LIMIT = 112ull << 20;
inline constexpr std::size_t RESTORE_ROW_LIMIT = 200000;

// Reads an archive from memory. Only the root members `users.csv`, `templates.csv`,
// `attendance.csv` and `meta.json` are inflated, after their recorded sizes have been checked
// against the limits; reading stops at the recorded size too, and at the row limit. Missing
// members give empty lists; a `meta.json` that cannot be read or parsed, or nests deeper than 64 levels, counts
// as {}. Throws std::runtime_error
// with a readable text when the bytes are no ZIP archive, a member read is damaged, encrypted
// or compressed in a way not supported, a limit is passed, a CSV member is not UTF-8 or ends
// inside a quoted field, or `meta.json` is JSON but not an object.
BackupContents parse_backup_zip(std::string_view data);

// Writes the selected records in one transaction and returns
// {"added_users", "added_templates", "added_attendance", "skipped_attendance"}.
// `pins`: a list of texts or numbers; an empty list or null selects every record.
// Employees are inserted or updated by PIN (a new one "synced" and marked as on a terminal;
// an existing one only takes name, card and privilege); a record with an empty PIN writes
// nothing. Templates are stored under `device_serial`, or "" without one. Punches (only with
// `include_attendance`) go onto `device_serial`, or their own trimmed `device_serial`; a punch
// whose terminal has no address, whose PIN is empty or whose time is not a
// "%Y-%m-%d %H:%M:%S" date-time is counted in `skipped_attendance`; one already stored counts
// nowhere. A privilege or finger index that is not a whole number, or any database error,
// throws and leaves the database as it was.
nlohmann::ordered_json apply_restore(const std::string& db_path, const std::vector<CsvRecord>& users,
                                     const std::vector<CsvRecord>& attendance, const nlohmann::json& pins,
                                     bool include_attendance,
                                     const std::optional<std::string>& device_serial = std::nullopt,
                                     const std::vector<CsvRecord>& templates = {});

// Base64 read leniently: characters outside the alphabet are passed over and the text ends
// at its padding; a text that still does not decode (a character outside ASCII, a dangling
// last group) gives empty bytes.
std::string _lenient_base64(std::string_view text);

// True for a canonical "%Y-%m-%d %H:%M:%S" text naming a real date and time.
bool _is_punch_time(std::string_view text);

}  // namespace talvo::app::service::terminals
