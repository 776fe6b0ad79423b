/*
 * Hands archive bytes to external programs and returns what they report. Three of the functions
 * first write the bytes to a TempArchive, whose local object outlives the tool's run, so the file
 * is there while it is read and the folder goes on return or throw. readable_bytes works on a file
 * already on disk and needs no copy.
 */
#include "support/zip_tools.hpp"

#include "support/pdf_tools.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace talvo::test {
namespace {

namespace fs = std::filesystem;

// A private folder holding the archive, removed with the object.
class TempArchive {
 public:
  explicit TempArchive(std::string_view bytes) {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which afterwards
    // holds the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "talvo-zip-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    dir_ = tmpl;
    path_ = dir_ / "archive.zip";
    // The unnamed stream closes at the end of this statement, so the bytes are on file before a
    // tool opens it.
    std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempArchive() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;
  std::string path() const { return path_.string(); }

 private:
  fs::path dir_, path_;
};

// sys.exit with a text prints it to stderr and exits with 1, which zip_members turns into an
// exception.
const char* const kMembers = R"PY(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit("bad member: " + bad)
    out = []
    for i in z.infolist():
        out.append({"name": i.filename, "size": i.file_size, "compress_type": i.compress_type,
                    "date_time": list(i.date_time), "data": z.read(i).hex()})
print(json.dumps(out))
)PY";

}  // namespace

ZipTest unzip_test(std::string_view archive) {
  TempArchive a(archive);
  const ToolResult r = run_tool({"unzip", "-t", a.path()}, 60);
  return {r.exit_code, r.out + r.err};
}

std::string zipinfo(std::string_view archive) {
  TempArchive a(archive);
  const ToolResult r = run_tool({"zipinfo", "-T", a.path()}, 60);
  return r.out + r.err;
}

nlohmann::json zip_members(std::string_view archive) {
  TempArchive a(archive);
  const ToolResult r = run_tool({"/usr/bin/python3", "-c", kMembers, a.path()}, 60);
  if (r.exit_code != 0) throw std::runtime_error("python3 zipfile failed: " + r.err);
  return nlohmann::json::parse(r.out);
}

std::string readable_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a leading local file header counts as an archive; one without members starts with a
  // different record and comes back raw.
  if (raw.rfind("PK\x03\x04", 0) != 0) return raw;
  return run_tool({"unzip", "-p", file.string()}, 60).out;
}

}  // namespace talvo::test
