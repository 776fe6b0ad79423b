// Opening a database file: connect() and its pragmas, a kept handle taken up again or a
// new one proved writable after a read-only spell, and the files start-up made, which are
// never made anew once gone.
#include "app/storage/db_internal.hpp"
#include "app/storage/faults.hpp"
#include "app/storage/kept.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

namespace talvo::app::storage {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- files start-up made

namespace {

// Set by connect() right before it opens a file that must already exist.
thread_local bool open_existing_next = false;

struct Established {
  std::mutex m;
  std::set<std::string> paths;
};
Established& established() {
  static auto* e = new Established;  // outlives the threads that still connect at exit
  return *e;
}

}  // namespace

bool is_established(const std::string& path) {
  auto& e = established();
  std::lock_guard lock(e.m);
  return e.paths.count(path) != 0;
}

void open_existing_only(const std::string& db_path) {
  auto& e = established();
  std::lock_guard lock(e.m);
  e.paths.insert(db_path);
}

bool database_missing(const std::string& db_path) {
  if (!is_established(db_path)) return false;
  std::error_code ec;
  return fs::status(db_path, ec).type() == fs::file_type::not_found;
}

// ---------------------------------------------------------------- Connection

Connection::Connection(const std::string& path) {
  // Before SQLite's first use in the process: its memory statistics on, so that what its
  // caches hold can be read (sqlite3_memory_used, sqlite3_memory_highwater).
  static const int memory_statistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
  (void)memory_statistics;
  const int flags = SQLITE_OPEN_READWRITE | (std::exchange(open_existing_next, false) ? 0 : SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DbError(msg, rc);
  }
  sqlite3_extended_result_codes(db_, 1);
}

// ---------------------------------------------------------------- connect

namespace {

Connection open_with_pragmas(const std::string& db_path, bool existing_only) {
  open_existing_next = existing_only;
  Connection conn = [&] {
    try {
      return Connection(db_path);
    } catch (const DbError& e) {
      open_existing_next = false;
      std::error_code ec;
      if (existing_only && (e.code() & 0xff) == SQLITE_CANTOPEN && !fs::exists(db_path, ec)) throw DatabaseMissing(db_path);
      throw;
    }
  }();
  // The busy timeout goes first: switching to WAL needs a lock too, and without the
  // timeout a writer on another connection makes that switch fail at once.
  for (const char* pragma : {"PRAGMA busy_timeout=15000", "PRAGMA journal_mode=WAL",
                             "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
    conn.query(pragma);
  }
  return conn;
}

// A handle opened while the file was read-only makes the shared-memory file of the log
// with the file's modes of that moment, and nothing makes it writable again: every later
// handle would find the log read-only. Its modes (and the log's) follow the file's again.
void align_side_files(const std::string& db_path) {
  struct stat main_file {};
  if (::stat(db_path.c_str(), &main_file) != 0 || (main_file.st_mode & S_IWUSR) == 0) return;
  for (const char* suffix : {"-shm", "-wal"}) {
    const std::string side = db_path + suffix;
    struct stat st {};
    if (::stat(side.c_str(), &st) != 0 || (st.st_mode & S_IWUSR) != 0) continue;
    ::chmod(side.c_str(), main_file.st_mode & 0777);
  }
}

// Right after a read-only spell ends, a handle opened afresh may still refuse to write: the
// log's side files may have kept the spell's modes, and even once they are mended the first
// new handle in the process may refuse once more. So after a read-only refusal a new handle
// first shows that it can take the write lock, and is opened again when it cannot.
constexpr int READ_ONLY_REOPENS = 2;

Connection open_fresh(const std::string& db_path, bool existing_only) {
  if (!read_only_seen.load()) return open_with_pragmas(db_path, existing_only);
  // SQLite shares one view of the log's shared memory among the handles of the process on
  // a file: while another thread's new handle holds the read-only view, a handle opened now
  // gets it too. So the handles that prove themselves do so one at a time.
  static std::mutex proving;
  std::lock_guard lock(proving);
  for (int attempt = 0;; ++attempt) {
    Connection conn = open_with_pragmas(db_path, existing_only);
    if (!read_only_seen.load()) return conn;
    sqlite3* db = conn.handle();
    int rc = SQLITE_READONLY;
    if (sqlite3_db_readonly(db, "main") == 0) {
      rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) rc = sqlite3_extended_errcode(db);
    }
    if (rc == SQLITE_OK) {
      read_only_seen.store(false);
      return conn;
    }
    // Still read-only after the tries (the spell goes on), or some other failure such as a
    // busy file: the unit of work finds out for itself.
    if ((rc & 0xff) != SQLITE_READONLY || attempt == READ_ONLY_REOPENS) return conn;
    if (sqlite3_db_readonly(db, "main") == 0) align_side_files(db_path);
  }
}

}  // namespace

Connection connect(const std::string& db_path) {
  fs::path file(db_path);
  fs::path folder = file.parent_path();
  const fs::path branding = (folder.empty() ? fs::path(".") : folder) / "branding";

  if (ThreadKeep* keep = this_thread_keep()) {
    if (const auto now = file_identity(db_path)) {
      // The handle's own opening made the branding folder beside this very file.
      if (auto kept = keep->take(db_path, *now)) {
        watches().find(kept->handle())->use->units.fetch_add(1);
        return std::move(*kept);
      }
    }
  }

  // Once start-up has made the file, a missing one is refused rather than made anew (an
  // empty database would open the first-run set-up to anyone local).
  const bool existing_only = is_established(db_path);
  if (existing_only && !file_identity(db_path)) throw DatabaseMissing(db_path);
  if (!folder.empty()) fs::create_directories(folder);

  Connection conn = open_fresh(db_path, existing_only);

  fs::create_directories(branding);

  auto watch = std::make_unique<HandleWatch>();
  watch->path = db_path;
  watch->file = file_identity(db_path).value_or(FileIdentity{});
  watch->use = file_use(watch->file);
  watch->in_unit = true;
  HandleWatch* w = watch.get();
  watches().add(conn.handle(), std::move(watch));
  install_hooks(conn.handle(), w);
  w->use->units.fetch_add(1);
  return conn;
}

}  // namespace talvo::app::storage
