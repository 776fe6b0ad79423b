// Feeds arbitrary bytes as the network text of a discovery scan: it parses or fails with
// std::invalid_argument, and the host list keeps its bound and form.
#include "app/service/terminals/discovery.hpp"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto hosts = talvo::app::service::terminals::discovery::subnet_hosts(text, 16);
    if (hosts.size() > 16) __builtin_trap();
    in_addr a{};
    for (const auto& h : hosts)
      if (::inet_pton(AF_INET, h.c_str(), &a) != 1) __builtin_trap();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
