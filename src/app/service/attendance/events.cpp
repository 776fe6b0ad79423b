/*
 * Turns an EventQuery into a WHERE clause with bound parameters and reads one page of the event
 * table with it. The count and the page share that clause, so the total covers the whole filter
 * while limit and offset cut only the rows. Marks are bound by position, so each condition must
 * add its parameters in the order of its marks.
 */
#include "app/service/attendance/events.hpp"

#include "app/runtime/paths.hpp"
#include "app/storage/interrupt.hpp"
#include "app/storage/server_db.hpp"
#include "base/text.hpp"

#include <vector>

namespace talvo::app::service::attendance {

namespace st = talvo::app::storage;
using nlohmann::ordered_json;

namespace {

// The journal's WHERE condition for `query`, with its parameters.
std::string conditions(const EventQuery& query, st::Params& params) {
  // A journal entry whose payload is no JSON (an empty one) matches no payload filter
  // instead of failing the whole query.
  const auto field = [](const char* path) {
    // The CASE has no ELSE, so an invalid payload gives NULL, and a comparison with NULL is not
    // true.
    return std::string("json_extract(CASE WHEN json_valid(payload) THEN payload END, '") + path + "')";
  };
  // Keeps the clause valid when no filter is set, as it is always placed after WHERE.
  std::vector<std::string> conds{"1=1"};
  if (!query.method.empty()) {
    conds.emplace_back(field("$.how") + " = ?");
    params.emplace_back(base::upper(query.method));
  }
  if (query.status != 0) {
    conds.emplace_back(field("$.status") + " = ?");
    params.emplace_back(query.status);
  }
  if (!query.page.empty()) {
    conds.emplace_back(field("$.where") + " = ?");
    params.emplace_back(query.page);
  }
  if (!query.q.empty()) {
    const std::string what = field("$.what");
    const std::string who = field("$.who");
    conds.emplace_back("(" + what + " LIKE ? OR " + who + " LIKE ?)");
    params.emplace_back("%" + query.q + "%");
    params.emplace_back("%" + query.q + "%");
  }
  if (!query.from.empty()) {
    conds.emplace_back("ts >= ?");
    params.emplace_back(query.from);
  }
  if (!query.to.empty()) {
    conds.emplace_back("ts <= ?");
    // A bare day sorts before the times on it, so "2024-05-31" becomes "2024-05-31 23:59:59" and
    // an entry at 18:00 that day still counts.
    params.emplace_back(query.to + " 23:59:59");
  }
  std::string where;
  for (std::size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : "") + conds[i];
  return where;
}

}  // namespace

EventPage read_events(const EventQuery& query, Gone gone) {
  st::Params params;
  const std::string where = conditions(query, params);
  auto conn = st::connect_server_db();
  // Declared after conn, so it is destroyed before the connection it refers to.
  st::StopWhen stop(conn, gone);
  EventPage out;
  out.total = conn.query_one("SELECT count(*) FROM event WHERE " + where, params)->get<long long>(0);
  // The count takes the filter's parameters alone; the page needs the same ones followed by limit
  // and offset.
  st::Params page_params = params;
  page_params.emplace_back(query.limit);
  page_params.emplace_back(query.offset);
  for (const auto& r :
       conn.query("SELECT * FROM event WHERE " + where + " ORDER BY id DESC LIMIT ? OFFSET ?", page_params)) {
    ordered_json item = r.to_json();
    const auto payload = opt_text(r["payload"]);
    // An unreadable payload fails the request (the parser throws).
    item["payload"] = payload && !payload->empty() ? ordered_json::parse(*payload) : ordered_json::object();
    out.rows.push_back(std::move(item));
  }
  return out;
}

}  // namespace talvo::app::service::attendance
