// Employee import uploads: any bytes end in records or a refusal text. Refused exactly when the
// text after one byte-order mark is not UTF-8 or has no usable header; read records carry
// UTF-8 fields, rising numbers from 2 and names the word matcher can take.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/service/employees/csv_import.hpp"
#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace imp = talvo::app::service::employees;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto up = imp::read_upload(in);
  if (in.substr(0, 3) == "\xEF\xBB\xBF") in.remove_prefix(3);
  const bool utf8 = talvo::base::is_valid_utf8(in);
  if (up.error) {
    if (up.error->empty()) std::abort();
    if (utf8 != (*up.error != "file must be UTF-8 CSV")) std::abort();
    return 0;
  }
  if (!utf8) std::abort();
  std::int64_t last = 1;
  for (const auto& r : up.file.rows) {
    if (r.row <= last) std::abort();
    last = r.row;
    for (const auto* f : {&r.pin, &r.name, &r.card_no, &r.shift_start, &r.password})
      if (!talvo::base::is_valid_utf8(*f)) std::abort();
    if (r.exempt_late > 1 || r.eligible_overtime > 1 || r.exempt_late < 0 || r.eligible_overtime < 0) std::abort();
    const bool words = !imp::_tokenize(r.name).empty();
    if (imp::_name_matches(r.name, r.name) != words) std::abort();
  }
  if (up.file.rows.empty() && !up.file.errors.empty()) std::abort();
  return 0;
}
