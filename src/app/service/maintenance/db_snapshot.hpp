// A verified copy of the whole live database for download: made with SQLite's online backup
// into a private temporary file while the server goes on writing, and checked before it is
// handed out.
#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

namespace talvo::app::service::maintenance {

// A temporary copy on disk, removed (with any journal files SQLite left beside it) when the
// last holder lets it go.
class TempDatabaseFile {
 public:
  explicit TempDatabaseFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempDatabaseFile();
  TempDatabaseFile(const TempDatabaseFile&) = delete;
  TempDatabaseFile& operator=(const TempDatabaseFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct DbSnapshot {
  // Null when the copy failed its integrity check (the copy is already removed then).
  std::shared_ptr<TempDatabaseFile> file;
  // "morvanta_talvo_backup_" + local time "%Y%m%d_%H%M%S" + ".db".
  std::string download_name;
};

// The download name of a snapshot taken at `now`, in the server's local time.
std::string snapshot_download_name(std::time_t now);

// Copies the database at `db_path` (opened as every unit of work opens it) into a new file
// "talvo-snapshot-XXXXXX.db" in `temp_dir`, readable by the owner alone, and runs the
// integrity check on the copy, never on the live file. The name is stamped with `now`.
// Database and file-system failures throw; the temporary file is removed on every failure.
DbSnapshot take_db_snapshot(const std::string& db_path, const std::filesystem::path& temp_dir, std::time_t now);

}  // namespace talvo::app::service::maintenance
