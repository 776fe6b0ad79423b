#include "app/storage/snapshot.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace talvo::app::storage {

namespace fs = std::filesystem;

namespace {

struct Handle {
  sqlite3* db = nullptr;
  ~Handle() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

bool open(Handle& h, const fs::path& path, int flags) {
  return sqlite3_open_v2(path.string().c_str(), &h.db, flags, nullptr) == SQLITE_OK;
}

// A name of its own for each attempt, so two snapshots taken at once never
// write into the same file.
fs::path temp_path_for(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return target.parent_path() /
         (target.filename().string() + "." + std::to_string(stamp) + "-" +
          std::to_string(counter.fetch_add(1)) + ".tmp");
}

bool copy_and_check(const fs::path& source, const fs::path& copy) {
  {
    Handle src, dst;
    if (!open(src, source, SQLITE_OPEN_READWRITE)) return false;
    if (!open(dst, copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) return false;
    sqlite3_backup* b = sqlite3_backup_init(dst.db, "main", src.db, "main");
    if (b == nullptr) return false;
    int rc = sqlite3_backup_step(b, -1);
    int fin = sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE || fin != SQLITE_OK) return false;
  }
  Handle check;
  if (!open(check, copy, SQLITE_OPEN_READWRITE)) return false;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(check.db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  bool ok = false;
  if (sqlite3_step(st) == SQLITE_ROW) {
    const auto* first = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    ok = first != nullptr && std::string_view(first) == "ok";
  }
  sqlite3_finalize(st);
  return ok;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  fs::remove(p.string() + "-journal", ec);
  fs::remove(p.string() + "-wal", ec);
  fs::remove(p.string() + "-shm", ec);
}

}  // namespace

std::optional<std::string> backup_db(const std::string& db_path) {
  try {
    fs::path source(db_path);
    fs::path target = source.parent_path() / "app.db.bak";
    fs::path temp = temp_path_for(target);
    // The copy holds the server secret and the password hashes: it is made owner-only before
    // anything is written into it (SQLite keeps the mode of an existing file).
    const int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    if (!copy_and_check(source, temp)) {
      remove_quietly(temp);
      return std::nullopt;
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) {
      remove_quietly(temp);
      return std::nullopt;
    }
    return target.string();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace talvo::app::storage
