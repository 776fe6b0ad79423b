/*
 * Puts a finished report on disk and into the database so that either both appear or neither does.
 * The payload is written and flushed before the transaction opens, so that disk work does not hold
 * the database write lock. Two FileGuard objects track the temporary and the reserved name, and
 * one that is still armed deletes its file when store_report unwinds. A row is committed only once
 * its complete file stands under the final name.
 */
#include "app/service/reports/store.hpp"

#include "app/storage/db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace talvo::app::service::reports {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail_errno(const std::string& what, const fs::path& p, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + p.string());
}

// write may take only part of the buffer: if 4096 of 10000 bytes are taken, the loop goes on with
// the remaining 5904. A signal that interrupts the call only repeats it.
void write_all(int fd, std::string_view bytes, const fs::path& p) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("cannot write the report file", p, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Forces the data out before the rename, so the final name does not come to stand for bytes held
  // only in memory.
  if (::fsync(fd) != 0) fail_errno("cannot flush the report file", p, errno);
}

// Removes the file when the object goes out of scope unless released.
class FileGuard {
 public:
  FileGuard() = default;
  explicit FileGuard(fs::path p) : path_(std::move(p)) {}
  ~FileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  // Deletes the file guarded so far before taking the new path, so one guard never answers for two
  // files. An empty path means nothing is guarded.
  void reset(fs::path p) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(p);
  }
  void release() { path_.clear(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The payload in a fresh hidden file of the folder.
fs::path write_temp(const fs::path& dir, std::string_view kind, std::string_view fmt, std::string_view payload,
                    FileGuard& guard) {
  // The file lies in the target folder itself because rename cannot cross file systems.
  std::string name = ".";
  name.append(kind).append("-").append(fmt).append("-XXXXXX");
  // mkostemp replaces the six X in place, so tmpl has to be writable and holds the real name
  // afterwards.
  std::string tmpl = (dir / name).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
  if (fd < 0) fail_errno("cannot create a temporary report file in", dir, errno);
  // Armed before the first byte is written, so a failed write or close leaves no partial file.
  guard.reset(tmpl);
  try {
    write_all(fd, payload, tmpl);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail_errno("cannot write the report file", tmpl, errno);
  return tmpl;
}

}  // namespace

std::string report_file_name(std::string_view kind, std::string_view fmt, std::string_view from_d,
                             std::string_view to_d, std::int64_t version) {
  std::string s;
  s.append(kind).append("-").append(fmt).append("-").append(from_d).append("-").append(to_d);
  s.append("-v").append(std::to_string(version)).append(".").append(fmt);
  return s;
}

StoredFile store_report(storage::Connection& db, const fs::path& dir, std::string_view kind,
                        std::string_view fmt, std::string_view from_d, std::string_view to_d,
                        std::string_view payload, const InsertReportRow& insert) {
  fs::create_directories(dir);
  FileGuard temp, reserved;
  const fs::path temp_path = write_temp(dir, kind, fmt, payload, temp);

  StoredFile out;
  try {
    db.execute("BEGIN IMMEDIATE");
    // The period is not part of the count: with version 3 stored for one month, the same kind and
    // format for another month starts at 4.
    const auto row = db.query_one(
        "SELECT COALESCE(MAX(version), 0) + 1 AS v FROM report WHERE kind = ? AND format = ?",
        {std::string(kind), std::string(fmt)});
    std::int64_t version = row->get<std::int64_t>("v");
    // If files with versions 4 and 5 in their names exist, EEXIST moves the loop on to 6; any
    // other error ends the call.
    for (;; ++version) {
      const fs::path p = dir / report_file_name(kind, fmt, from_d, to_d, version);
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        // Guarded only after this call has created the file itself, so cleanup cannot delete one
        // that was there before.
        reserved.reset(p);
        out.path = p;
        out.version = version;
        break;
      }
      if (errno != EEXIST) fail_errno("cannot create the report file", p, errno);
    }
    out.id = insert(db, out.version, out.path.string());
    if (::rename(temp_path.c_str(), out.path.c_str()) != 0)
      fail_errno("cannot move the report file into place:", out.path, errno);
    temp.release();  // the temporary name is gone; the final name is guarded
    db.commit();
  } catch (...) {
    // A failed BEGIN leaves nothing to roll back. An error from the rollback is swallowed so that
    // the caller gets the first failure.
    if (db.in_transaction()) {
      try {
        db.rollback();
      } catch (...) {
      }
    }
    throw;  // the guards remove the temporary and the reserved file
  }
  // Disarmed only after the commit, because a failed commit must still remove the file already
  // renamed into place.
  reserved.release();
  return out;
}

}  // namespace talvo::app::service::reports
