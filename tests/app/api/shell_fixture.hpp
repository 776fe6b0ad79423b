// A fresh data root per test, loaded as the process's configuration.
#pragma once

#include "app/api/config.hpp"
#include "app/runtime/paths.hpp"
#include "app/api/live_feed.hpp"
#include "app/api/app_state.hpp"
#include "app/api/application.hpp"
#include "app/api/startup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace talvo::test {

namespace fs = std::filesystem;

// Gives each test a data root of its own inside process-wide state. SetUp makes the directory,
// loads a configuration whose programdata lies in it and empties the application state. TearDown
// resets the globals and then deletes the directory, while the loaded configuration stays until
// the next SetUp replaces it. Since that state is shared, tests built on this fixture cannot run
// side by side in one process.
inline fs::path fresh_dir(const std::string& tag) {
  std::random_device rd;
  fs::path d = fs::temp_directory_path() / ("talvo-" + tag + "-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(d);
  return d;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Polls `done` until it holds or the time runs out.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock is read, so even a zero limit gets one try.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("shell");
    app::runtime::Environment env;
    env.programdata = (dir_ / "programdata").string();
    app::api::config::load(env);
    app::api::app_state() = {};
  }
  void TearDown() override {
    app::api::live_feed::main_loop = nullptr;
    app::api::set_startup_steps(std::nullopt);
    app::api::app_state() = {};
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string app_log() const { return read_text(app::runtime::LOG_FILE); }

  fs::path dir_;
};

}  // namespace talvo::test
