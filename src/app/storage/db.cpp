#include "app/storage/db.hpp"
#include "app/storage/faults.hpp"
#include "app/storage/kept.hpp"
#include "base/text.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <mutex>
#include <unordered_map>

namespace talvo::app::storage {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- errors

namespace {
// Defined with the kept connections below. Returns the path of a database file that
// start-up made and that was removed under the handle.
std::optional<std::string> note_failure(sqlite3* db, int code);
}  // namespace

void throw_db_error(sqlite3* db, int rc) {
  if (db != nullptr) {
    int ext = sqlite3_extended_errcode(db);
    const int code = ext != 0 ? ext : rc;
    if (auto missing = note_failure(db, code)) throw DatabaseMissing(*missing);
    throw DbError(sqlite3_errmsg(db), code);
  }
  throw DbError(sqlite3_errstr(rc), rc);
}

// ---------------------------------------------------------------- Value

namespace {

std::string real_text(double d) {
  // Shortest text that reads back as the same number, like SQLite's "%!.15g".
  char buf[64];
  for (int prec = 15; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string s = buf;
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::int64_t Value::as_int() const {
  switch (type()) {
    case Type::Null:
      throw DbError("NULL value where a number was expected");
    case Type::Integer:
      return std::get<std::int64_t>(v_);
    case Type::Real:
      return static_cast<std::int64_t>(std::get<double>(v_));
    case Type::Text:
    case Type::Blob: {
      std::string s = as_text();
      if (s.find_first_of(".eE") != std::string::npos)
        return static_cast<std::int64_t>(std::strtod(s.c_str(), nullptr));
      return std::strtoll(s.c_str(), nullptr, 10);
    }
  }
  return 0;
}

double Value::as_real() const {
  switch (type()) {
    case Type::Null:
      throw DbError("NULL value where a number was expected");
    case Type::Integer:
      return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::Real:
      return std::get<double>(v_);
    case Type::Text:
      return std::strtod(std::get<std::string>(v_).c_str(), nullptr);
    case Type::Blob: {
      const Blob& b = std::get<Blob>(v_);
      return std::strtod(std::string(b.begin(), b.end()).c_str(), nullptr);
    }
  }
  return 0;
}

std::string Value::as_text() const {
  switch (type()) {
    case Type::Null:
      throw DbError("NULL value where a text was expected");
    case Type::Integer:
      return std::to_string(std::get<std::int64_t>(v_));
    case Type::Real:
      return real_text(std::get<double>(v_));
    case Type::Text:
      return std::get<std::string>(v_);
    case Type::Blob: {
      const Blob& b = std::get<Blob>(v_);
      return std::string(b.begin(), b.end());
    }
  }
  return {};
}

Blob Value::as_blob() const {
  switch (type()) {
    case Type::Null:
      throw DbError("NULL value where bytes were expected");
    case Type::Blob:
      return std::get<Blob>(v_);
    default: {
      std::string s = as_text();
      return Blob(s.begin(), s.end());
    }
  }
}

nlohmann::ordered_json Value::to_json() const {
  switch (type()) {
    case Type::Null:
      return nullptr;
    case Type::Integer:
      return std::get<std::int64_t>(v_);
    case Type::Real:
      return std::get<double>(v_);
    case Type::Text:
      return std::get<std::string>(v_);
    case Type::Blob:
      return base::to_hex(std::get<Blob>(v_).data(), std::get<Blob>(v_).size());
  }
  return nullptr;
}

// ---------------------------------------------------------------- Row

const std::vector<std::string>& Row::columns() const {
  static const std::vector<std::string> none;
  return columns_ ? *columns_ : none;
}

std::optional<std::size_t> Row::index_of(std::string_view name) const noexcept {
  if (!columns_) return std::nullopt;
  const auto& cols = *columns_;
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (cols[i] == name) return i;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(cols[i][k])) ==
             std::tolower(static_cast<unsigned char>(name[k]));
    if (same) return i;
  }
  return std::nullopt;
}

const Value& Row::operator[](std::string_view name) const {
  auto i = index_of(name);
  if (!i) throw DbError("no such column: " + std::string(name));
  return values_[*i];
}

const Value& Row::operator[](std::size_t pos) const {
  if (pos >= values_.size()) throw DbError("column index out of range: " + std::to_string(pos));
  return values_[pos];
}

nlohmann::ordered_json Row::to_json() const {
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  const auto& cols = columns();
  for (std::size_t i = 0; i < values_.size() && i < cols.size(); ++i)
    obj[cols[i]] = values_[i].to_json();
  return obj;
}

nlohmann::ordered_json rows_to_json(const std::vector<Row>& rows) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& r : rows) arr.push_back(r.to_json());
  return arr;
}

