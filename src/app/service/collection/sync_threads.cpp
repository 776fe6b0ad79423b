/*
 * Keeps a process-wide list of detached sync threads behind one mutex, which also guards the loop
 * function and the event sink. Starting a thread copies the loop and the sink into it along with
 * shared handles to a stop event and a finished flag, so thread and entry can outlive each other.
 * Both setters therefore reach only threads started afterwards. Stopping signals the event and
 * drops the entry, while a loop that ends by itself sets its flag and leaves the entry for the
 * next start to replace.
 */
#include "app/service/collection/sync_threads.hpp"
#include "app/storage/devices.hpp"

#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/collection/sync_loop.hpp"
#include "app/storage/db.hpp"
#include "app/storage/server_db.hpp"
#include "base/text.hpp"

#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

namespace talvo::app::service::collection {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<SyncThread> threads;
  SyncLoopFn loop;
  OnEvents on_events;
};

Registry& registry() {
  static Registry* r = new Registry();  // detached sync threads may outlive static destruction
  return *r;
}

}  // namespace

void reset_sync_threads() {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  // Threads hold their own shared handles, so they run on, but `stop_sync_thread` can no longer
  // reach them.
  r.threads.clear();
}

void set_event_sink(OnEvents sink) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  r.on_events = std::move(sink);
}

void set_sync_loop(SyncLoopFn fn) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  r.loop = std::move(fn);
}

void start_sync_thread(const std::string& serial, int interval) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  for (auto it = r.threads.begin(); it != r.threads.end(); ++it) {
    if (it->dev_sn != serial) continue;
    // A serial whose loop still runs keeps its thread and its old interval; the new `interval` is
    // ignored.
    if (!it->finished->load()) return;
    // The old loop has ended (it failed, or returned): let the terminal start again.
    r.threads.erase(it);
    break;
  }
  SyncThread entry{serial, std::make_shared<platform::StopEvent>(), std::make_shared<std::atomic<bool>>(false)};
  SyncLoopFn loop = r.loop ? r.loop : SyncLoopFn(&sync_loop);
  OnEvents emit_events = r.on_events ? r.on_events : OnEvents([](const nlohmann::ordered_json&, const std::string&) {});
  std::thread([loop, emit_events, serial, interval, stop = entry.stop_event, finished = entry.finished] {
    // An exception that left a thread function would end the whole process, so every failure stops
    // here.
    try {
      loop(&storage::driver_factory, runtime::DB.string(), serial, interval, emit_events, stop);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "sync thread for %s ended: %s\n", serial.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "sync thread for %s ended by an unknown failure\n", serial.c_str());
    }
    // Set after both handlers, so a loop that threw also frees its serial for another start.
    finished->store(true);
  }).detach();
  // The lock has been held since the lookup, so two concurrent starts cannot both add the same
  // serial.
  r.threads.push_back(std::move(entry));
}

void stop_sync_thread(const std::string& serial) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  for (auto it = r.threads.begin(); it != r.threads.end();) {
    if (it->dev_sn == serial) {
      it->stop_event->set();
      it = r.threads.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<SyncThread> active_threads() {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mutex);
  return r.threads;
}

int sync_interval() {
  constexpr int DEFAULT_INTERVAL = 5;
  std::optional<std::string> text;
  {
    auto conn = storage::connect_server_db();
    auto row = conn.query_one("SELECT value FROM setting WHERE key='sync_interval_s'");
    if (row && !(*row)[0].is_null()) text = (*row)[0].as_text();
  }
  std::optional<long long> n;
  // Zero and negative numbers pass through, since `sync_loop` itself replaces an interval below 1;
  // "3000000000" parses but exceeds an int, so it gives 5.
  if (text) n = base::parse_whole_number(*text);
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    // One bad value must not keep every terminal (or the whole server) from starting.
    runtime::log("api")->warn("sync interval: '{}' is not a whole number of seconds — using {}", text.value_or(""),
                     DEFAULT_INTERVAL);
    return DEFAULT_INTERVAL;
  }
  return static_cast<int>(*n);
}

}  // namespace talvo::app::service::collection
