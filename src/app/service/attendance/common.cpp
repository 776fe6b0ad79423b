/*
 * Stateless helpers that the attendance reads use on rows and SQL text.
 */
#include "app/service/attendance/common.hpp"

namespace talvo::app::service::attendance {

namespace st = talvo::app::storage;

std::optional<std::string> opt_text(const st::Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.as_text();
}

std::string placeholders(std::size_t n) {
  std::string s;
  // The comma goes before each mark but the first: 3 gives "?,?,?", and 0 gives an empty string.
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

st::Row only_row(st::Connection& conn, const std::string& sql, const st::Params& params) {
  auto row = conn.query_one(sql, params);
  if (!row) throw st::DbError("a count gave no row");
  return *row;
}

}  // namespace talvo::app::service::attendance
