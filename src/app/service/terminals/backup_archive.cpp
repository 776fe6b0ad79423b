/*
 * Backs up one terminal into a ZIP archive of CSV members and a meta.json, and deletes archives
 * past their retention. make_backup reserves a file name, composes the archive in memory with
 * ZipWriter, writes it out, records it in the backup table and only then prunes. Up to the closing
 * of the file, a failure removes the reserved file again. The time used for names and member dates
 * comes from now(), which a replaceable clock function shared under a mutex can override.
 */
#include "app/service/terminals/backup_archive.hpp"

#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "base/json_text.hpp"
#include "app/service/terminals/driver.hpp"
#include "app/service/terminals/archive_csv.hpp"
#include "app/storage/devices.hpp"
#include "base/text.hpp"

#include <openssl/evp.h>
#include <zip.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace talvo::app::service::terminals {

namespace fs = std::filesystem;
using storage::Value;

namespace {

constexpr long long DEFAULT_RETENTION_DAYS = 30;

std::mutex& clock_mutex() {
  // Allocated once and never destroyed, so it stays usable while other static objects are torn
  // down at exit.
  static auto* m = new std::mutex();
  return *m;
}
std::function<std::time_t()>& clock_fn() {
  static auto* f = new std::function<std::time_t()>();
  return *f;
}

std::time_t now() {
  std::function<std::time_t()> f;
  {
    std::lock_guard<std::mutex> lk(clock_mutex());
    // The function is copied under the lock and called after its release, so a clock that takes
    // long, or sets the clock itself, does not block on this mutex. With none set, the system time
    // is used.
    f = clock_fn();
  }
  return f ? f() : std::time(nullptr);
}

// Local time as a sortable text: 14:07:09 on 5 March 2024 gives 20240305-140709. localtime_r need
// not read the time zone setting again by itself, so tzset is called first.
std::string local_stamp(std::time_t t) {
  ::tzset();
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// A stored value as a CSV field: NULL empty, numbers in decimal, text and bytes as they are.
std::string field_text(const Value& v) { return v.is_null() ? std::string() : v.as_text(); }

std::string base64(const storage::Blob& bytes) {
  if (bytes.empty()) return {};
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends. Five bytes need 4 * ((5 + 2) / 3) + 1 = 9; the call returns 8, and the resize below
  // drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Tells which settings stay out of meta.json. The words match anywhere in the lower-cased key, so
// Smtp_Password is caught, while the names in the last line must match whole.
bool secret_setting(const std::string& key) {
  const std::string k = base::lower(key);
  for (const char* word : {"token", "secret", "password", "credential"})
    if (k.find(word) != std::string::npos) return true;
  return k == "security_pin_hash" || k == "breakglass_nonce" || k == "breakglass_ts";
}

// A ZIP archive composed in memory: members are added whole, DEFLATE at the default level,
// each dated with the clock at the moment it is added.
class ZipWriter {
 public:
  ZipWriter() {
    zip_error_t err;
    zip_error_init(&err);
    src_ = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!src_) fail(err);
    za_ = zip_open_from_source(src_, ZIP_TRUNCATE, &err);
    // Only a successful open takes over the source. On failure it is still owned here, and the
    // destructor will not run for a constructor that throws.
    if (!za_) {
      zip_source_free(src_);
      src_ = nullptr;
      fail(err);
    }
    zip_source_keep(src_);  // the bytes are read back after zip_close
  }
  ~ZipWriter() {
    // zip_discard gives up the archive's own reference to the source, and zip_source_free the one
    // taken by zip_source_keep. After finish() za_ is null and only the second is left.
    if (za_) zip_discard(za_);
    if (src_) zip_source_free(src_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  void add(const char* name, std::string data) {
    // The library reads the bytes only in zip_close and makes no copy, so they must stay at one
    // address until then. Each string has its own heap object because a growing vector of plain
    // strings would move short texts, which live inside the string itself.
    members_.push_back(std::make_unique<std::string>(std::move(data)));
    const std::string& d = *members_.back();
    zip_source_t* s = zip_source_buffer(za_, d.data(), d.size(), 0);
    if (!s) throw std::runtime_error(std::string("backup archive: ") + zip_strerror(za_));
    const zip_int64_t idx = zip_file_add(za_, name, s, 0);
    // The archive owns the member's source only once the add has succeeded.
    if (idx < 0) {
      zip_source_free(s);
      throw std::runtime_error(std::string("backup archive: ") + zip_strerror(za_));
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, 0) < 0 || zip_file_set_mtime(za_, i, now(), 0) < 0)
      throw std::runtime_error(std::string("backup archive: ") + zip_strerror(za_));
  }

  // Writes the central directory and hands back the archive's bytes.
  std::string finish() {
    // The members are compressed and written into src_ here. A failed close leaves the archive
    // open, so za_ is cleared only after success and the destructor discards it otherwise.
    if (zip_close(za_) < 0) throw std::runtime_error(std::string("backup archive: ") + zip_strerror(za_));
    za_ = nullptr;
    members_.clear();
    zip_stat_t st;
    if (zip_source_open(src_) < 0) throw source_error();
    std::string out;
    // The size may be read only when its valid flag is set.
    if (zip_source_stat(src_, &st) < 0 || !(st.valid & ZIP_STAT_SIZE)) {
      zip_source_close(src_);
      throw source_error();
    }
    out.resize(st.size);
    const zip_int64_t n = zip_source_read(src_, out.data(), out.size());
    zip_source_close(src_);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) throw source_error();
    return out;
  }

 private:
  [[noreturn]] static void fail(zip_error_t& err) {
    // The text is copied before zip_error_fini, which may free the storage behind it.
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw std::runtime_error("backup archive: " + text);
  }
  std::runtime_error source_error() {
    return std::runtime_error(std::string("backup archive: ") + zip_error_strerror(zip_source_error(src_)));
  }

  zip_source_t* src_ = nullptr;
  zip_t* za_ = nullptr;
  std::vector<std::unique_ptr<std::string>> members_;
};

// Creates a new file for the archive: `stem`.zip, or `stem`-1.zip, `stem`-2.zip, ... when
// the name is taken. Returns the open descriptor and its path.
std::pair<int, fs::path> reserve_file(const fs::path& dir, const std::string& stem) {
  // The first try uses the bare stem; numbers from 1 up follow only while names are taken.
  for (int n = 0; n < 100000; ++n) {
    std::string name = stem;
    if (n) {
      name += '-';
      name += std::to_string(n);
    }
    name += ".zip";
    fs::path p = dir / name;
    // O_EXCL makes the test and the creation one step, so two backups started in the same second
    // cannot get the same file. Mode 0600 leaves it to the owner alone.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return {fd, p};
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "backup file " + p.string());
  }
  throw std::runtime_error("no free backup file name for " + stem);
}

void write_all(int fd, const std::string& data, const fs::path& p) {
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than offered, so each pass continues after those already written.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "backup file " + p.string());
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// An empty function brings back the system time.
void _set_backup_clock(std::function<std::time_t()> clock) {
  std::lock_guard<std::mutex> lk(clock_mutex());
  clock_fn() = std::move(clock);
}

// Makes a serial usable in a file name: AB/12é becomes AB_12_, the two bytes of é giving one
// underscore. Different serials can end up alike, as A/1 and A:1 both give A_1; reserve_file then
// keeps their files apart.
std::string _backup_name_part(const std::string& serial) {
  std::string out;
  for (std::size_t i = 0; i < serial.size();) {
    const auto c = static_cast<unsigned char>(serial[i]);
    // isalnum follows the locale and might accept bytes of 0x80 and above, so these are ruled out
    // separately.
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == '.' || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
      out.push_back('_');
      ++i;
      if (c >= 0xc0)
        while (i < serial.size() && (static_cast<unsigned char>(serial[i]) & 0xc0) == 0x80) ++i;
    }
  }
  return out;
}

