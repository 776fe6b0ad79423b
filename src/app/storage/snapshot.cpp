#include "app/storage/snapshot.hpp"

#include "app/storage/db.hpp"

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

// Every page of `src` into `dst` in one backup step; SQLite's result code.
int copy_pages(sqlite3* dst, sqlite3* src) {
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (b == nullptr) return sqlite3_errcode(dst);
  const int rc = sqlite3_backup_step(b, -1);
  const int fin = sqlite3_backup_finish(b);
  return rc != SQLITE_DONE ? rc : fin;
}

// The first row of the integrity check on an open handle; `rc` receives the failure code.
std::optional<std::string> first_check_row(sqlite3* db, int& rc) {
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return std::nullopt;
  }
  std::optional<std::string> first;
  rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    first = text != nullptr ? std::string(text) : std::string();
    rc = SQLITE_OK;
  } else if (rc == SQLITE_DONE) {
    rc = SQLITE_OK;
  }
  sqlite3_finalize(st);
  return first;
}

bool copy_and_check(const fs::path& source, const fs::path& copy) {
  {
    Handle src, dst;
    if (!open(src, source, SQLITE_OPEN_READWRITE)) return false;
    if (!open(dst, copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) return false;
    if (copy_pages(dst.db, src.db) != SQLITE_OK) return false;
  }
  Handle check;
  if (!open(check, copy, SQLITE_OPEN_READWRITE)) return false;
  int rc = SQLITE_OK;
  const auto first = first_check_row(check.db, rc);
  return rc == SQLITE_OK && first == "ok";
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  fs::remove(p.string() + "-journal", ec);
  fs::remove(p.string() + "-wal", ec);
  fs::remove(p.string() + "-shm", ec);
}

}  // namespace

void online_copy(Connection& source, const std::string& copy_path) {
  Handle dst;
  if (!open(dst, copy_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
    const std::string text = dst.db ? sqlite3_errmsg(dst.db) : "cannot open the copy";
    throw DbError(text, dst.db ? sqlite3_extended_errcode(dst.db) : SQLITE_CANTOPEN);
  }
  if (copy_pages(dst.db, source.handle()) != SQLITE_OK) throw_db_error(dst.db, sqlite3_extended_errcode(dst.db));
}

std::optional<std::string> integrity_check(const std::string& path) {
  Handle h;
  if (!open(h, path, SQLITE_OPEN_READWRITE)) {
    const std::string text = h.db ? sqlite3_errmsg(h.db) : "cannot open the database";
    throw DbError(text, h.db ? sqlite3_extended_errcode(h.db) : SQLITE_CANTOPEN);
  }
  int rc = SQLITE_OK;
  auto first = first_check_row(h.db, rc);
  if (rc != SQLITE_OK) throw_db_error(h.db, rc);
  return first;
}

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
