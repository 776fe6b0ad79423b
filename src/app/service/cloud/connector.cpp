#include "app/service/cloud/connector.hpp"

#include "app/runtime/logs.hpp"
#include "app/service/cloud/cycle.hpp"
#include "app/storage/kept.hpp"
#include "app/storage/settings.hpp"
#include "platform/threads.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

namespace talvo::app::service::cloud {

namespace {

// The one thread, kept so that the server's stop can join it. Left to the end of the process
// on purpose (never destroyed), like the stop signal, which is set once and never cleared.
struct AutoSyncThread {
  std::mutex mu;
  std::thread thread;
  std::shared_ptr<platform::StopEvent> ended;  // set by the thread as it returns
};
AutoSyncThread& the_thread = *new AutoSyncThread();
platform::StopEvent& cloud_sync_stop = *new platform::StopEvent();

std::string value_of(const storage::Settings& s, const char* key, const std::string& fallback = "") {
  auto it = s.find(key);
  return it == s.end() ? fallback : it->second;
}

double number_or_zero(const std::string& text) {
  try {
    const double v = std::stod(text);
    return std::isfinite(v) ? v : 0.0;
  } catch (const std::exception&) {
    return 0.0;
  }
}

}  // namespace

namespace {

// One pass after its wait: the settings afresh, then a cycle unless there is nothing to do.
void run_pass(const std::string& db_path, const platform::StopEvent& stop, const AutoSyncOptions& options,
              std::string& last_warn) {
  storage::Settings s;
  {
    auto conn = storage::connect(db_path);
    s = storage::get_settings(conn);
  }
  if (trim_base_url(value_of(s, "cloud_server_url")).empty() || value_of(s, "cloud_token").empty()) return;
  if (value_of(s, "cloud_connector_state", "active") == "backoff") {
    const double wait = std::max(0.0, number_or_zero(value_of(s, "cloud_next_attempt_at", "0")) - epoch_now());
    if (wait > 0) {
      const std::chrono::duration<double> left(wait);
      stop.wait_for(std::min<std::chrono::duration<double>>(left, options.interval));
      return;
    }
  }
  Options push = options.push;
  push.cancel = &stop;
  const ordered_json result = push_once(db_path, false, push);
  if (result.value("ok", false) || stop.is_set()) return;
  const auto it = result.find("error");
  const std::string error = it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
  if (!error.empty() && error != last_warn) {
    talvo::app::runtime::log("sync")->warn("cloud sync: {}", error);
    last_warn = error;
  }
}

}  // namespace

void run_auto_sync(const std::string& db_path, const platform::StopEvent& stop, const AutoSyncOptions& options) {
  // Each pass is a unit of work of its own; the handle stays open between them, so a cycle
  // neither opens the file again nor starts with a cold page cache.
  storage::keep_connections_on_this_thread();
  std::string last_warn;  // the last error text written to the log; changed only by a new line
  while (!stop.is_set()) {
    if (stop.wait_for(options.interval)) return;
    try {
      run_pass(db_path, stop, options, last_warn);
    } catch (const std::exception&) {
      // a failed pass is dropped without a word; the next one tries again
    }
    if (options.after_pass) options.after_pass();
  }
}

void start_cloud_auto_sync(const std::string& db_path, const AutoSyncOptions& options) {
  std::lock_guard<std::mutex> lk(the_thread.mu);
  if (the_thread.thread.joinable()) {
    if (!the_thread.ended->is_set()) return;  // it runs
    the_thread.thread.join();
  }
  auto ended = std::make_shared<platform::StopEvent>();
  the_thread.ended = ended;
  the_thread.thread = std::thread([db_path, options, ended] {
    platform::set_thread_name("cloud-auto-sync");
    try {
      run_auto_sync(db_path, cloud_sync_stop, options);
    } catch (...) {
    }
    ended->set();
  });
}

void stop_cloud_auto_sync() { cloud_sync_stop.set(); }

bool join_cloud_auto_sync(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lk(the_thread.mu);
  if (!the_thread.thread.joinable()) return true;
  if (!the_thread.ended->wait_for(limit)) return false;
  the_thread.thread.join();
  return true;
}

}  // namespace talvo::app::service::cloud
