/*
 * Lists, adds, renames and deletes `department` rows on a connection the caller passes in. Each
 * successful write ends in its own commit, so anything the caller had pending on that connection
 * is committed with it.
 */
#include "app/storage/departments.hpp"

namespace talvo::app::storage {

// The left join keeps departments without users, and COUNT skips the NULL that the CASE gives for
// anyone not enrolled: three users of whom two are enrolled count as 2.
std::vector<DepartmentRecord> list_departments(Connection& conn) {
  return conn.query(
      "SELECT d.id, d.name, d.color, d.created_at, "
      "COUNT(CASE WHEN u.enroll_status = 'enrolled' THEN 1 END) AS user_count "
      "FROM department d LEFT JOIN user u ON u.dept_id = d.id "
      "GROUP BY d.id ORDER BY d.name");
}

std::int64_t create_department(Connection& conn, const std::string& name,
                               const std::string& color) {
  conn.execute("INSERT INTO department (name, color) VALUES (?, ?)", {name, color});
  std::int64_t id = conn.last_insert_rowid();
  conn.commit();
  return id;
}

bool update_department(Connection& conn, std::int64_t dept_id, const std::string& name,
                       const std::string& color) {
  if (!conn.query_one("SELECT id FROM department WHERE id=?", {dept_id})) return false;
  conn.execute("UPDATE department SET name=?, color=? WHERE id=?", {name, color, dept_id});
  conn.commit();
  return true;
}

std::pair<bool, std::string> delete_department(Connection& conn, std::int64_t dept_id) {
  // An aggregate without GROUP BY yields one row even when nothing matches, so the result can be
  // dereferenced. Users of whatever enroll_status count here, so a department listed with 0 may
  // still be refused.
  auto n = conn.query_one("SELECT COUNT(*) FROM user WHERE dept_id=?", {dept_id})->get<std::int64_t>(0);
  if (n > 0)
    return {false,
            std::to_string(n) + " user(s) are assigned to this department — reassign them first"};
  if (!conn.query_one("SELECT id FROM department WHERE id=?", {dept_id}))
    return {false, "department not found"};
  conn.execute("DELETE FROM department WHERE id=?", {dept_id});
  conn.commit();
  return {true, ""};
}

std::pair<bool, std::string> delete_unreported_department(Connection& conn, std::int64_t dept_id) {
  // With users still assigned this check steps aside, and delete_department answers with their
  // number.
  if (conn.query_one("SELECT 1 FROM report WHERE dept_id=? LIMIT 1", {dept_id}) &&
      !conn.query_one("SELECT 1 FROM user WHERE dept_id=? LIMIT 1", {dept_id}))
    return {false, "department is used by stored reports"};
  return delete_department(conn, dept_id);
}

}  // namespace talvo::app::storage
