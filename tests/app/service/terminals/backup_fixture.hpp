// A throw-away data root with a seeded database for the device-service tests, and small
// helpers to read archives independently of the server's own reader.
#pragma once

#include "app/api/config.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/terminals/driver.hpp"
#include "app/storage/db.hpp"
#include "app/storage/schema.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace talvo::test {

namespace fs = std::filesystem;

class DataRoot {
 public:
  DataRoot() {
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() / ("talvo-devsvc-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(dir_);
    app::runtime::Environment env;
    env.programdata = dir_.string();
    app::api::config::load(env);
    auto conn = app::storage::connect(db());
    app::storage::seed(conn);
  }
  ~DataRoot() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  DataRoot(const DataRoot&) = delete;
  DataRoot& operator=(const DataRoot&) = delete;

  std::string db() const { return app::runtime::DB.string(); }
  fs::path backups() const { return app::runtime::DATA_DIR / "backups"; }
  app::storage::Connection conn() const { return app::storage::connect(db()); }
  // A second, fresh database in the same root.
  std::string other_db(const std::string& name) const {
    const std::string p = (app::runtime::DATA_DIR / name / "app.db").string();
    auto c = app::storage::connect(p);
    app::storage::seed(c);
    return p;
  }
  std::string app_log() const {
    std::ifstream in(app::runtime::LOG_FILE);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path dir_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command; returns its exit status and standard output.
inline std::pair<int, std::string> run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

// Sets TZ for the lifetime of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Builds a ZIP in memory from (name, bytes) members; `deflate` false stores them; with a
// password every member is AES-256 encrypted.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members, bool deflate = true,
                            const char* password = nullptr) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  zip_source_keep(src);
  for (const auto& [name, data] : members) {
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    const zip_int64_t i = zip_file_add(za, name.c_str(), s, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (password) EXPECT_EQ(zip_file_set_encryption(za, static_cast<zip_uint64_t>(i), ZIP_EM_AES_256, password), 0);
  }
  zip_close(za);
  zip_source_open(src);
  zip_stat_t st;
  zip_source_stat(src, &st);
  std::string out(st.size, '\0');
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

// Rewrites the uncompressed size that the local header and the directory entry of `name`
// record.
inline void set_recorded_size(std::string& zip, const std::string& name, std::uint32_t size) {
  auto put32 = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  auto rd16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(zip[at]) |
                                    (static_cast<unsigned char>(zip[at + 1]) << 8));
  };
  for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
    if (zip.compare(at, 4, "PK\x03\x04") == 0 && zip.compare(at + 30, name.size(), name) == 0 &&
        rd16(at + 26) == name.size())
      put32(at + 22);
    if (zip.compare(at, 4, "PK\x01\x02") == 0 && zip.compare(at + 46, name.size(), name) == 0 &&
        rd16(at + 28) == name.size())
      put32(at + 24);
  }
}

}  // namespace talvo::test
