/*
 * Serves the report history, single lookups, deletion and archiving by adding the caller's scope
 * text to each SELECT on the report table, so rows outside the scope never come back. Deletion and
 * archiving share rows_of, which reduces the ids to distinct ones and joins them with the scope
 * values. Both hold their connection in an inner block that ends before any file is touched, so
 * slow file work keeps no connection open.
 */
#include "app/service/delivery/stored.hpp"

#include "app/runtime/logs.hpp"
#include "app/service/delivery/names.hpp"
#include "platform/zip_writer.hpp"

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

namespace talvo::app::service::delivery {

namespace {

namespace fs = std::filesystem;

// For n = 3 the result is "?,?,?"; for 0 it is empty, a case both callers return from beforehand.
std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// The ids once each, in their first order.
std::vector<std::int64_t> distinct(const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> out;
  std::set<std::int64_t> seen;
  for (auto id : ids) {
    // insert().second is true only for an id not met before, so 7, 3, 7 gives 7, 3.
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

std::vector<storage::Row> rows_of(storage::Connection& db, const std::string& columns, const Caller& caller,
                                  const std::vector<std::int64_t>& ids) {
  const std::vector<std::int64_t> once = distinct(ids);
  if (once.empty()) return {};
  const ScopeFragment scope = _scope_clause(caller);
  // Values are bound by position: the ids come first and the scope values after them, as their
  // placeholders stand in the text.
  storage::Params params(once.begin(), once.end());
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  return db.query("SELECT " + columns + " FROM report WHERE id IN (" + placeholders(once.size()) + ")" + scope.sql,
                  params);
}

}  // namespace

nlohmann::ordered_json list_reports(storage::Connection& db, const Caller& caller, std::int64_t limit) {
  const ScopeFragment scope = _scope_clause(caller);
  storage::Params params = scope.params;
  // LIMIT holds the last placeholder, so its value must follow those of the scope.
  params.emplace_back(limit);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // The condition 1=1 gives the scope text, which begins with " AND ", something to follow.
  for (const auto& row : db.query("SELECT * FROM report WHERE 1=1" + scope.sql + " ORDER BY id DESC LIMIT ?", params)) {
    nlohmann::ordered_json entry = row.to_json();
    entry.erase("file_path");
    entry.erase("generated_by_id");  // the creator by operator id stays in the database
    std::string filename;
    const auto filters = entry.find("filters_json");
    if (filters != entry.end() && filters->is_string() && !filters->get_ref<const std::string&>().empty()) {
      // With exceptions switched off, unreadable text yields a discarded value that is no object,
      // so one bad row leaves its filename empty instead of failing the whole list.
      const auto parsed = nlohmann::json::parse(filters->get_ref<const std::string&>(), nullptr, false);
      if (parsed.is_object() && parsed.contains("filename")) filename = _safe_filename(parsed["filename"]);
    }
    entry["filename"] = filename;
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<storage::Row> find_report(storage::Connection& db, const Caller& caller, std::int64_t id) {
  const ScopeFragment scope = _scope_clause(caller);
  storage::Params params{id};
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  return db.query_one("SELECT * FROM report WHERE id=?" + scope.sql, params);
}

std::vector<std::int64_t> department_user_ids(storage::Connection& db, const std::vector<std::int64_t>& dept_ids) {
  std::vector<std::int64_t> out;
  if (dept_ids.empty()) return out;
  storage::Params params(dept_ids.begin(), dept_ids.end());
  for (const auto& r : db.query("SELECT id FROM user WHERE dept_id IN (" + placeholders(dept_ids.size()) + ") ORDER BY id",
                                params)) {
    out.push_back(r.get<std::int64_t>(0));
  }
  return out;
}

std::int64_t delete_reports(const std::string& db_path, const Caller& caller, const std::vector<std::int64_t>& ids) {
  std::vector<std::string> files;
  std::int64_t deleted = 0;
  {
    storage::Connection db = storage::connect(db_path);
    for (const auto& row : rows_of(db, "id, file_path", caller, ids)) {
      // The ids come from rows already selected within the scope, so this statement needs no scope
      // text. A row that vanished since is neither counted nor has its file removed here.
      if (db.execute("DELETE FROM report WHERE id=?", {row.get<std::int64_t>("id")}) == 0) continue;  // gone meanwhile
      ++deleted;
      if (!row.is_null("file_path")) files.push_back(row.get<std::string>("file_path"));
    }
    db.commit();
  }
  // The rows are gone for good; only now their files follow.
  for (const auto& file : files) {
    if (file.empty()) continue;
    std::error_code ec;
    // The error_code form does not throw, so one stubborn file does not keep the others from being
    // removed.
    fs::remove(fs::path(file), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      runtime::log("api.reports")->warn("reports: could not remove the file of a deleted report {}: {}", file, ec.message());
    }
  }
  return deleted;
}

std::string archive_reports(const std::string& db_path, const Caller& caller, const std::vector<std::int64_t>& ids) {
  std::vector<storage::Row> rows;
  {
    storage::Connection db = storage::connect(db_path);
    rows = rows_of(db, "*", caller, ids);
  }
  platform::ZipWriter zip;
  for (const auto& row : rows) {
    if (row.is_null("file_path")) continue;
    const std::string path = row.get<std::string>("file_path");
    std::error_code ec;
    // A missing path makes is_regular_file false rather than throwing; directories are passed over
    // as well.
    if (path.empty() || !fs::is_regular_file(fs::path(path), ec)) continue;
    try {
      zip.add_file(last_component(path), path);
    } catch (const std::system_error& e) {
      if (e.code().value() == ENOENT) continue;  // removed since it was looked at
      // Any other read error ends the call, so the caller gets no archive that silently lacks a
      // file.
      throw;
    }
  }
  return zip.finish();
}

}  // namespace talvo::app::service::delivery
