// Checks of ZIP archives from outside: Info-ZIP's unzip and Python's zipfile module, run as
// child processes on a copy of the archive in a private folder.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>

#include <string>
#include <string_view>

namespace talvo::test {

// `unzip -t` on the archive: exit code 0 when every member tests sound, and its output.
struct ZipTest {
  int exit_code = -1;
  std::string output;
};
ZipTest unzip_test(std::string_view archive);

// `zipinfo -T` on the archive (its lines, with times written yyyymmdd.hhmmss).
std::string zipinfo(std::string_view archive);

// The members as Python's zipfile reads them, in directory order:
//   [{"name", "size", "compress_type", "date_time": [y, m, d, H, M, S], "data": the bytes in lower-case hex}]
// Throws std::runtime_error when python3 fails or the archive does not read.
nlohmann::json zip_members(std::string_view archive);

// A file's bytes as a search for a secret sees them: a ZIP archive's members unpacked
// (`unzip -p`), any other file as it is.
std::string readable_bytes(const std::filesystem::path& file);

}  // namespace talvo::test
