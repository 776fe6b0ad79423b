// The department scope of report rows: which stored reports an operator may list, fetch,
// preview and delete.
#pragma once

#include "app/storage/db.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvo::app::service::delivery {

// Who asks: the operator's name and department scope (none: unrestricted; a list, possibly
// empty, limits the operator to those departments).
struct Caller {
  std::string operator_name;
  std::optional<std::vector<std::int64_t>> dept_ids;
};

// An SQL text to put right after a query's own WHERE condition, and the values of its
// placeholders, in order. The text is empty, or begins with " AND ".
struct ScopeFragment {
  std::string sql;
  storage::Params params;
};

// Unrestricted: no text and no values. Scoped: " AND (dept_id IN (?,...) OR generated_by = ?)"
// with the department ids in their order and then the operator's name, so that a scoped operator
// sees the reports of its departments and those it made itself. An empty department list gives
// "IN ()", which matches nothing: only the operator's own reports remain.
ScopeFragment _scope_clause(const Caller& caller);

}  // namespace talvo::app::service::delivery
