// Stored punch times: a terminal's local wall-clock text turned into the UTC instant kept with
// the punch. Any text gives an instant or none, the same texts read in every zone, and in UTC
// the instant written without its "Z" reads back as itself.
#include "app/storage/punches.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace st = talvo::app::storage;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const date::time_zone* utc = st::load_zone_or_default("UTC");
  static const date::time_zone* zones[] = {st::load_zone_or_default("Europe/Berlin"),
                                           st::load_zone_or_default("America/St_Johns"),
                                           st::load_zone_or_default("Pacific/Kiritimati"),
                                           st::load_zone_or_default("no/such zone")};
  const auto in_utc = st::local_to_utc(text, utc);
  if (in_utc) {
    if (in_utc->size() < 20 || in_utc->back() != 'Z') std::abort();
    const std::string again(in_utc->substr(0, in_utc->size() - 1));
    if (st::local_to_utc(again, utc) != in_utc) std::abort();
  }
  for (const auto* zone : zones) {
    const auto there = st::local_to_utc(text, zone);
    if (there.has_value() != in_utc.has_value()) std::abort();
    if (there && there->back() != 'Z') std::abort();
  }
  return 0;
}
