/*
 * Deletes expired backups: for each one the file goes first and then its row, with a single commit
 * after the last.
 */
#include "app/service/talvo.hpp"

#include "app/api/config.hpp"

#include <string>

namespace talvo::app::service::talvo {

namespace {
constexpr long long DEFAULT_RETENTION_DAYS = 30;
}

void prune_backups(storage::Connection& conn) {
  long long days = DEFAULT_RETENTION_DAYS;
  auto row = conn.query_one("SELECT value FROM setting WHERE key='backup_retention_days'");
  if (row && !(*row)[0].is_null()) {
    const std::string text = (*row)[0].as_text();
    if (auto n = api::config::parse_whole_number(text)) {
      days = *n;
    } else {
      // One bad value must not keep the server down at every start.
      api::config::log("api")->warn("backup retention: '{}' is not a whole number of days — using {}", text,
                                    DEFAULT_RETENTION_DAYS);
    }
  }
  // The comparison counts in fractional days, so with 30 a backup made at noon expires at noon
  // thirty days later. A NULL created_at compares as NULL and is not selected.
  auto old = conn.query(
      "SELECT id, file_path FROM backup WHERE julianday(created_at) < julianday('now') - ?",
      {storage::Value(static_cast<long long>(days))});
  for (const auto& r : old) {
    auto path = r.value_or<std::string>("file_path", "");
    // Any other failure throws before this row is deleted and before the commit.
    if (!path.empty()) std::filesystem::remove(path);  // a missing file is fine
    conn.execute("DELETE FROM backup WHERE id = ?", {r["id"]});
  }
  conn.commit();
}

}  // namespace talvo::app::service::talvo
