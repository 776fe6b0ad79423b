// The backup CSV reader: any bytes parse or fail with CsvError; what parses writes back and
// reads again to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/service/terminals/archive_csv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo::app::service::terminals;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<CsvRecord> recs;
  try {
    recs = parse_csv("fuzz.csv", in);
  } catch (const CsvError&) {
    return 0;
  }
  std::string out = "h\r\n";
  for (const auto& r : recs) {
    if (r.fields().empty()) std::abort();
    if (r.fields().size() == 1 && r.fields()[0].empty()) {
      out += "\"\"\r\n";  // a lone empty field must not read as a blank line
      continue;
    }
    csv_append_record(out, r.fields());
  }
  const auto again = parse_csv("fuzz.csv", out);
  if (again.size() != recs.size()) std::abort();
  for (std::size_t i = 0; i < recs.size(); ++i)
    if (again[i].fields() != recs[i].fields()) std::abort();
  return 0;
}
