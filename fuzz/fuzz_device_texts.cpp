// Feeds arbitrary bytes to the texts the terminal routes read from operators: the network
// and address readers with the private-space test, and the clock's ISO time reader. None
// may throw; what they accept must be in range.
#include "app/service/terminals/clock.hpp"
#include "app/service/terminals/private_ranges.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace nr = talvo::app::service::terminals::private_ranges;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto net = nr::parse_network(text)) {
    if (net->ipv6 && nr::is_private_network(*net)) __builtin_trap();
    if (!net->ipv6 && (net->prefix < 0 || net->prefix > 32 || net->first > net->last)) __builtin_trap();
  }
  if (nr::is_private_address(text) && !nr::parse_ipv4(text)) __builtin_trap();
  (void)nr::is_ip_address(text);
  if (auto t = talvo::app::service::terminals::_read_iso_time(text)) {
    if (t->month < 1 || t->month > 12 || t->day < 1 || t->day > 31 || t->hour > 23 || t->minute > 59 ||
        t->second > 59)
      __builtin_trap();
  }
  return 0;
}
