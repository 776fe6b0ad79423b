// Reading the first rows of a workbook's active sheet as the values stored in its cells, for the
// report preview. The reader is bounded: it inflates at most a fixed number of bytes of any one
// member, stops reading the sheet once the rows asked for are in, and reads the shared strings
// only as far as those rows refer to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::service::delivery {

// A workbook that cannot be opened or read; what() says why, in plain words.
class XlsxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One stored cell value written out as text: a text as it is, a number in plain decimal notation
// (a whole number without a decimal point, a fraction with its decimals), a boolean as "True" or
// "False". `falsy`: a zero, false or empty text.
struct CellValue {
  std::string text;
  bool falsy = false;
};

// The rows of a sheet from row 1: rows missing between used rows are empty rows, and every row
// spans the used columns (cells missing at its end are empty). An empty cell is none.
using SheetRows = std::vector<std::vector<std::optional<CellValue>>>;

struct XlsxLimits {
  std::size_t max_rows = 100;                     // rows read from the top of the sheet
  std::uint64_t max_member_bytes = 64ull << 20;   // inflated bytes taken from any one member
  std::size_t max_columns = 16384;                // the widest sheet the format allows (XFD)
  std::size_t max_cell_bytes = 1024;              // text kept of any one cell (cut on a UTF-8 boundary)
  std::uint64_t max_total_bytes = 1ull << 20;     // the rows' text together, every cell counted
};

// The first `max_rows` rows of the active sheet of the workbook in `bytes` or at `path`.
// Throws XlsxError for anything that is not a readable workbook (not a ZIP archive, a member
// missing, malformed XML, a member past the inflation bound, a cell reference out of range, a
// shared-string index that names no string, a number cell that holds no number, rows whose
// text, each cell cut to `max_cell_bytes` and counted with a few bytes of its own, comes to
// more than `max_total_bytes`).
SheetRows read_active_sheet(std::string_view bytes, const XlsxLimits& limits = {});
SheetRows read_active_sheet(const std::filesystem::path& path, const XlsxLimits& limits = {});

// The plain decimal form of a number as stored in a cell ("5", "5.0" and "5E0" give "5";
// "0.10" gives "0.1"; "1E-7" gives "0.0000001"); none when the text is no number.
std::optional<std::string> plain_number(std::string_view stored);

}  // namespace talvo::app::service::delivery
