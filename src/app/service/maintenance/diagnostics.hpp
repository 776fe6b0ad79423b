// The diagnostics bundle: what an administrator hands to support in one file. The host and
// its disk, the database's health, the terminals with their last sync errors, the newest
// failed API requests, a health summary, the sync error registry and the tail of the
// application log. It carries no setting and no terminal credential.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::service::maintenance {

// A copy of the sync error registry: terminal serial to the record of its last failed round.
using SyncErrors = std::map<std::string, nlohmann::ordered_json>;

struct BundleSources {
  std::string db_path;               // the database file
  std::filesystem::path data_dir;    // the data folder: its volume, app.log and app.log.1
  std::filesystem::path work_dir;    // where app.log is looked for when the data folder has none
  std::function<SyncErrors()> sync_errors;  // called once for each member that shows the registry
  std::time_t now = 0;               // when the bundle is begun
};

// One archive member: its name inside the archive and its bytes.
struct BundleMember {
  std::string name;
  std::string data;
};

// How many lines of a log the bundle keeps, from the end.
inline constexpr std::size_t LOG_TAIL_LINES = 500;

// The members in archive order: system.json, database.json, devices.json,
// logs/api_errors.json, health.json, logs/sync_errors.json, logs/app.log and, when it can be
// read, logs/app.log.1. Opens one database connection and closes it on every path; a
// database failure reaches the caller.
std::vector<BundleMember> diagnostics_members(const BundleSources& sources);

// The archive of the members, in their order: each deflated at the default level and dated
// with the local time at which it is written.
std::string zip_bundle(const std::vector<BundleMember>& members);

// "Talvicor-Diagnostics-" + the local time "%Y%m%d-%H%M%S" + ".zip".
std::string diagnostics_download_name(std::time_t now);

// The bundle stamp: UTC "%Y%m%d_%H%M%SZ".
std::string bundle_stamp(std::time_t now);

// JSON as the bundle writes it: two blanks of indent per level, every character outside ASCII
// as a \u escape, bytes that are not UTF-8 as U+FFFD, no line end after the last bracket.
std::string bundle_json(const nlohmann::ordered_json& value);

// The last `count` lines of a log's bytes: read as UTF-8 with the bytes that are not dropped,
// lines ended by LF, CR LF or CR, joined again with LF and no line end after the last.
std::string log_tail(std::string_view bytes, std::size_t count = LOG_TAIL_LINES);

// Total and free (what a writer without special rights may use) bytes of the volume that
// holds `folder`, rounded as the bundle shows them; an empty object when the volume cannot
// be measured or reports no size.
nlohmann::ordered_json disk_figures(const std::filesystem::path& folder);

}  // namespace talvo::app::service::maintenance