nlohmann::ordered_json make_backup(const std::string& serial, const std::string& db_path,
                                   const std::string& scope_in) {
  // An unknown scope counts as "all", the fullest backup, and the name, the row and the result
  // then say "all" as well.
  const std::string scope =
      (scope_in == "users" || scope_in == "attendance" || scope_in == "all") ? scope_in : "all";
  const fs::path dir = _dirs().first;
  fs::create_directories(dir);
  if (serial == "." || serial == "..")
    return nlohmann::ordered_json{{"ok", false}, {"error", "serial cannot name a backup file"}};
  // Taken once, so the file name and the "created" entry in meta.json agree even if the work runs
  // into the next second.
  const std::string stamp = local_stamp(now());
  const std::string stem = _backup_name_part(serial) + "-" + scope + "-" + stamp;

  auto conn = storage::connect(db_path);
  const auto dev = storage::get_device(conn, serial);
  if (!dev) return nlohmann::ordered_json{{"ok", false}, {"error", "device not found"}};
  const Value status = dev->at("status");

  const bool with_users = scope == "users" || scope == "all";
  const bool with_attendance = scope == "attendance" || scope == "all";
  long long user_count = 0, template_count = 0, attendance_count = 0;

  // The file exists from here on, still empty, so whatever fails while it is being filled must
  // pass through the catch block that removes it.
  auto [fd, path] = reserve_file(dir, stem);
  try {
    ZipWriter zip;
    if (with_users) {
      // This member and attendance.csv open with a byte-order mark, templates.csv does not;
      // parse_csv accepts both forms.
      std::string csv(UTF8_BOM);
      csv_append_record(csv, {"pin", "name", "card_no", "privilege", "password", "group"});
      // The user table is taken whole, while templates and attendance are narrowed to this serial.
      // The word group is an SQL keyword and needs its quotes.
      auto st = conn.prepare("SELECT pin, name, card_no, privilege, password, \"group\" FROM user ORDER BY pin");
      while (st.step()) {
        const auto r = st.row();
        csv_append_record(csv, {field_text(r[0]), field_text(r[1]), field_text(r[2]), field_text(r[3]),
                                field_text(r[4]), field_text(r[5])});
        ++user_count;
      }
      zip.add("users.csv", std::move(csv));

      std::string tcsv;
      csv_append_record(tcsv, {"pin", "finger_id", "template"});
      // The join replaces the internal user id with the PIN, the key that users.csv carries too. A
      // template without a matching user row is left out.
      auto ts = conn.prepare(
          "SELECT u.pin, t.finger_id, t.template FROM template t JOIN user u ON u.id = t.user_id "
          "WHERE t.device_serial = ? ORDER BY u.pin, t.id");
      ts.bind(1, serial);
      while (ts.step()) {
        const auto r = ts.row();
        // Template bytes are encoded because parse_csv refuses a member that is not valid UTF-8.
        csv_append_record(tcsv, {field_text(r[0]), field_text(r[1]),
                                 r[2].is_null() ? std::string() : base64(r[2].as_blob())});
        ++template_count;
      }
      zip.add("templates.csv", std::move(tcsv));
    }
    if (with_attendance) {
      std::string csv(UTF8_BOM);
      csv_append_record(csv, {"device_serial", "pin", "timestamp", "verify_method", "punch_type"});
      auto st = conn.prepare(
          "SELECT device_serial, pin, timestamp, verify_method, punch_type FROM attendance "
          "WHERE device_serial = ? ORDER BY timestamp, id");
      st.bind(1, serial);
      while (st.step()) {
        const auto r = st.row();
        csv_append_record(csv, {field_text(r[0]), field_text(r[1]), field_text(r[2]), field_text(r[3]),
                                field_text(r[4])});
        ++attendance_count;
      }
      zip.add("attendance.csv", std::move(csv));
    }

    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    for (const auto& r : conn.query("SELECT key, value FROM setting ORDER BY rowid")) {
      const std::string key = r[0].as_text();
      if (secret_setting(key)) continue;
      // A NULL setting becomes a JSON null and so stays distinct from an empty text.
      settings[key] = r[1].is_null() ? nlohmann::ordered_json() : nlohmann::ordered_json(r[1].as_text());
    }
    // Composed last because the counts are known only after the members are built; a part outside
    // the scope reports 0.
    nlohmann::ordered_json meta;
    meta["serial"] = serial;
    meta["created"] = stamp;
    meta["scope"] = scope;
    meta["settings"] = std::move(settings);
    meta["users"] = user_count;
    meta["attendance"] = attendance_count;
    meta["device_status"] = status.is_null() ? nlohmann::ordered_json() : nlohmann::ordered_json(status.as_text());
    meta["templates"] = template_count;
    zip.add("meta.json", base::compact_ascii_json(meta));

    write_all(fd, zip.finish(), path);
    // close can report a write error that write did not, so its result counts as well. fd becomes
    // -1 on both paths, which keeps the handler below from closing the same number twice.
    if (::close(fd) < 0) {
      fd = -1;
      throw std::system_error(errno, std::generic_category(), "backup file " + path.string());
    }
    fd = -1;
  } catch (...) {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove(path, ec);
    throw;
  }

  // The row is added only after the archive is complete and closed, so it does not point at a
  // half-written file.
  conn.execute(
      "INSERT INTO backup (device_serial, kind, file_path, user_count, attendance_count) VALUES (?, ?, ?, ?, ?)",
      {serial, scope, path.string(), user_count, attendance_count});
  // Committed before pruning, so the rollback below can undo only the pruning's own changes.
  conn.commit();

  try {
    prune_backups(conn);
  } catch (const std::exception& e) {
    // The archive and its row are kept; a failed clean-up must not stop the change that
    // asked for this backup.
    app::runtime::log("api")->warn("backup {}: pruning old archives failed: {}", path.filename().string(), e.what());
    try {
      // A rollback that fails is ignored as well, since the backup itself is already committed.
      conn.rollback();
    } catch (...) {
    }
  }

  nlohmann::ordered_json out;
  out["ok"] = true;
  out["file"] = path.filename().string();
  out["scope"] = scope;
  out["users"] = user_count;
  out["attendance"] = attendance_count;
  out["device_status"] = status.is_null() ? nlohmann::ordered_json() : nlohmann::ordered_json(status.as_text());
  return out;
}

