// What the files of the database wrapper share among themselves and nobody else reads:
// the watch attached to every handle of connect(), the hooks that fill it in, the idle
// handles a thread keeps, and the files start-up made. Include db.hpp (and kept.hpp or
// faults.hpp) everywhere else.
#pragma once

#include "app/storage/db.hpp"
#include "app/storage/kept.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace talvo::app::storage {

// What the handles of connect() in this process do with one database file.
struct FileUse {
  std::atomic<int> units{0};          // handles handed out whose unit has not ended
  std::atomic<bool> unfolded{false};  // a commit since the log was last folded in here
};

// Attached to every handle that connect() opens, for the handle's whole life.
struct HandleWatch {
  std::string path;
  FileIdentity file;  // the file the handle has open
  std::shared_ptr<FileUse> use;
  bool in_unit = false;           // handed out to a unit of work (else idle in a keep)
  bool settings_changed = false;  // a `setting` row changed since the last commit or rollback
  bool punches_changed = false;   // the same for the `attendance` table
  bool punches_rewritten = false; // a punch updated or deleted, or the table dropped or altered
  bool names_changed = false;     // a `user` or `device` row changed
  bool operators_changed = false; // an `operator` row changed
  bool dropping = false;          // the statement being prepared drops a table
  bool punch_delete = false;      // the statement being prepared deletes punches
  bool unsound = false;           // a statement failed in a way that may stick to the handle
  bool defer_fold = false;        // the unit's commits and close leave the log to its caller
};

// A refusal to write because the file was read-only: from then on a handle opened afresh
// proves it can write before it is handed out (see open_fresh).
extern std::atomic<bool> read_only_seen;

// The one record of what the handles of this process do with the file of that identity.
std::shared_ptr<FileUse> file_use(const FileIdentity& id);

// The handles of connect() that are open, with what is attached to them.
class Watches {
 public:
  void add(sqlite3* db, std::unique_ptr<HandleWatch> w) {
    std::lock_guard lock(m_);
    map_[db] = std::move(w);
  }
  HandleWatch* find(sqlite3* db) {
    std::lock_guard lock(m_);
    const auto it = map_.find(db);
    return it == map_.end() ? nullptr : it->second.get();
  }
  std::unique_ptr<HandleWatch> remove(sqlite3* db) {
    std::lock_guard lock(m_);
    auto node = map_.extract(db);
    return node ? std::move(node.mapped()) : nullptr;
  }

 private:
  std::mutex m_;
  std::unordered_map<sqlite3*, std::unique_ptr<HandleWatch>> map_;
};

Watches& watches();

// ---- hooks (db_hooks.cpp)

// After a failure on `db`: a handle the failure sticks to is not kept. Returns the path
// of a database file that start-up made and that was removed under the handle.
std::optional<std::string> note_failure(sqlite3* db, int code);

// Whether the statement just prepared on `db` deletes punches; with `clear_only` it
// only forgets what an earlier prepare noted, and says false.
bool prepared_punch_delete(sqlite3* db, bool clear_only);

// Marks the punches of the handle's open transaction as changed and rewritten.
void note_punch_change(sqlite3* db);

// Attaches the row, commit, rollback, log and authorizer hooks of a handle of connect().
void install_hooks(sqlite3* db, HandleWatch* watch);

// ---- kept connections (db_kept.cpp)

// Closes a handle of connect() for good. A handle whose file is no longer the one at
// its path closes without the checkpoint of a last close: that would fold its log into
// the old file and then delete the log file at the path, which may be a new file's.
void close_watched(sqlite3* db, std::unique_ptr<HandleWatch> watch) noexcept;

// The idle handles of one thread, oldest first. Destroying one closes it for good.
class ThreadKeep {
 public:
  ThreadKeep() = default;
  ThreadKeep(const ThreadKeep&) = delete;
  ThreadKeep& operator=(const ThreadKeep&) = delete;
  ~ThreadKeep();

  // An idle handle on the file now at `path`; idle handles of that path that have
  // another file open are closed on the way.
  std::optional<Connection> take(const std::string& path, const FileIdentity& now);

  void put(Connection conn);

  void clear() { idle_.clear(); }

 private:
  std::vector<Connection> idle_;
};

// The calling thread's keep, or none when the thread does not keep its connections.
ThreadKeep* this_thread_keep();

// ---- files start-up made (db_open.cpp)

// Whether open_existing_only() was called for the path.
bool is_established(const std::string& path);

}  // namespace talvo::app::storage
