// The report pipeline: one call checks the request, fetches the rows, renders
// the document, stores it as the next version's file and records it.
#pragma once

#include "app/service/reports/common.hpp"
#include "app/service/reports/render.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace talvo::app::storage {
class Connection;
}

namespace talvo::app::service::reports {

// A request the pipeline will not serve; what() is the text for the operator,
// shown as it is.
class ReportRefusal : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// What generate returns, members in this order: id, kind, format, version,
// rows, file_path, from, to, device_serial, dept_id, department, filename.
using ReportRecord = nlohmann::ordered_json;

struct ReportRequest {
  std::string kind;
  std::string fmt;
  std::string period = "month";
  std::string from_d;  // empty: the period decides
  std::string to_d;
  std::optional<std::vector<std::int64_t>> user_ids;  // none or empty: every employee
  std::optional<std::string> device_serial;           // none or empty: every terminal
  std::optional<std::int64_t> dept_id;                // none or 0: no department
  std::string generated_by = "admin";
  // The operator who asked, recorded by its operator id; none for the server itself and for the
  // server secret.
  std::optional<std::string> creator;
};

// The pipeline. Throws ReportRefusal for a request it refuses (texts for the
// operator): an unsupported kind or format, a period that starts after it
// ends, a department that does not exist, chosen employees of whom none is
// found, a report without rows. Every other failure (database, file system,
// writer) passes through. Nothing is left behind on any failure: no file, no
// row. The connection it opens is closed on every path.
ReportRecord generate(const std::string& db_path, const ReportRequest& request);
ReportRecord generate(const std::string& db_path, const std::string& kind, const std::string& fmt,
                      const std::string& period = "month", const std::string& from_d = "",
                      const std::string& to_d = "",
                      const std::optional<std::vector<std::int64_t>>& user_ids = std::nullopt,
                      const std::optional<std::string>& device_serial = std::nullopt,
                      std::optional<std::int64_t> dept_id = std::nullopt,
                      const std::string& generated_by = "admin");

// (organisation line, address line) from the settings of the open database.
std::pair<std::string, std::string> brand(storage::Connection& db);

// The reports folder: REPORTS_DIR when set, else data/reports beside the
// program's installation folder.
std::filesystem::path _reports_dir();

// The two policy lines of the salary kinds for a rule in force, the divisor
// the salary rows were computed with and the number of saved holidays.
// Throws when a rule field does not read as a number.
std::vector<std::string> policy_lines(const Json& rule, std::int64_t days_per_month, std::size_t holidays);

}  // namespace talvo::app::service::reports
