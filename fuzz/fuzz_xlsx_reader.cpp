// Workbook reading for the report preview: any bytes give rows or an XlsxError with a text, never
// a crash, never more than the rows asked for, every row as wide as the others.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/service/delivery/xlsx_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo::app::service::delivery;
  XlsxLimits limits;
  limits.max_rows = 100;
  limits.max_member_bytes = 8u << 20;
  try {
    const SheetRows rows = read_active_sheet(std::string_view(reinterpret_cast<const char*>(data), size), limits);
    if (rows.size() > limits.max_rows) std::abort();
    for (const auto& row : rows) {
      if (row.size() != rows.front().size() || row.size() > limits.max_columns) std::abort();
    }
  } catch (const XlsxError& e) {
    if (std::string_view(e.what()).empty()) std::abort();
  }
  return 0;
}
