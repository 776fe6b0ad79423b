// A seeded database in a fresh temporary folder, installed as the configured
// database file for the duration of a test.
#pragma once

#include "app/runtime/paths.hpp"
#include "app/storage/credentials.hpp"
#include "app/storage/db.hpp"
#include "app/storage/schema.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace talvo::test {

class SeededDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("talvo-access-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    saved_db_ = app::runtime::DB;
    app::runtime::DB = dir_ / "app.db";
    auto c = open();
    app::storage::seed(c);
  }
  void TearDown() override {
    app::runtime::DB = saved_db_;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  app::storage::Connection open() const { return app::storage::connect((dir_ / "app.db").string()); }
  // An active operator with a stored hash that is not computed here (keeps tests fast).
  void add_operator(const std::string& name, const std::string& role = "admin",
                    const std::string& hash = "0123456789abcdef0123456789abcdef$"
                                              "7693ef5a8f938623ca2d42976f5b0fa9bd7499414a4f594db925c3217d5e2c99") {
    auto c = open();
    c.execute("INSERT INTO operator (username, password_hash, role, active) VALUES (?, ?, ?, 1)",
              {app::storage::Value(name), app::storage::Value(hash), app::storage::Value(role)});
    c.commit();
  }
  // Points the configured database somewhere that cannot be opened, so any read fails.
  void break_database() { app::runtime::DB = "/proc/talvo-no-such-dir/app.db"; }
  void restore_database() { app::runtime::DB = dir_ / "app.db"; }

  std::filesystem::path dir_;
  std::filesystem::path saved_db_;
};

}  // namespace talvo::test
