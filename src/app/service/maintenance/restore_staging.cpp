/*
 * Holds parsed backups in a queue, oldest at the front, between an upload and its confirmation. An
 * id returned by stage can be looked up with contains as often as needed, but take hands its entry
 * over once and removes it. The methods lock one mutex for the whole of their access to the queue.
 */
#include "app/service/maintenance/restore_staging.hpp"

#include "base/crypto.hpp"

#include <algorithm>

namespace talvo::app::service::maintenance {

std::string RestoreStaging::stage(terminals::BackupContents contents) {
  std::string id = base::random_hex(8);
  std::lock_guard<std::mutex> lk(mu_);
  while (entries_.size() >= STAGED_PREVIEWS_MAX) entries_.pop_front();
  entries_.emplace_back(id, std::move(contents));
  return id;
}

bool RestoreStaging::contains(const std::string& id) const {
  std::lock_guard<std::mutex> lk(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == id; });
}

std::optional<terminals::BackupContents> RestoreStaging::take(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == id; });
  if (it == entries_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the entry and invalidates the iterator.
  terminals::BackupContents out = std::move(it->second);
  entries_.erase(it);
  return out;
}

std::size_t RestoreStaging::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.size();
}

void RestoreStaging::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  entries_.clear();
}

RestoreStaging& restore_staging() {
  static RestoreStaging& table = *new RestoreStaging();
  return table;
}

}  // namespace talvo::app::service::maintenance
