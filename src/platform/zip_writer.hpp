// A small ZIP writer: members deflated (raw DEFLATE) with their CRC-32 and a DOS date and time in
// local time, the central directory and the end record, all built in memory. No ZIP64: an
// archive stays below 65535 members and 4 GiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace talvo::platform {

// The DOS date and time words of `t` in local time, as (date, time); seconds are kept to an even
// number; times before 1980 give 1980-01-01 00:00:00, times after 2107 give 2107-12-31 23:59:58.
std::pair<std::uint16_t, std::uint16_t> dos_date_time(std::time_t t);

class ZipWriter {
 public:
  // `level`: zlib's compression level, -1 for its default.
  explicit ZipWriter(int level = -1);

  // Adds a member named `name` (as given: the caller chooses folder parts, if any) that holds
  // `data`, dated `mtime`. A name that is not plain ASCII is marked as UTF-8.
  // Throws std::length_error when the archive would outgrow the format (no ZIP64), and
  // std::invalid_argument for an empty name.
  void add(std::string_view name, std::string_view data, std::time_t mtime);
  // Adds the file at `path` as a member named `name`, dated with the file's last modification
  // time. Throws std::system_error when the file cannot be read.
  void add_file(std::string_view name, const std::filesystem::path& path);

  std::size_t count() const { return count_; }
  // The archive: the members, the central directory and the end record. The writer is empty
  // afterwards. An archive without members is the end record alone, 22 bytes.
  std::string finish();

 private:
  int level_;
  std::string data_;       // local headers and member data
  std::string directory_;  // central directory entries
  std::size_t count_ = 0;
};

}  // namespace talvo::platform