// Removes each expired file and then its row, and commits once at the end. An error on the way
// leaves the row deletions uncommitted although some files are gone; after a rollback the next run
// finds those files missing, accepts that and deletes their rows.
void prune_backups(storage::Connection& conn) {
  long long days = DEFAULT_RETENTION_DAYS;
  auto row = conn.query_one("SELECT value FROM setting WHERE key='backup_retention_days'");
  // A missing or NULL setting keeps the default, which gives the modifier "-30 days" in the query
  // below.
  if (row && !(*row)[0].is_null()) {
    const std::string text = (*row)[0].as_text();
    if (auto n = base::parse_whole_number(text)) {
      days = *n;
    } else {
      // One bad value must not keep the server down at every start.
      app::runtime::log("api")->warn("backup retention: '{}' is not a whole number of days — using {}", text,
                                    DEFAULT_RETENTION_DAYS);
    }
  }
  // A negative number makes "--N days", which SQLite does not take: the comparison is with
  // NULL and nothing expires.
  auto old = conn.query("SELECT id, file_path FROM backup WHERE created_at < datetime('now', ?)",
                        {Value(std::string("-").append(std::to_string(days)).append(" days"))});
  for (const auto& r : old) {
    const std::string path = r.value_or<std::string>("file_path", "");
    // A file that is already gone counts as removed; any other failure stops the run with this row
    // still in place.
    if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT)
      throw std::system_error(errno, std::generic_category(), "removing backup " + path);
    conn.execute("DELETE FROM backup WHERE id = ?", {r["id"]});
  }
  conn.commit();
}

}  // namespace talvo::app::service::terminals
