// The hooks on every handle of connect(): which commits changed a setting, a punch, a
// name or an operator (the numbers of kept.hpp), the failures after which a handle is not
// kept, and the checkpoint after a commit that left a long log.
#include "app/storage/db_internal.hpp"
#include "app/storage/kept.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace talvo::app::storage {

namespace {

std::atomic<std::uint64_t> settings_gen{0};
std::atomic<std::uint64_t> punch_gen{0};
std::atomic<std::uint64_t> punch_rewrite_gen{0};
std::atomic<std::uint64_t> names_gen{0};
std::atomic<std::uint64_t> operators_gen{0};

// SQLite's own default: fold the write-ahead log into the file once a commit leaves
// this many frames in it.
constexpr int AUTOCHECKPOINT_FRAMES = 1000;

}  // namespace

// Set on a read-only refusal (note_failure); open_fresh clears it once a new handle can write.
std::atomic<bool> read_only_seen{false};

namespace {

// ---- hooks: which commits changed a setting or a punch

void on_row_change(void* arg, int op, const char* db, const char* table, sqlite3_int64) {
  if (std::strcmp(db, "main") != 0) return;
  auto* watch = static_cast<HandleWatch*>(arg);
  if (std::strcmp(table, "setting") == 0) watch->settings_changed = true;
  if (std::strcmp(table, "attendance") == 0) {
    watch->punches_changed = true;
    if (op != SQLITE_INSERT) watch->punches_rewritten = true;
  }
  if (std::strcmp(table, "user") == 0 || std::strcmp(table, "device") == 0) watch->names_changed = true;
  if (std::strcmp(table, "operator") == 0) watch->operators_changed = true;
}

// Moves the number of each kind of change the commit made.
void count_commit(HandleWatch* watch) {
  if (watch->settings_changed) settings_gen.fetch_add(1);
  if (watch->punches_changed) punch_gen.fetch_add(1);
  if (watch->punches_rewritten) punch_rewrite_gen.fetch_add(1);
  if (watch->names_changed) names_gen.fetch_add(1);
  if (watch->operators_changed) operators_gen.fetch_add(1);
}

// Before the commit: enough where there is no write-ahead log. Where there is one,
// readers may still see the old rows until the commit has ended, so the numbers grow
// once more after it (on_wal_commit): a reader that took a number before its read sees
// it move again.
int on_commit(void* arg) {
  count_commit(static_cast<HandleWatch*>(arg));
  return 0;
}

void on_rollback(void* arg) {
  auto* watch = static_cast<HandleWatch*>(arg);
  watch->settings_changed = false;
  watch->punches_changed = false;
  watch->punches_rewritten = false;
  watch->names_changed = false;
  watch->operators_changed = false;
}

// After the commit, once other connections see it. Takes the place of SQLite's
// automatic checkpoint, which is this same hook, and so does that work too.
int on_wal_commit(void* arg, sqlite3* db, const char* name, int frames) {
  auto* watch = static_cast<HandleWatch*>(arg);
  count_commit(watch);
  on_rollback(watch);
  watch->use->unfolded.store(true);
  if (frames >= AUTOCHECKPOINT_FRAMES && !watch->defer_fold)
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

// A DELETE of every row at once skips the row hook; row by row it does not. The settings
// are few, so their deletes go row by row. The punches may be a million: a DELETE of
// punches marks a change when it is prepared, and a Statement marks one again each time
// it starts, as a later transaction may run it. A table dropped or altered changes no row
// either: such a statement marks a change when it is prepared, as it runs right after.
// A rollback takes a mark back with the changes.
int on_authorize(void* arg, int action, const char* first, const char*, const char*, const char*) {
  auto* watch = static_cast<HandleWatch*>(arg);
  const bool dropping = std::exchange(watch->dropping, false);
  switch (action) {
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_TABLE:
      // Asked next: the delete of the table's rows, which must not be refused.
      watch->dropping = true;
      watch->punches_changed = watch->punches_rewritten = true;
      watch->names_changed = watch->operators_changed = true;
      return SQLITE_OK;
    case SQLITE_ALTER_TABLE:
      watch->punches_changed = watch->punches_rewritten = true;
      watch->names_changed = watch->operators_changed = true;
      return SQLITE_OK;
    case SQLITE_DELETE:
      if (dropping || first == nullptr) return SQLITE_OK;
      if (std::strcmp(first, "attendance") == 0) {
        watch->punches_changed = true;
        watch->punches_rewritten = true;
        watch->punch_delete = true;
        return SQLITE_OK;
      }
      if (std::strcmp(first, "user") == 0 || std::strcmp(first, "device") == 0) watch->names_changed = true;
      // The settings and the operators are few: their deletes go row by row.
      return std::strcmp(first, "setting") == 0 || std::strcmp(first, "operator") == 0 ? SQLITE_IGNORE : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

// Failures after which a handle is not handed to another unit of work: the file was
// read-only, could not be read or written, looked damaged or could not be opened. The
// next unit opens the file afresh, and so sees the file as it is now.
bool sticks_to_handle(int code) {
  switch (code & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> note_failure(sqlite3* db, int code) {
  if (!sticks_to_handle(code)) return std::nullopt;
  HandleWatch* watch = watches().find(db);
  if (watch != nullptr) watch->unsound = true;
  // A handle whose file was removed under it refuses to write as if read-only.
  if (code == SQLITE_READONLY_DBMOVED && watch != nullptr && is_established(watch->path) &&
      !file_identity(watch->path))
    return watch->path;
  if ((code & 0xff) == SQLITE_READONLY) read_only_seen.store(true);
  return std::nullopt;
}

bool prepared_punch_delete(sqlite3* db, bool clear_only) {
  HandleWatch* watch = watches().find(db);
  if (watch == nullptr) return false;
  const bool was = std::exchange(watch->punch_delete, false);
  return !clear_only && was;
}

void note_punch_change(sqlite3* db) {
  if (HandleWatch* watch = watches().find(db)) watch->punches_changed = watch->punches_rewritten = true;
}

void install_hooks(sqlite3* db, HandleWatch* watch) {
  sqlite3_update_hook(db, on_row_change, watch);
  sqlite3_commit_hook(db, on_commit, watch);
  sqlite3_rollback_hook(db, on_rollback, watch);
  sqlite3_wal_hook(db, on_wal_commit, watch);
  sqlite3_set_authorizer(db, on_authorize, watch);
}

std::uint64_t settings_generation() noexcept { return settings_gen.load(); }

std::uint64_t punch_generation() noexcept { return punch_gen.load(); }

std::uint64_t punch_rewrite_generation() noexcept { return punch_rewrite_gen.load(); }

std::uint64_t name_generation() noexcept { return names_gen.load(); }

std::uint64_t operator_row_generation() noexcept { return operators_gen.load(); }

}  // namespace talvo::app::storage
