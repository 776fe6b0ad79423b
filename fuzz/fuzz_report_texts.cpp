// Any text a report may carry (an employee name, a department, a setting):
// repair, download-name stem, stored filter text and CSV field.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/service/pdf/fonts.hpp"
#include "app/service/reports/csv.hpp"
#include "app/service/reports/selection.hpp"

namespace rep = talvo::app::service::reports;
namespace pdf = talvo::app::service::pdf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string repaired = pdf::repair_utf8(text);
  if (pdf::repair_utf8(repaired) != repaired) std::abort();

  // The stem holds only allowed characters, at most 40 of them.
  const std::string stem = rep::file_stem(text);
  const std::u32string cps = pdf::decode_utf8(stem);
  if (cps.size() > 40) std::abort();
  for (char32_t cp : cps)
    if (!rep::is_stem_char(cp)) std::abort();

  // The filter text is ASCII and reads back as the repaired text.
  nlohmann::ordered_json filters = nlohmann::ordered_json::object();
  filters["selection"] = std::string(text);
  filters["file_path"] = "/x";
  const std::string json = rep::filters_json(filters);
  for (unsigned char c : json)
    if (c >= 0x80) std::abort();
  const auto back = nlohmann::json::parse(json);
  if (back.size() != 1 || back["selection"].get<std::string>() != repaired) std::abort();

  // A CSV field reads back as the guarded text and never starts a formula.
  const std::string guarded = rep::guard_formula(repaired);
  const std::string field = rep::csv_field(guarded);
  std::string read;
  if (!field.empty() && field.front() == '"') {
    if (field.size() < 2 || field.back() != '"') std::abort();
    for (std::size_t i = 1; i + 1 < field.size(); ++i) {
      read.push_back(field[i]);
      if (field[i] == '"') {
        if (field[i + 1] != '"') std::abort();
        ++i;
      }
    }
  } else {
    if (field.find_first_of(",\"\r\n") != std::string::npos) std::abort();
    read = field;
  }
  if (read != guarded) std::abort();
  if (!read.empty() && std::string_view("=+-@\t\r").find(read.front()) != std::string_view::npos) std::abort();
  return 0;
}