// ---------------------------------------------------------------- Statement

namespace {

// First keyword of a statement, upper-cased, after blanks and comments.
std::string first_keyword(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';' || c == '(') {
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++]))));
  return word;
}

// Defined with the hooks below.
bool prepared_punch_delete(sqlite3* db, bool clear_only);
void note_punch_change(sqlite3* db);

}  // namespace

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn) {
  conn.require_open();
  std::string kw = first_keyword(sql);
  const bool may_change = kw == "INSERT" || kw == "UPDATE" || kw == "DELETE" || kw == "REPLACE" || kw == "WITH";
  if (may_change) prepared_punch_delete(conn.db_, true);
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn.db_, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw_db_error(conn.db_, rc);
  }
  if (stmt_ == nullptr) throw DbError("empty statement");
  data_change_ = may_change && (kw != "WITH" || !sqlite3_stmt_readonly(stmt_));
  deletes_punches_ = may_change && prepared_punch_delete(conn.db_, false);
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      data_change_(other.data_change_),
      deletes_punches_(other.deletes_punches_),
      started_(other.started_),
      columns_(std::move(other.columns_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    conn_ = other.conn_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    data_change_ = other.data_change_;
    deletes_punches_ = other.deletes_punches_;
    started_ = other.started_;
    columns_ = std::move(other.columns_);
  }
  return *this;
}

Statement& Statement::bind(int pos, const Value& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case Value::Type::Null:
      rc = sqlite3_bind_null(stmt_, pos);
      break;
    case Value::Type::Integer:
      rc = sqlite3_bind_int64(stmt_, pos, std::get<std::int64_t>(v.raw()));
      break;
    case Value::Type::Real:
      rc = sqlite3_bind_double(stmt_, pos, std::get<double>(v.raw()));
      break;
    case Value::Type::Text: {
      const auto& s = std::get<std::string>(v.raw());
      rc = sqlite3_bind_text64(stmt_, pos, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case Value::Type::Blob: {
      const auto& b = std::get<Blob>(v.raw());
      rc = sqlite3_bind_blob64(stmt_, pos, b.data(), b.size(), SQLITE_TRANSIENT);
      break;
    }
  }
  if (rc != SQLITE_OK) throw_db_error(conn_->db_, rc);
  return *this;
}

Statement& Statement::bind(std::string_view name, const Value& v) {
  std::string n(name);
  int pos = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (pos == 0 && !n.empty() && n[0] != ':' && n[0] != '@' && n[0] != '$') {
    for (char prefix : {':', '@', '$'}) {
      pos = sqlite3_bind_parameter_index(stmt_, (std::string(1, prefix) + n).c_str());
      if (pos != 0) break;
    }
  }
  if (pos == 0) throw DbError("no such parameter: " + n);
  return bind(pos, v);
}

Statement& Statement::bind_all(const Params& params) {
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(params.size()) != expected)
    throw DbError("Incorrect number of bindings supplied. The current statement uses " +
                  std::to_string(expected) + ", and there are " + std::to_string(params.size()) +
                  " supplied.");
  for (std::size_t i = 0; i < params.size(); ++i) bind(static_cast<int>(i + 1), params[i]);
  return *this;
}

Statement& Statement::bind_all(const NamedParams& params) {
  for (const auto& [name, v] : params.items) bind(name, v);
  return *this;
}

Statement& Statement::reset() {
  sqlite3_reset(stmt_);
  started_ = false;
  return *this;
}

Statement& Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
  return *this;
}

