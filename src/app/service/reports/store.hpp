// Writing a rendered report as the next version's file in the reports folder,
// recorded by one `report` row, as one step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace talvo::app::storage {
class Connection;
}

namespace talvo::app::service::reports {

// The own name of a report file: kind-format-from-to-vN.format.
std::string report_file_name(std::string_view kind, std::string_view fmt, std::string_view from_d,
                             std::string_view to_d, std::int64_t version);

struct StoredFile {
  std::int64_t id = 0;       // rowid of the inserted row
  std::int64_t version = 0;
  std::filesystem::path path;
};

// Inserts the `report` row for the version and final file path given and
// returns its rowid. Runs inside the write transaction store_report holds.
using InsertReportRow =
    std::function<std::int64_t(storage::Connection& db, std::int64_t version, const std::string& file_path)>;

// Writes `payload` into `dir` (created when missing) as the next version of
// the kind and format, and records it with `insert`:
//   1. the bytes go to a new hidden temporary file (".…", exclusive create);
//   2. BEGIN IMMEDIATE, so no other writer counts versions meanwhile;
//   3. version = highest stored version of kind and format + 1;
//   4. the final name is reserved by an exclusive create; a name already
//      taken (a stray or foreign file) moves on to the next version;
//   5. `insert`, then the temporary file is renamed over the reserved name,
//      then commit.
// Any failure rolls the transaction back and removes both files, so nothing
// stays behind; an existing file is never overwritten.
StoredFile store_report(storage::Connection& db, const std::filesystem::path& dir, std::string_view kind,
                        std::string_view fmt, std::string_view from_d, std::string_view to_d,
                        std::string_view payload, const InsertReportRow& insert);

}  // namespace talvo::app::service::reports
