// Backup archive reading: any bytes give contents or a std::runtime_error with a text, never a
// crash, and never more inflated data than the limits allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "app/service/terminals/restore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo::app::service::terminals;
  try {
    const BackupContents c =
        parse_backup_zip(std::string_view(reinterpret_cast<const char*>(data), size));
    std::size_t bytes = 0;
    for (const auto* list : {&c.users, &c.templates, &c.attendance})
      for (const auto& r : *list)
        for (const auto& f : r.fields()) bytes += f.size();
    if (bytes > RESTORE_TOTAL_LIMIT) std::abort();
    (void)c.to_json().dump();
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()).empty()) std::abort();
  }
  return 0;
}