bool Statement::step() {
  if (!started_) {
    if (data_change_) conn_->begin_if_needed();
    if (deletes_punches_) note_punch_change(conn_->db_);
    started_ = true;
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // sqlite3_reset returns the same error and leaves the message in place.
  sqlite3_reset(stmt_);
  started_ = false;
  throw_db_error(conn_->db_, rc);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n != nullptr ? n : "";
}

Row Statement::row() const {
  int n = sqlite3_column_count(stmt_);
  auto& self = const_cast<Statement&>(*this);
  if (!self.columns_ || static_cast<int>(self.columns_->size()) != n) {
    auto cols = std::make_shared<std::vector<std::string>>();
    cols->reserve(n);
    for (int i = 0; i < n; ++i) cols->push_back(column_name(i));
    self.columns_ = std::move(cols);
  }
  std::vector<Value> values;
  values.reserve(n);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        values.emplace_back(static_cast<long long>(sqlite3_column_int64(stmt_, i)));
        break;
      case SQLITE_FLOAT:
        values.emplace_back(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        int len = sqlite3_column_bytes(stmt_, i);
        values.emplace_back(std::string(p, static_cast<std::size_t>(len)));
        break;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
        int len = sqlite3_column_bytes(stmt_, i);
        values.emplace_back(Blob(p, p + len));
        break;
      }
      default:
        values.emplace_back();
    }
  }
  return Row(columns_, std::move(values));
}

std::vector<Row> Statement::all() {
  std::vector<Row> rows;
  while (step()) rows.push_back(row());
  return rows;
}

int Statement::run() {
  while (step()) {
  }
  return conn_->changes();
}

// ---------------------------------------------------------------- kept connections

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

namespace {

std::atomic<std::uint64_t> settings_gen{0};
std::atomic<std::uint64_t> punch_gen{0};
std::atomic<std::uint64_t> punch_rewrite_gen{0};
std::atomic<std::uint64_t> names_gen{0};

// SQLite's own default: fold the write-ahead log into the file once a commit leaves
// this many frames in it.
constexpr int AUTOCHECKPOINT_FRAMES = 1000;
// Idle handles one thread keeps; a unit of work needs one, a unit inside a unit two.
constexpr std::size_t IDLE_PER_THREAD = 2;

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
  bool dropping = false;          // the statement being prepared drops a table
  bool punch_delete = false;      // the statement being prepared deletes punches
  bool unsound = false;           // a statement failed in a way that may stick to the handle
  bool defer_fold = false;        // the unit's commits and close leave the log to its caller
};

// A refusal to write because the file was read-only: from then on a handle opened afresh
// proves it can write before it is handed out (see open_fresh).
std::atomic<bool> read_only_seen{false};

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

Watches& watches() {
  static auto* w = new Watches;  // outlives every thread that may still close a handle
  return *w;
}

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
}

// Moves the numbers of what a commit changed; false when it changed none of them.
void count_commit(HandleWatch* watch) {
  if (watch->settings_changed) settings_gen.fetch_add(1);
  if (watch->punches_changed) punch_gen.fetch_add(1);
  if (watch->punches_rewritten) punch_rewrite_gen.fetch_add(1);
  if (watch->names_changed) names_gen.fetch_add(1);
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
      watch->punches_changed = watch->punches_rewritten = watch->names_changed = true;
      return SQLITE_OK;
    case SQLITE_ALTER_TABLE:
      watch->punches_changed = watch->punches_rewritten = watch->names_changed = true;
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
      return std::strcmp(first, "setting") == 0 ? SQLITE_IGNORE : SQLITE_OK;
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

bool is_established(const std::string& path);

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

// The idle handles of one thread, oldest first. Destroying one closes it for good.
class ThreadKeep {
 public:
  ThreadKeep() = default;
  ThreadKeep(const ThreadKeep&) = delete;
  ThreadKeep& operator=(const ThreadKeep&) = delete;
  ~ThreadKeep();

  // An idle handle on the file now at `path`; idle handles of that path that have
  // another file open are closed on the way.
  std::optional<Connection> take(const std::string& path, const FileIdentity& now) {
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

  void put(Connection conn) {
    idle_.push_back(std::move(conn));
    while (idle_.size() > IDLE_PER_THREAD) idle_.erase(idle_.begin());
  }

  void clear() { idle_.clear(); }

 private:
  std::vector<Connection> idle_;
};

// Plain flags, so they can still be read while the thread's objects are destroyed.
thread_local bool thread_keeps = false;
thread_local bool keep_gone = false;

ThreadKeep::~ThreadKeep() {
  keep_gone = true;
  clear();
}

ThreadKeep* this_thread_keep() {
  if (!thread_keeps || keep_gone) return nullptr;
  thread_local ThreadKeep keep;
  return &keep;
}

}  // namespace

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

bool is_established(const std::string& path) {
  auto& e = established();
  std::lock_guard lock(e.m);
  return e.paths.count(path) != 0;
}

}  // namespace

