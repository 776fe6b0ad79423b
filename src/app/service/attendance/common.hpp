// What the attendance reads share: the stamp their kept results are checked against, the
// bound on those kept results, and a few small helpers over rows.
#pragma once

#include "app/storage/db.hpp"
#include "app/storage/kept.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo::app::service::attendance {

// Asked now and then by a long read: true once nobody waits for its result any more
// (the client of the request went away), so the read may stop.
using Gone = bool (*)() noexcept;

// What a kept result read from the punches is checked against, taken before it is read:
// punches changed otherwise than by adding rows, employee or terminal rows changed (where
// the result reads them), and the file at the path.
struct PunchStamp {
  std::uint64_t rewrites = 0;
  std::uint64_t names = 0;
  std::optional<storage::FileIdentity> file;
  bool operator==(const PunchStamp&) const = default;
};

// Keeps a map of kept results bounded: once it holds `max` entries, the least recently used
// of those `may_go` lets go are dropped until half remain; `keep` always stays.
template <class Map, class MayGo>
void trim_least_used(Map& entries, std::size_t max, const std::string& keep, MayGo&& may_go) {
  if (entries.size() < max) return;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> idle;
  for (const auto& [k, e] : entries)
    if (may_go(e) && k != keep) idle.emplace_back(e.used, k);
  std::sort(idle.begin(), idle.end());
  for (std::size_t i = 0; i < idle.size() && entries.size() >= max / 2; ++i) entries.erase(idle[i].second);
}

// A column's text, none for null.
std::optional<std::string> opt_text(const storage::Value& v);

// "?,?,…" with `n` marks.
std::string placeholders(std::size_t n);

// The one row of a statement that always gives one (a count); DbError when it gave none.
storage::Row only_row(storage::Connection& conn, const std::string& sql, const storage::Params& params);

}  // namespace talvo::app::service::attendance
