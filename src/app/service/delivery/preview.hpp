// The first rows of a stored CSV or XLSX report, for a look before it is downloaded.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace talvo::app::service::delivery {

// Rows a preview shows at most, its header included.
inline constexpr std::size_t PREVIEW_ROWS = 100;
// The largest CSV file a preview reads.
inline constexpr std::uintmax_t PREVIEW_CSV_MAX_BYTES = 256ull << 20;

// A report file the preview cannot read; what() is the text for the operator
// ("failed to parse CSV: ..." or "failed to parse XLSX: ...").
class PreviewError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Header cells and data rows, every cell a text.
struct PreviewTable {
  nlohmann::ordered_json cols = nlohmann::ordered_json::array();
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
};

// A CSV report: UTF-8 (a byte-order mark at the start dropped), comma-separated records with
// double-quote quoting; `cols` is record 1 (none when the file has no record), `rows` records 2
// to 100. A blank line is a record without fields.
PreviewTable preview_csv(const std::filesystem::path& file);

// An XLSX report: the rows of its active sheet from row 1. When the sheet has two rows or more
// and the first cell of row 1 names a section (holds "EMPLOYEE", "DEVICE", "SHIFT", "DAILY" or
// "PROFILE", in capitals), `cols` is row 2 and `rows` rows 3 to 100; otherwise `cols` is row 1
// and `rows` rows 2 to 100. A header cell that is empty or holds a zero, false or empty value
// is ""; a data cell is "" only when empty.
PreviewTable preview_xlsx(const std::filesystem::path& file);

}  // namespace talvo::app::service::delivery