DatabaseMissing::DatabaseMissing(std::string path)
    : DbError("unable to open database file: " + path + " is missing", SQLITE_CANTOPEN), path_(std::move(path)) {}

void open_existing_only(const std::string& db_path) {
  auto& e = established();
  std::lock_guard lock(e.m);
  e.paths.insert(db_path);
}

StorageFault storage_fault(const std::exception& e) noexcept {
  if (dynamic_cast<const DatabaseMissing*>(&e) != nullptr) return StorageFault::missing;
  if (const auto* db = dynamic_cast<const DbError*>(&e)) {
    switch (db->code() & 0xff) {
      case SQLITE_FULL:
        return StorageFault::full;
      case SQLITE_READONLY:
        return StorageFault::read_only;
      default:
        return StorageFault::none;
    }
  }
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    if (sys->code() == std::errc::no_space_on_device) return StorageFault::full;
    if (sys->code() == std::errc::read_only_file_system) return StorageFault::read_only;
  }
  return StorageFault::none;
}

// ---------------------------------------------------------------- Connection

Connection::Connection(const std::string& path) {
  // Before SQLite's first use in the process: its memory statistics, which nothing here
  // reads, take one process-wide lock on every allocation of every connection.
  static const int no_memory_statistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)no_memory_statistics;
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

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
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

void Connection::require_open() const {
  if (db_ == nullptr) throw DbError("Cannot operate on a closed database.");
}

void Connection::begin_if_needed() {
  if (sqlite3_get_autocommit(db_)) {
    int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_db_error(db_, rc);
  }
}

void Connection::exec_script(std::string_view sql) {
  require_open();
  commit();
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_db_error(db_, rc);
}

Statement Connection::prepare(std::string_view sql) { return Statement(*this, sql); }

int Connection::execute(std::string_view sql, const Params& params) {
  auto st = prepare(sql);
  st.bind_all(params);
  return st.run();
}

int Connection::execute(std::string_view sql, const NamedParams& params) {
  auto st = prepare(sql);
  st.bind_all(params);
  return st.run();
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  auto st = prepare(sql);
  st.bind_all(params);
  return st.all();
}

std::vector<Row> Connection::query(std::string_view sql, const NamedParams& params) {
  auto st = prepare(sql);
  st.bind_all(params);
  return st.all();
}

std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  auto st = prepare(sql);
  st.bind_all(params);
  if (!st.step()) return std::nullopt;
  Row r = st.row();
  // Finish a data-changing statement (e.g. INSERT ... RETURNING) completely.
  if (st.is_data_change()) st.run();
  return r;
}

std::optional<Row> Connection::query_one(std::string_view sql, const NamedParams& params) {
  auto st = prepare(sql);
  st.bind_all(params);
  if (!st.step()) return std::nullopt;
  Row r = st.row();
  if (st.is_data_change()) st.run();
  return r;
}

void Connection::commit() {
  require_open();
  if (!sqlite3_get_autocommit(db_)) {
    int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_db_error(db_, rc);
  }
}

void Connection::rollback() {
  require_open();
  if (!sqlite3_get_autocommit(db_)) {
    int rc = sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_db_error(db_, rc);
  }
}

bool Connection::in_transaction() const noexcept {
  return db_ != nullptr && !sqlite3_get_autocommit(db_);
}

std::int64_t Connection::last_insert_rowid() const noexcept {
  return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0;
}

int Connection::changes() const noexcept { return db_ != nullptr ? sqlite3_changes(db_) : 0; }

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
      if (auto kept = keep->take(db_path, *now)) {
        watches().find(kept->handle())->use->units.fetch_add(1);
        fs::create_directories(branding);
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

void keep_connections_on_this_thread(bool keep) {
  if (keep) {
    thread_keeps = true;
    return;
  }
  if (ThreadKeep* k = this_thread_keep()) k->clear();
  thread_keeps = false;
}

std::uint64_t settings_generation() noexcept { return settings_gen.load(); }

std::uint64_t punch_generation() noexcept { return punch_gen.load(); }

std::uint64_t punch_rewrite_generation() noexcept { return punch_rewrite_gen.load(); }

std::uint64_t name_generation() noexcept { return names_gen.load(); }

}  // namespace talvo::app::storage
