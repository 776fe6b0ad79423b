// Kept connections: the idle handles a thread hands from one unit of work to the next,
// the identity of the file a handle has open, and the close that ends a unit of work.
#include "app/storage/db_internal.hpp"
#include "app/storage/kept.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace talvo::app::storage {

// ---------------------------------------------------------------- kept connections

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

namespace {

// Idle handles one thread keeps; a unit of work needs one, a unit inside a unit two.
constexpr std::size_t IDLE_PER_THREAD = 2;

// Plain flags, so they can still be read while the thread's objects are destroyed.
thread_local bool thread_keeps = false;
thread_local bool keep_gone = false;

}  // namespace

std::shared_ptr<FileUse> file_use(const FileIdentity& id) {
  struct Uses {
    std::mutex m;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<FileUse>> map;
  };
  static auto* uses = new Uses;  // outlives the threads that still open connections at exit
  std::lock_guard lock(uses->m);
  if (uses->map.size() > 256) std::erase_if(uses->map, [](const auto& e) { return e.second.expired(); });
  auto& slot = uses->map[{id.device, id.inode}];
  auto use = slot.lock();
  if (!use) {
    use = std::make_shared<FileUse>();
    slot = use;
  }
  return use;
}

Watches& watches() {
  static auto* w = new Watches;  // outlives every thread that may still close a handle
  return *w;
}

// Closes a handle of connect() for good. A handle whose file is no longer the one at
// its path closes without the checkpoint of a last close: that would fold its log into
// the old file and then delete the log file at the path, which may be a new file's.
void close_watched(sqlite3* db, std::unique_ptr<HandleWatch> watch) noexcept {
  sqlite3_update_hook(db, nullptr, nullptr);
  sqlite3_commit_hook(db, nullptr, nullptr);
  sqlite3_rollback_hook(db, nullptr, nullptr);
  sqlite3_wal_hook(db, nullptr, nullptr);
  sqlite3_set_authorizer(db, nullptr, nullptr);
  const auto now = file_identity(watch->path);
  if (!now || *now != watch->file) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
}

std::optional<Connection> ThreadKeep::take(const std::string& path, const FileIdentity& now) {
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    HandleWatch* w = watches().find(it->handle());
    if (w == nullptr || w->path != path) continue;
    Connection found = std::move(*it);
    const bool same_file = w->file == now;
    it = idle_.erase(it);
    if (same_file) {
      w->in_unit = true;
      return found;
    }
  }
  return std::nullopt;
}

void ThreadKeep::put(Connection conn) {
  idle_.push_back(std::move(conn));
  while (idle_.size() > IDLE_PER_THREAD) idle_.erase(idle_.begin());
}

ThreadKeep::~ThreadKeep() {
  keep_gone = true;
  clear();
}

ThreadKeep* this_thread_keep() {
  if (!thread_keeps || keep_gone) return nullptr;
  thread_local ThreadKeep keep;
  return &keep;
}

void Connection::close() noexcept {
  if (db_ == nullptr) return;
  HandleWatch* watch = watches().find(db_);
  if (watch == nullptr) {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return;
  }
  if (!watch->in_unit) {  // idle in a keep that lets it go
    sqlite3* db = std::exchange(db_, nullptr);
    close_watched(db, watches().remove(db));
    return;
  }

  // The unit of work ends: its open transaction is rolled back, and on a thread that
  // keeps its connections a handle left as connect() made it goes back to the keep.
  watch->in_unit = false;
  // A handle closed for good keeps its deferral (it must not fold the log as it closes);
  // one going back to the keep folds again for the next unit.
  const bool deferred = std::exchange(watch->defer_fold, false);
  bool clean = true;
  if (!sqlite3_get_autocommit(db_))
    clean = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && sqlite3_get_autocommit(db_);
  const int units_left = watch->use->units.fetch_sub(1) - 1;
  ThreadKeep* keep = this_thread_keep();
  int foreign_keys = 0;
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &foreign_keys);
  // A handle that SQLite opened read-only stays read-only however the file changes later.
  const bool sound = !watch->unsound && sqlite3_db_readonly(db_, "main") == 0;
  if (keep == nullptr || !clean || !sound || foreign_keys != 1 || sqlite3_next_stmt(db_, nullptr) != nullptr) {
    sqlite3* db = std::exchange(db_, nullptr);
    close_watched(db, watches().remove(db));
    return;
  }
  if (deferred) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  // The last unit on the file ended: fold the log in, as closing the last connection did.
  if (units_left == 0 && !deferred && watch->use->unfolded.exchange(false))
    sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  try {
    keep->put(std::move(*this));
  } catch (...) {
    if (db_ != nullptr) close();  // no longer in a unit: closed for good
  }
}

void defer_log_folding(Connection& conn) noexcept {
  sqlite3* db = conn.handle();
  if (db == nullptr) return;
  HandleWatch* watch = watches().find(db);
  if (watch == nullptr || !watch->in_unit) return;
  watch->defer_fold = true;
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

void fold_log(const std::string& db_path) {
  Connection conn = connect(db_path);
  conn.query("PRAGMA wal_checkpoint(PASSIVE)");
}

void keep_connections_on_this_thread(bool keep) {
  if (keep) {
    thread_keeps = true;
    return;
  }
  if (ThreadKeep* k = this_thread_keep()) k->clear();
  thread_keeps = false;
}

}  // namespace talvo::app::storage
