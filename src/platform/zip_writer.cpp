/*
 * Builds a ZIP archive in memory. Each added member goes to data_ as a local header, its name and
 * its raw deflate stream, and a matching entry goes to directory_. Finishing puts the directory
 * behind the data, adds the end record and leaves the writer empty for another archive. Sizes and
 * offsets are 32-bit fields and no ZIP64 records are written, so input beyond the limits is
 * refused with length_error.
 */
#include "platform/zip_writer.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace talvo::platform {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint16_t kVersionNeeded = 20;                    // 2.0: deflate
constexpr std::uint16_t kVersionMadeBy = (3u << 8) | 20u;       // Unix, 2.0
// Tells the reader that the member name is UTF-8; set only when the name has a byte of 0x80 or
// above.
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
constexpr std::uint16_t kMethodDeflate = 8;
// The Unix mode belongs in the upper 16 bits, and readers take it as such because kVersionMadeBy
// names Unix as the host.
constexpr std::uint32_t kExternalAttributes = 0100644u << 16;  // a plain file, rw-r--r--
// The checks refuse this value itself too, since in a 32-bit field it is the mark for ZIP64.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// The format stores numbers low byte first: put32 writes 0x04034b50 as 50 4b 03 04, which begins
// with "PK".
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool plain_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Raw DEFLATE of `data` appended to `out`; returns the number of bytes appended.
std::size_t deflate_into(std::string& out, std::string_view data, int level) {
  z_stream zs{};
  // Negative window bits select a raw stream with a 32 KiB window, without the zlib header and
  // checksum that a ZIP member must not have.
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zip: deflateInit2 failed");
  }
  const std::size_t start = out.size();
  // With room for the worst case, a single deflate call can finish the stream, so any result other
  // than Z_STREAM_END is an error.
  const uLong bound = deflateBound(&zs, static_cast<uLong>(data.size()));
  out.resize(start + bound + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data() + start);
  zs.avail_out = static_cast<uInt>(bound + 16);
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    out.resize(start);
    throw std::runtime_error("zip: deflate failed");
  }
  out.resize(start + produced);
  return produced;
}

}  // namespace

// Packs local time into two 16-bit fields, with the year counted from 1980 and seconds halved.
// 2024-05-17 13:45:31 gives the date (44 << 9) | (5 << 5) | 17 = 22705 and the time (13 << 11) |
// (45 << 5) | 15 = 28079, which reads back as 13:45:30.
std::pair<std::uint16_t, std::uint16_t> dos_date_time(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  // Years outside the seven-bit range are pinned to its ends: 1980-01-01 00:00:00 or 2107-12-31
  // 23:59:58.
  if (year < 1980) return {static_cast<std::uint16_t>((0 << 9) | (1 << 5) | 1), 0};
  if (year > 2107) {
    return {static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31),
            static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29)};
  }
  const int sec = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second
  const auto date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  const auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (sec / 2));
  return {date, time};
}

ZipWriter::ZipWriter(int level) : level_(level) {}

void ZipWriter::add(std::string_view name, std::string_view data, std::time_t mtime) {
  if (name.empty()) throw std::invalid_argument("zip: a member needs a name");
  if (name.size() > 0xFFFF) throw std::length_error("zip: member name too long");
  if (count_ >= 0xFFFF) throw std::length_error("zip: too many members");
  if (data.size() >= kMax32) throw std::length_error("zip: member too large");
  // Start of this member's local header: the directory entry points to it, and a failed add cuts
  // data_ back to it.
  const std::uint64_t offset = data_.size();
  if (offset >= kMax32) throw std::length_error("zip: archive too large");

  const std::uint16_t flags = plain_ascii(name) ? 0 : kFlagUtf8;
  const auto [date, time] = dos_date_time(mtime);
  const auto crc = static_cast<std::uint32_t>(crc32_z(0L, reinterpret_cast<const Bytef*>(data.data()), data.size()));

  put32(data_, kLocalSignature);
  put16(data_, kVersionNeeded);
  put16(data_, flags);
  put16(data_, kMethodDeflate);
  put16(data_, time);
  put16(data_, date);
  put32(data_, crc);
  // The compressed size is known only after the stream is written behind the header, so its place
  // is remembered and patched later.
  const std::size_t sizes_at = data_.size();
  put32(data_, 0);  // compressed size, filled in below
  put32(data_, static_cast<std::uint32_t>(data.size()));
  put16(data_, static_cast<std::uint16_t>(name.size()));
  put16(data_, 0);  // no extra field
  data_.append(name);
  std::size_t compressed = 0;
  try {
    compressed = deflate_into(data_, data, level_);
    if (compressed >= kMax32 || data_.size() >= kMax32) throw std::length_error("zip: archive too large");
  } catch (...) {
    // Removes the header, the name and any partial stream. The directory and the count are not
    // touched until compression has succeeded, so they need no undoing.
    data_.resize(offset);
    throw;
  }
  for (int i = 0; i < 4; ++i) data_[sizes_at + i] = static_cast<char>((compressed >> (8 * i)) & 0xFF);

  // The directory entry must repeat the flags, method, time, checksum and sizes of the local
  // header.
  put32(directory_, kCentralSignature);
  put16(directory_, kVersionMadeBy);
  put16(directory_, kVersionNeeded);
  put16(directory_, flags);
  put16(directory_, kMethodDeflate);
  put16(directory_, time);
  put16(directory_, date);
  put32(directory_, crc);
  put32(directory_, static_cast<std::uint32_t>(compressed));
  put32(directory_, static_cast<std::uint32_t>(data.size()));
  put16(directory_, static_cast<std::uint16_t>(name.size()));
  put16(directory_, 0);  // extra field
  put16(directory_, 0);  // comment
  put16(directory_, 0);  // disk number
  put16(directory_, 0);  // internal attributes
  put32(directory_, kExternalAttributes);
  put32(directory_, static_cast<std::uint32_t>(offset));
  directory_.append(name);
  ++count_;
}

void ZipWriter::add_file(std::string_view name, const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file is stored with the target's content and time.
  // Folders, devices and other kinds are refused with EISDIR.
  if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  if (!S_ISREG(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), path.string());
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), path.string());
  add(name, content, st.st_mtim.tv_sec);
}

std::string ZipWriter::finish() {
  // Checked before anything is moved out, so a refusal leaves the members in place.
  if (data_.size() + directory_.size() >= kMax32) throw std::length_error("zip: archive too large");
  std::string out = std::move(data_);
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  const auto directory_size = static_cast<std::uint32_t>(directory_.size());
  out += directory_;
  put32(out, kEndSignature);
  put16(out, 0);  // this disk
  put16(out, 0);  // disk with the directory
  put16(out, static_cast<std::uint16_t>(count_));
  put16(out, static_cast<std::uint16_t>(count_));
  put32(out, directory_size);
  put32(out, directory_offset);
  put16(out, 0);  // no comment
  // A moved-from string has no guaranteed content, so data_ is cleared explicitly; offsets of a
  // next archive must start at 0.
  data_.clear();
  directory_.clear();
  count_ = 0;
  return out;
}

}  // namespace talvo::platform
