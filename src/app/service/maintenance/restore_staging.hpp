// Uploaded backup archives waiting for the operator's choice: a few parsed archives kept in
// memory under a random preview id until a confirmation uses one up.
#pragma once

#include "app/service/terminals/restore.hpp"

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace talvo::app::service::maintenance {

// How many parsed archives are kept at most; a new one pushes out the oldest.
inline constexpr std::size_t STAGED_PREVIEWS_MAX = 3;

// The previews in the order they were staged. Every call takes the table's own lock, so the
// handlers may run on any thread.
class RestoreStaging {
 public:
  // Keeps `contents` under a new id (16 lower-case hex digits from the secure random source),
  // first dropping the oldest previews while STAGED_PREVIEWS_MAX or more are kept.
  std::string stage(terminals::BackupContents contents);
  bool contains(const std::string& id) const;
  // Removes the preview and hands it over; none when the id is not (or no longer) kept.
  std::optional<terminals::BackupContents> take(const std::string& id);
  std::size_t size() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, terminals::BackupContents>> entries_;
};

// The process's table (never destroyed).
RestoreStaging& restore_staging();

}  // namespace talvo::app::service::maintenance
