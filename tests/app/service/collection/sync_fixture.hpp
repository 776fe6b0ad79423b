// Shared pieces of the attendance collection tests: a seeded database per test with
// registered terminals, and a capture of the "sync" logger's lines.
#pragma once

#include "app/runtime/logs.hpp"
#include "app/service/collection/sync_loop.hpp"
#include "app/storage/db.hpp"
#include "app/storage/schema.hpp"
#include "app/storage/storage_fixture.hpp"
#include "support/loopback.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace talvo::test::sync {

namespace storage = app::storage;

// Lines of one logger while the capture lives, as "LEVEL message" (WARNING, INFO, ERROR).
class LogCapture {
 public:
  explicit LogCapture(const std::string& name = "sync") : logger_(app::runtime::log(name)) {
    sink_ = std::make_shared<Sink>();
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lk(sink_->lines_mutex);
    return sink_->lines;
  }
  // The lines that start with `prefix` (level included, e.g. "WARNING sync ").
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(sink_->lines_mutex);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const char* level = msg.level == spdlog::level::warn ? "WARNING"
                          : msg.level == spdlog::level::err ? "ERROR"
                          : msg.level == spdlog::level::info ? "INFO"
                                                               : "OTHER";
      std::lock_guard<std::mutex> lk(lines_mutex);
      lines.push_back(std::string(level) + " " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

// A clock for the sync engine that moves only when the engine sleeps (or a test says so);
// every sleep is recorded. Installed for its lifetime.
class FakeClock {
 public:
  explicit FakeClock(double start = 1'700'000'000.0) : t_(start) {
    app::service::collection::set_clock({[this] { return now(); },
                                   [this](double s) {
                                     std::function<void(std::size_t)> fn;
                                     std::size_t n;
                                     {
                                       std::lock_guard<std::mutex> lk(mu_);
                                       sleeps_.push_back(s);
                                       t_ += s;
                                       fn = on_sleep_;
                                       n = sleeps_.size();
                                     }
                                     if (fn) fn(n);
                                   }});
  }
  ~FakeClock() { app::service::collection::set_clock({}); }
  double now() {
    std::lock_guard<std::mutex> lk(mu_);
    return t_;
  }
  void advance(double s) {
    std::lock_guard<std::mutex> lk(mu_);
    t_ += s;
  }
  std::vector<double> sleeps() {
    std::lock_guard<std::mutex> lk(mu_);
    return sleeps_;
  }
  // Called after each sleep with the number of sleeps so far.
  void on_sleep(std::function<void(std::size_t)> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    on_sleep_ = std::move(fn);
  }

 private:
  std::mutex mu_;
  double t_;
  std::vector<double> sleeps_;
  std::function<void(std::size_t)> on_sleep_;
};

// A seeded database in a folder of its own, with terminals S1, S2 and S3 on site 1 (no
// address yet) and `scan_subnet` set to this process's loopback block.
class SyncDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    seeded_ = new storage::testing::TempDir;
    auto conn = storage::connect(seeded_->file("app.db"));
    storage::seed(conn);
    // Relocation scans stay inside this process's loopback block.
    conn.execute("INSERT OR REPLACE INTO setting (key, value) VALUES ('scan_subnet', ?)", {loopback_block().network()});
    for (const char* s : {"S1", "S2", "S3"})
      conn.execute("INSERT INTO device (serial, site_id, name, ip) VALUES (?, 1, ?, '')", {s, std::string("T-") + s});
    conn.commit();
  }
  static void TearDownTestSuite() {
    delete seeded_;
    seeded_ = nullptr;
  }
  void SetUp() override {
    path_ = dir_.file("app.db");
    std::filesystem::copy_file(seeded_->file("app.db"), path_);
    conn_ = storage::connect(path_);
  }

  std::int64_t count(const std::string& sql, const storage::Params& params = {}) {
    return conn_.query_one(sql, params)->get<std::int64_t>(0);
  }

  static inline storage::testing::TempDir* seeded_ = nullptr;
  storage::testing::TempDir dir_;
  std::string path_;
  storage::Connection conn_;
};

}  // namespace talvo::test::sync
