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

// Unrestricted: no text and no values. Scoped: " AND dept_id IN (?,...)" with the department ids
// in their order, so that a scoped operator sees the reports of its current departments, its own
// included, and nothing else: a report without a department (its employees span departments or
// some have none, or the server made it) is for unrestricted operators only. An empty department
// list gives "IN ()", which matches nothing.
ScopeFragment _scope_clause(const Caller& caller);

}  // namespace talvo::app::service::delivery
