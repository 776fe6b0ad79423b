#include "app/service/maintenance/leftovers.hpp"

#include "app/service/reports/columns.hpp"
#include "app/service/terminals/driver.hpp"

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <system_error>

namespace talvo::app::service::maintenance {

namespace fs = std::filesystem;

namespace {

// "a|b|c" of the words, for a regular expression (none of them holds a special character).
template <typename Words>
std::string alternatives(const Words& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += '|';
    out += w;
  }
  return out;
}

// Removes the regular files directly in `dir` for which `leftover` holds; how many went.
std::size_t remove_in(const fs::path& dir, const std::function<bool(const std::string&)>& leftover) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (!it->is_regular_file(st) || it->is_symlink(st)) continue;
    if (!leftover(it->path().filename().string())) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t remove_leftovers(storage::Connection& conn, const fs::path& reports_dir, const fs::path& backup_dir,
                             const fs::path& firmware_dir) {
  static const std::regex report_temp("\\.(" + alternatives(reports::TYPES) + ")-(" + alternatives(reports::FORMATS) +
                                      ")-[A-Za-z0-9]{6}");
  static const std::regex archive("[A-Za-z0-9._-]+-(users|attendance|all)-[0-9]{8}-[0-9]{6}(-[0-9]+)?\\.zip");
  static const std::regex firmware_temp(std::string("\\") + std::string(terminals::FIRMWARE_TEMP_PREFIX) +
                                        "[A-Za-z0-9]{6}");

  // Rows are matched by file name: a data root that moved keeps its archives.
  std::set<std::string> recorded;
  for (const auto& row : conn.query("SELECT file_path FROM backup"))
    recorded.insert(fs::path(row.value_or<std::string>("file_path", "")).filename().string());

  std::size_t removed = remove_in(reports_dir, [](const std::string& n) { return std::regex_match(n, report_temp); });
  removed += remove_in(backup_dir, [&](const std::string& n) {
    return std::regex_match(n, archive) && recorded.count(n) == 0;
  });
  removed += remove_in(firmware_dir, [](const std::string& n) { return std::regex_match(n, firmware_temp); });
  return removed;
}

}  // namespace talvo::app::service::maintenance
