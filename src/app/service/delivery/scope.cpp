/*
 * Turns a caller's department list into a query condition, so that ids reach the database only as
 * bound values.
 */
#include "app/service/delivery/scope.hpp"

namespace talvo::app::service::delivery {

ScopeFragment _scope_clause(const Caller& caller) {
  ScopeFragment out;
  if (!caller.dept_ids) return out;
  out.sql = " AND dept_id IN (";
  for (std::size_t i = 0; i < caller.dept_ids->size(); ++i) {
    // Three ids give "?,?,?".
    out.sql += i ? ",?" : "?";
    out.params.emplace_back((*caller.dept_ids)[i]);
  }
  out.sql += ")";
  return out;
}

}  // namespace talvo::app::service::delivery
