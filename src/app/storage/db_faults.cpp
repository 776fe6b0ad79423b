// What a failure of the storage means for a caller: the disk is full, the file is
// read-only, or the database file has gone.
#include "app/storage/faults.hpp"

#include <sqlite3.h>

#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace talvo::app::storage {

DatabaseMissing::DatabaseMissing(std::string path)
    : DbError("unable to open database file: " + path + " is missing", SQLITE_CANTOPEN), path_(std::move(path)) {}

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
    // A folder or file the server may no longer write (made read-only by hand) says the same.
    if (sys->code() == std::errc::read_only_file_system || sys->code() == std::errc::permission_denied)
      return StorageFault::read_only;
  }
  return StorageFault::none;
}

}  // namespace talvo::app::storage
