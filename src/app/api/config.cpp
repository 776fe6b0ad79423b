#include "app/runtime/paths.hpp"

#include "app/api/live_feed.hpp"
#include "app/service/collection/sync_threads.hpp"
#include "app/service/reports/folder.hpp"
#include "app/service/terminals/driver.hpp"

namespace talvo::app::api::config {

void load(const runtime::Environment& env) {
  runtime::load(env);

  service::reports::REPORTS_DIR = runtime::DATA_DIR / "reports";
  service::terminals::BACKUP_DIR = runtime::DATA_DIR / "backups";
  service::terminals::FIRMWARE_DIR = runtime::DATA_DIR / "firmware";

  live_feed::reset();
  service::collection::reset_sync_threads();
  service::collection::set_event_sink(
      [](const nlohmann::ordered_json& events, const std::string& type) { live_feed::broadcast(events, type); });
}

}  // namespace talvo::app::api::config
