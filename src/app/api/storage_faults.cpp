/*
 * Wraps the rest of the request chain and turns exceptions that the storage layer classifies as
 * storage faults into refusals; other exceptions travel on unchanged. One atomic flag is shared by
 * all requests: the first missing-file fault sets it, and a later request that finds the file on
 * disk clears it before its route runs.
 */
#include "app/api/storage_faults.hpp"

#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/storage/faults.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <string>

namespace talvo::app::api {

namespace {

// Set while a missing database file has been reported and not seen back since.
std::atomic<bool> missing_reported{false};

web::Response refusal(std::string_view error) {
  nlohmann::ordered_json body;
  body["ok"] = false;
  body["error"] = std::string(error);
  return web::Response::json(body, STORAGE_FAULT_STATUS);
}

// Once the file is back (restored by hand), the next spell is reported again.
void notice_database_back() {
  // Testing the flag first spares requests a file-system lookup while no missing file is on
  // record.
  if (!missing_reported.load()) return;
  std::error_code ec;
  if (!std::filesystem::exists(runtime::DB, ec)) return;
  if (missing_reported.exchange(false)) runtime::log("api")->info("database file {} is back", runtime::DB.string());
}

}  // namespace

std::optional<web::Response> storage_fault_reply(const web::Request& req, const std::exception& e) {
  switch (storage::storage_fault(e)) {
    case storage::StorageFault::none:
      return std::nullopt;
    case storage::StorageFault::full:
      runtime::log("api")->warn("{} {}: {} ({})", req.method, req.path, DISK_FULL_ERROR, e.what());
      return refusal(DISK_FULL_ERROR);
    case storage::StorageFault::read_only:
      runtime::log("api")->warn("{} {}: {} ({})", req.method, req.path, READ_ONLY_ERROR, e.what());
      return refusal(READ_ONLY_ERROR);
    case storage::StorageFault::missing:
      // exchange() returns the previous value, so when several requests fail together one of them
      // logs, while each still gets the refusal.
      if (!missing_reported.exchange(true)) {
        runtime::log("api")->error("database file {} is missing; requests that need it are refused until it is back",
                                   runtime::DB.string());
      }
      return refusal(DATABASE_MISSING_ERROR);
  }
  return std::nullopt;
}

web::Response storage_faults(web::Request& req, const web::Next& next) {
  notice_database_back();
  try {
    return next(req);
  } catch (const std::exception& e) {
    // With no reply for this exception, the bare throw below passes on the original object with
    // its type intact.
    if (auto reply = storage_fault_reply(req, e)) return std::move(*reply);
    throw;
  }
}

}  // namespace talvo::app::api
