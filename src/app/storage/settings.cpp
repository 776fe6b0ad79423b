/*
 * Reads and writes the setting table and keeps one process-wide copy of it for the database path
 * read last. cached_settings hands out that copy while path, file identity and write generation
 * all match, and otherwise reads the table over a connection of its own. Callers share an
 * immutable map, so a replaced copy lives on while someone holds it.
 */
#include "app/storage/settings.hpp"
#include "app/storage/kept.hpp"

#include <mutex>

namespace talvo::app::storage {

Settings get_settings(Connection& conn) {
  Settings out;
  auto st = conn.prepare("SELECT key, value FROM setting");
  while (st.step()) {
    Row r = st.row();
    out[r[0].as_text()] = r[1].is_null() ? std::string() : r[1].as_text();
  }
  return out;
}

void set_setting(Connection& conn, const std::string& key, const std::string& value) {
  conn.execute(
      "INSERT INTO setting (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value",
      {key, value});
  conn.commit();
}

namespace {

struct SettingsCache {
  std::mutex m;
  std::string path;
  FileIdentity file;
  std::uint64_t generation = 0;
  std::shared_ptr<const Settings> settings;
};

SettingsCache& settings_cache() {
  static auto* cache = new SettingsCache;  // outlives every thread that may still ask
  return *cache;
}

}  // namespace

std::shared_ptr<const Settings> cached_settings(const std::string& db_path) {
  // Both taken before the read: a write or a new file after them makes the next call read again.
  const std::uint64_t generation = settings_generation();
  const auto file = file_identity(db_path);
  SettingsCache& cache = settings_cache();
  {
    std::lock_guard lock(cache.m);
    if (cache.settings && file && cache.file == *file && cache.generation == generation && cache.path == db_path)
      return cache.settings;
  }
  // Read outside the lock, so a slow read does not block other callers; two threads may both read,
  // and the later one stores its result.
  std::shared_ptr<const Settings> fresh;
  {
    auto conn = connect(db_path);
    fresh = std::make_shared<const Settings>(get_settings(conn));
  }
  // Without a file identity a later call could not compare, so the result is returned uncached.
  if (file) {
    std::lock_guard lock(cache.m);
    cache.path = db_path;
    cache.file = *file;
    cache.generation = generation;
    cache.settings = fresh;
  }
  return fresh;
}

}  // namespace talvo::app::storage
