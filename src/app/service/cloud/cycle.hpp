// One push cycle: every site's employees, terminals and next batch of punches to the cloud
// receiver, behind the outbound guard, the pause and back-off states and the receiver's
// health probe (which may ask for punches again from a point in time).
#pragma once

#include "app/service/cloud/protocol.hpp"
#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace talvo::app::service::cloud {

inline constexpr int SNAPSHOT_INTERVAL_DAYS = 7;

// Runs one cycle on the database file `db_path` (the server's database when empty) and returns
// its result: {ok, disabled?, pushed, sites: [{site, pushed, state}], error?}. Blocks for the
// whole cycle.
ordered_json push_once(const std::string& db_path = {}, bool force_snapshot = false,
                       const Options& options = default_options());

// The request bodies of one site, as a cycle builds them.
ordered_json users_body(storage::Connection& conn, std::int64_t site_id, bool full_snapshot);
ordered_json meta_body(storage::Connection& conn, const storage::Row& site, bool full_snapshot);
struct PunchBatch {
  ordered_json body;          // {records, confirm_empty}
  std::int64_t last_id = 0;   // the largest row id in it
  std::size_t size = 0;
};
PunchBatch punch_batch(storage::Connection& conn, std::int64_t site_id, std::int64_t after_id,
                       int limit = BATCH_LIMIT);

// Whether the next cycle sends a full snapshot.
bool needs_snapshot(storage::Connection& conn);
// Moves every site's cursor back to the receiver's replay point (never forward).
void do_rewind(storage::Connection& conn, const std::string& replay_from);

// The database path to use: the given one, else the server's.
std::string resolve_db(const std::string& db_path);

}  // namespace talvo::app::service::cloud
