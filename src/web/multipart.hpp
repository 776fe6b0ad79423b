// Streaming multipart/form-data parser: fed the body chunk by chunk as it arrives, keeps small
// parts in memory and writes large ones to temporary files.
#pragma once

#include "web/http.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::web {

// Temporary files of one request; removed when the holder goes.
class TempFiles {
 public:
  TempFiles() = default;
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  TempFiles(TempFiles&& o) noexcept : paths_(std::move(o.paths_)) { o.paths_.clear(); }
  TempFiles& operator=(TempFiles&& o) noexcept;
  ~TempFiles() { remove_all(); }
  void add(std::filesystem::path p) { paths_.push_back(std::move(p)); }
  void adopt(TempFiles&& o);
  void remove_all() noexcept;
  const std::vector<std::filesystem::path>& paths() const { return paths_; }

 private:
  std::vector<std::filesystem::path> paths_;
};

// The boundary of a multipart/form-data Content-Type, or nullopt when the type is another one
// or names no usable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartParser {
 public:
  struct Options {
    std::size_t max_total = 512u << 20;       // whole body
    std::size_t spill_threshold = 1u << 20;   // a part growing past this goes to a temp file
    std::filesystem::path temp_dir;           // empty: the system temp dir
    std::size_t max_header_bytes = 16u << 10; // headers of one part
    std::size_t max_parts = 1000;
  };

  MultipartParser(std::string boundary, Options options);
  ~MultipartParser();
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Takes the next piece of the body. False once the body is found malformed or too large;
  // then error_status() and error() tell why and further input is ignored.
  bool feed(std::string_view chunk);
  // The body has ended: false when it ended before the closing boundary.
  bool finish();

  bool failed() const { return error_status_ != 0; }
  int error_status() const { return error_status_; }  // 413 too large, 422 malformed
  const std::string& error() const { return error_; }

  // The parts read so far (all of them after a successful finish()).
  std::vector<FormPart> take_parts() { return std::move(parts_); }
  // The temporary files written so far; the caller removes them (by dropping the holder).
  TempFiles release_temp_files() { return std::move(temp_files_); }

 private:
  enum class State { Preamble, AfterBoundary, Headers, Body, Epilogue, Failed };

  bool fail(int status, std::string message);
  bool parse_headers(std::string_view block);
  bool body_bytes(std::string_view bytes);
  bool end_part();

  std::string delimiter_;  // "\r\n--" + boundary
  Options opt_;
  State state_ = State::Preamble;
  std::string buf_;
  std::size_t total_ = 0;
  std::vector<FormPart> parts_;
  FormPart current_;
  int fd_ = -1;  // open temp file of the current part
  TempFiles temp_files_;
  int error_status_ = 0;
  std::string error_;
};

}  // namespace talvo::web
