// A throw-away folder per test with a database path inside it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace talvo::app::storage::testing {

// Owns one folder, made on construction and deleted with its content on destruction. Declare it
// before any Connection to a file inside, since locals are destroyed in reverse order.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    // Null when no test is running; the name then falls back to "t".
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "t";
    // Parameterised tests have '/' in their names, which would otherwise nest folders.
    for (char& c : name)
      if (c == '/') c = '_';
    // The process id separates test programs running side by side, the counter separates instances
    // within one.
    path_ = std::filesystem::temp_directory_path() /
            ("talvo-storage-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" + name);
    // Clears what an aborted run with the same process id may have left.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload does not throw on a failed removal; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace talvo::app::storage::testing
