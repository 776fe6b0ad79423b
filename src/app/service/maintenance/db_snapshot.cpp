#include "app/service/maintenance/db_snapshot.hpp"

#include "app/storage/db.hpp"
#include "app/storage/snapshot.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace talvo::app::service::maintenance {

namespace fs = std::filesystem;

TempDatabaseFile::~TempDatabaseFile() {
  std::error_code ec;
  fs::remove(path_, ec);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(path_.string() + suffix, ec);
}

std::string snapshot_download_name(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return std::string("morvanta_talvo_backup_") + stamp + ".db";
}

DbSnapshot take_db_snapshot(const std::string& db_path, const fs::path& temp_dir, std::time_t now) {
  DbSnapshot out;
  out.download_name = snapshot_download_name(now);

  // The live database first: a database that cannot be opened leaves no file behind.
  auto live = storage::connect(db_path);

  // mkstemps makes the file owner-only: the copy holds the secrets table.
  std::string pattern = (temp_dir / "talvo-snapshot-XXXXXX.db").string();
  const int fd = ::mkstemps(pattern.data(), 3);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file in " + temp_dir.string());
  ::close(fd);
  auto file = std::make_shared<TempDatabaseFile>(fs::path(pattern));

  storage::online_copy(live, pattern);
  live.close();
  const auto first = storage::integrity_check(pattern);
  if (first != std::optional<std::string>("ok")) return out;  // `file` goes, and the copy with it
  out.file = std::move(file);
  return out;
}

}  // namespace talvo::app::service::maintenance
