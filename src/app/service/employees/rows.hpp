// Small readers of employee and terminal rows shared by the employee rules.
#pragma once

#include "app/runtime/paths.hpp"
#include "app/storage/db.hpp"

#include <string>

namespace talvo::app::service::employees {

// The column as text; `fallback` when it is NULL or empty.
inline std::string text_or(const storage::Row& row, const char* key, const std::string& fallback = {}) {
  const auto& v = row[key];
  if (v.is_null()) return fallback;
  std::string s = v.as_text();
  return s.empty() ? fallback : s;
}

}  // namespace talvo::app::service::employees
