// The verified snapshot `app.db.bak` beside the database file, and the online copy and
// integrity check it is made of.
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

class Connection;

// Copies the whole database open on `source` into the database file `copy_path` (an empty or
// missing file; created when missing) with SQLite's online backup, every page in one step:
// a consistent picture of one moment while other connections go on writing. Throws DbError.
void online_copy(Connection& source, const std::string& copy_path);

// The first row of "PRAGMA integrity_check" on the database file at `path`, opened on a
// connection of its own and closed again: "ok" for a sound file; none when the check gives
// no row. Throws DbError when the file cannot be opened or checked.
std::optional<std::string> integrity_check(const std::string& path);

}  // namespace talvo::app::storage
