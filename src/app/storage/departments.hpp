// The `department` table: list with head counts, create, rename, delete.
#pragma once

#include "app/storage/db.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace talvo::app::storage {

// One department with its `user_count`.
using DepartmentRecord = Row;

std::vector<DepartmentRecord> list_departments(Connection& conn);
// Commits; returns the new id. A duplicate name throws DbError ("UNIQUE ...").
std::int64_t create_department(Connection& conn, const std::string& name,
                               const std::string& color = "indigo");
// False (nothing written) when no department has that id; else commits.
bool update_department(Connection& conn, std::int64_t dept_id, const std::string& name,
                       const std::string& color);
// (true, "") after deleting and committing; (false, reason) otherwise.
std::pair<bool, std::string> delete_department(Connection& conn, std::int64_t dept_id);
// delete_department, refused first with "department is used by stored reports" while a stored
// report still names the department and no employee does: the foreign key would fail the delete.
std::pair<bool, std::string> delete_unreported_department(Connection& conn, std::int64_t dept_id);

}  // namespace talvo::app::storage
