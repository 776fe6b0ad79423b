// Break-glass tickets come from outside: any text must give a plain yes or no.
#include "app/api/breakglass.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const char* kKey = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc866412553138";
  (void)talvo::app::api::verify_breakglass_ticket(input, kKey);
  // The same bytes as a key, and split into a key and a signature.
  (void)talvo::app::api::_ed25519_verify(input.substr(0, 64), "m", input.size() > 64 ? input.substr(64) : input);
  return 0;
}
