#include "app/api/startup.hpp"

#include "app/api/access.hpp"
#include "app/api/app_state.hpp"
#include "app/api/live_feed.hpp"
#include "app/api/manifest.hpp"
#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/cloud/connector.hpp"
#include "app/service/collection/sync_threads.hpp"
#include "app/service/maintenance/leftovers.hpp"
#include "app/service/printing/auto_print.hpp"
#include "app/service/reports/generate.hpp"
#include "app/service/terminals/driver.hpp"
#include "app/service/terminals/peer_claims.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/faults.hpp"
#include "app/storage/kept.hpp"
#include "app/storage/schema.hpp"
#include "app/storage/secrets.hpp"
#include "platform/files.hpp"
#include "platform/threads.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace talvo::app::api {

namespace fs = std::filesystem;

bool terminal_sync_off() {
  const char* v = std::getenv("TALVO_SYNC_OFF");
  return v != nullptr && *v != '\0';
}

namespace {
std::atomic<web::EventLoop*> server_loop{nullptr};
}  // namespace

void set_server_loop(web::EventLoop* loop) { server_loop.store(loop); }

StartupSteps default_startup_steps() {
  StartupSteps s;
  s.seed = [](storage::Connection& conn) {
    storage::seed(conn);
    storage::seal_stored_comm_keys(conn);
  };
  s.optimize = [](storage::Connection& conn) { conn.execute("PRAGMA optimize"); };
  s.load_secret = [] { return load_or_create(); };
  s.restrict_db = [](const fs::path& db) { platform::restrict_to_owner(db); };
  s.min_version = &check_min_version;
  s.prune_backups = [](storage::Connection& conn) { service::terminals::prune_backups(conn); };
  s.remove_leftovers = [](storage::Connection& conn) {
    const auto [backups, firmware] = service::terminals::_dirs();
    const std::size_t removed =
        service::maintenance::remove_leftovers(conn, service::reports::_reports_dir(), backups, firmware);
    runtime::log("api")->info("start-up: removed {} leftover file(s) of unfinished reports, backups and firmware uploads",
                              removed);
  };
  s.list_devices = [](storage::Connection& conn) {
    std::vector<std::string> serials;
    for (const auto& row : storage::get_devices(conn)) serials.push_back(row.get<std::string>("serial"));
    return serials;
  };
  s.start_sync = &service::collection::start_sync_thread;
  s.sync_interval = &service::collection::sync_interval;
  s.auto_print_loop = [](std::string db, std::shared_ptr<platform::StopEvent> stop) {
    service::printing::auto_print_loop(std::move(db), std::move(stop));
  };
  s.start_cloud = [](const std::string& db) { service::cloud::start_cloud_auto_sync(db); };
  s.start_claims = &service::terminals::peer_claims::start;
  return s;
}

namespace {
std::mutex steps_mu;
std::optional<StartupSteps> custom_steps;
}  // namespace

void set_startup_steps(std::optional<StartupSteps> steps) {
  std::lock_guard<std::mutex> lk(steps_mu);
  custom_steps = std::move(steps);
}

namespace {
std::mutex auto_print_stop_mu;
std::shared_ptr<platform::StopEvent> auto_print_stop;
}  // namespace

void stop_auto_print() {
  std::lock_guard<std::mutex> lk(auto_print_stop_mu);
  if (auto_print_stop) auto_print_stop->set();
}

void lifespan() {
  StartupSteps s;
  {
    std::lock_guard<std::mutex> lk(steps_mu);
    s = custom_steps ? *custom_steps : default_startup_steps();
  }
  auto log = runtime::log("api");
  const std::string db = runtime::DB.string();

  // 1. From here on the broadcast reaches the live-feed clients.
  live_feed::main_loop.store(server_loop.load(), std::memory_order_release);

  // The steps below share one database handle, kept open for the first requests: a handle
  // closed here would fold a log left by an earlier run into the file and sync the disk
  // before the port is bound. The thread serves requests later and keeps its handles then too.
  storage::keep_connections_on_this_thread();

  // 2-4. Seed and migrate the database, then let SQLite tune itself (may fail quietly).
  {
    auto conn = storage::connect(db);
    s.seed(conn);
    try {
      s.optimize(conn);
    } catch (...) {
    }
  }

  // From now on the database file is only ever opened, never made: a file removed while
  // the server runs is reported, not replaced by an empty one.
  storage::open_existing_only(db);

  // 5. The server secret.
  app_state().admin_token = s.load_secret();

  // 6. Only the owner may read the database; an operating-system refusal is ignored.
  try {
    s.restrict_db(runtime::DB);
  } catch (const std::system_error&) {
  }

  // 7. The minimum-version barrier; a failed check leaves it off.
  try {
    s.min_version();
  } catch (...) {
    app_state().min_version_breach = false;
  }

  // 8. Old backup archives go; the registered terminals, by name.
  std::vector<std::string> serials;
  {
    auto conn = storage::connect(db);
    s.prune_backups(conn);
    if (s.remove_leftovers) s.remove_leftovers(conn);
    serials = s.list_devices(conn);
  }

  // 9. One sync thread per terminal.
  if (terminal_sync_off()) {
    log->info("TALVO_SYNC_OFF set — sync threads not started (demo/marketing stable mode)");
  } else {
    for (const auto& serial : serials) s.start_sync(serial, s.sync_interval());
  }

  // 10. Daily printing.
  {
    auto stop = std::make_shared<platform::StopEvent>();  // set when the server stops
    {
      std::lock_guard<std::mutex> lk(auto_print_stop_mu);
      auto_print_stop = stop;
    }
    auto loop = s.auto_print_loop;
    std::thread([loop, db, stop] {
      platform::set_thread_name("auto-print");
      loop(db, stop);
    }).detach();
    log->info("AUTO-PRINT: background thread started");
  }

  // 11. Cloud pushes.
  s.start_cloud(db);
  log->info("CLOUD AUTO-SYNC: background thread started");

  // 12. Peer claims.
  s.start_claims();
  log->info("LAN CLAIMS: listener :{} started (talvo {})", service::terminals::peer_claims::PORT, service::terminals::peer_claims::TALVO_ID);
}

}  // namespace talvo::app::api
