// The verified snapshot `app.db.bak` beside the database file.
#pragma once

#include <optional>
#include <string>

namespace talvo::app::storage {

// Copies the whole database with SQLite's online backup into a temporary file
// beside `app.db.bak`, runs the integrity check on the copy and, when it
// answers "ok", renames the copy over `app.db.bak`. A copy that fails any step
// is deleted; the previous snapshot stays. Returns the snapshot's path, or
// none. Never throws and logs nothing.
std::optional<std::string> backup_db(const std::string& db_path);

}  // namespace talvo::app::storage
