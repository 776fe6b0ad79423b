#include "app/storage/sites.hpp"

namespace talvo::app::storage {

namespace {

std::int64_t count(Connection& conn, const char* sql, const Params& params) {
  return conn.query_one(sql, params)->get<std::int64_t>(0);
}

// Where the push of the site stands: the last punch row it sent, 0 before the first push.
std::int64_t push_cursor(Connection& conn, std::int64_t site_id) {
  if (auto row = conn.query_one("SELECT last_rowid FROM connector_site_state WHERE external_site_id=?",
                                {std::to_string(site_id)}))
    return (*row)[0].value_or<std::int64_t>(0);
  return 0;
}

}  // namespace

std::vector<SiteSummary> site_summaries(Connection& conn) {
  std::vector<SiteSummary> out;
  for (const auto& site : conn.query("SELECT id, name FROM site ORDER BY id")) {
    SiteSummary s;
    s.id = site[0].as_int();
    s.last_rowid = push_cursor(conn, s.id);
    s.name = site[1].is_null() ? std::string() : site[1].as_text();
    s.devices = count(conn, "SELECT COUNT(*) FROM device WHERE site_id=?", {s.id});
    // Counted as the push selects them: an employee without a site belongs to site 1.
    s.users = count(conn, "SELECT COUNT(*) FROM user WHERE COALESCE(site_id, 1)=?", {s.id});
    s.punches = count(conn, "SELECT COUNT(*) FROM attendance WHERE site_id=?", {s.id});
    s.unpushed = count(conn, "SELECT COUNT(*) FROM attendance WHERE site_id=? AND id>? AND punch_utc IS NOT NULL",
                       {s.id, s.last_rowid});
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace talvo::app::storage
