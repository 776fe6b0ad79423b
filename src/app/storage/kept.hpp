// Kept connections, and the settings kept in memory beside them.
//
// On a thread that keeps its connections (keep_connections_on_this_thread), connect()
// hands out the handle that the thread's last unit of work on the same path left
// behind, instead of opening the file again. Everything the units of work rely on
// stays as if each had opened its own connection:
//  - the transaction rule of db.hpp: when a unit's handle is closed or destroyed, its
//    open transaction is rolled back right then, so a unit that failed half-way leaves
//    nothing behind and the next unit starts clean;
//  - the settings of connect(): a handle is kept only when its unit left it without an
//    open transaction, without a live statement and with foreign keys on;
//  - the file at the path: a kept handle is taken up only while the file at the path is
//    still the one it has open (same device and inode). A file that was removed or
//    replaced (a restore, a wiped data folder, a new file of the same name) is opened
//    afresh, and the handle on the old one is closed without a checkpoint, so it never
//    folds its log into the old file and then deletes the log now at the path;
//  - the write-ahead log: closing the last connection to a file folded the log into it.
//    A kept handle stays open, so when the last unit of work on a file in this process
//    ends after a commit, its handle folds the log in (a passive checkpoint) on its way
//    back to the keep.
// A thread keeps at most a couple of idle handles (a unit inside a unit needs two); the
// others are closed, and so are the kept ones when the thread ends.
#pragma once

#include "app/storage/settings.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace talvo::app::storage {

// From now on connect() on the calling thread hands out kept connections; with `keep`
// false it stops doing so and closes the thread's idle ones. The threads that serve
// requests keep theirs; other threads open and close a connection per unit of work.
void keep_connections_on_this_thread(bool keep = true);

// A number that grows after every commit, through a connection of connect(), that
// changed a row of the `setting` table (an insert, update or delete by any statement,
// whatever its SQL). Read it before reading the settings: while it stays the same, no
// such write has been committed since.
std::uint64_t settings_generation() noexcept;

// The same for the punches: a number that grows after every commit, through a connection
// of connect(), that may have changed the `attendance` table (a row inserted, updated or
// deleted by any statement, or a table dropped or altered). Changes made by other
// programs, or a file replaced at the path, do not move it.
std::uint64_t punch_generation() noexcept;

// The same for commits that did more to the punches than add rows: a punch updated or
// deleted, or the table dropped or altered. While it stays the same, the punches read
// before are all still there as they were, and every punch added since has a higher id
// (punch ids are never given twice). Rows that an INSERT OR REPLACE pushes out are not
// seen: nothing writes punches that way.
std::uint64_t punch_rewrite_generation() noexcept;

// The same for the rows of `user` and `device`, whose names the text search reads.
std::uint64_t name_generation() noexcept;

// The same for the rows of `operator` (an insert, update or delete, or the table dropped or
// altered), which a session's check reads.
std::uint64_t operator_row_generation() noexcept;

// Until the unit of work of `conn` ends, its commits and its close leave the write-ahead
// log as it is instead of folding it into the file: for a unit that something waits on (a
// terminal's session), whose caller folds the log in with fold_log() once it has let that
// go. A no-op on a connection not made by connect().
void defer_log_folding(Connection& conn) noexcept;

// Folds the write-ahead log of the database file at `db_path` into the file as far as
// readers allow it (a passive checkpoint), on a connection of its own. Throws DbError.
void fold_log(const std::string& db_path);

// The device and inode of the file at a path, or none when there is no file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::string& path);

// Every stored setting of the database file at `db_path`, kept in memory between calls.
// They are read again when a setting was written since (settings_generation() moved)
// or when the file at the path is not the one read last time (removed, or replaced by
// another file). A write made by other means (another program, a connection not opened
// by connect()) is seen only then. A failure to read reaches the caller, and the next
// call reads again.
std::shared_ptr<const Settings> cached_settings(const std::string& db_path);

}  // namespace talvo::app::storage
