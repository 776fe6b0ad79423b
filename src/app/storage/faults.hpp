// What the storage layer's failures mean for a caller: the disk is full, the file is
// read-only, or the database file has gone. And the rule that, once start-up has made the
// database, a connection never makes a new empty one in its place.
#pragma once

#include "app/storage/db.hpp"

#include <exception>
#include <string>

namespace talvo::app::storage {

// Thrown by connect() for a database file that start-up made and that is gone now.
class DatabaseMissing : public DbError {
 public:
  explicit DatabaseMissing(std::string path);
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// From now on connect(db_path) opens the file only when it exists: a missing file throws
// DatabaseMissing instead of becoming a new empty database. Start-up calls this once it
// has made and migrated the file.
void open_existing_only(const std::string& db_path);

// True when start-up made the database at `db_path` and its file is gone now.
bool database_missing(const std::string& db_path);

enum class StorageFault { none, full, read_only, missing };

// What an exception says about the storage: SQLite's full or read-only errors, a file
// system error for a full or read-only disk, or a database file that has gone.
StorageFault storage_fault(const std::exception& e) noexcept;

}  // namespace talvo::app::storage
