// Stored reports as the reports API reaches them: the history, one report, the deletion of
// several and one ZIP archive of several, each within the caller's department scope.
#pragma once

#include "app/service/delivery/scope.hpp"
#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvo::app::service::delivery {

// The history: the reports in scope, newest first (by id), at most `limit` of them (a negative
// limit: all). Each entry holds the row's columns in table order without `file_path`, then
// `filename`: the safe form of the member "filename" of `filters_json`, or "" when it has
// none or the text cannot be read.
nlohmann::ordered_json list_reports(storage::Connection& db, const Caller& caller, std::int64_t limit);

// The row of report `id` when it exists and lies in scope; none otherwise (a report outside
// the scope is not told apart from a missing one).
std::optional<storage::Row> find_report(storage::Connection& db, const Caller& caller, std::int64_t id);

// The employees of the departments, ids ascending.
std::vector<std::int64_t> department_user_ids(storage::Connection& db, const std::vector<std::int64_t>& dept_ids);

// Deletes the reports of `ids` that exist and lie in scope (an id given twice counts once;
// others are passed over): their rows go in one transaction, committed before any file is
// touched, then their files are removed. A file already gone counts as removed; a file that
// cannot be removed is logged and left. Returns the number of rows deleted.
std::int64_t delete_reports(const std::string& db_path, const Caller& caller, const std::vector<std::int64_t>& ids);

// The ZIP archive of the files of the reports of `ids` that exist and lie in scope, in the order
// the database returns them: each file whose path exists is a member under its own file name,
// dated with its modification time; a missing file adds nothing. The connection is closed
// before the archive is built.
std::string archive_reports(const std::string& db_path, const Caller& caller, const std::vector<std::int64_t>& ids);

}  // namespace talvo::app::service::delivery
