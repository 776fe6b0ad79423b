// Feeds arbitrary bytes to the multipart parser in pieces whose sizes come from the input.
// Layout: byte 0 picks the spill threshold, byte 1 the piece size, the rest is the body.
#include "web/multipart.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  talvo::web::MultipartParser::Options opt;
  opt.spill_threshold = 16u + data[0];
  opt.max_total = 1u << 20;
  opt.max_header_bytes = 512;
  opt.max_parts = 64;
  std::size_t piece = 1u + data[1];
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  talvo::web::MultipartParser parser("fuzz-boundary", opt);
  bool ok = true;
  for (std::size_t i = 0; ok && i < body.size(); i += piece) ok = parser.feed(body.substr(i, piece));
  if (ok) ok = parser.finish();
  if (ok) {
    for (const auto& p : parser.take_parts()) {
      // Every part must read back at the size it claims.
      if (p.read_all().size() != p.size) __builtin_trap();
    }
  } else if (parser.error_status() != 413 && parser.error_status() != 422 && parser.error_status() != 500) {
    __builtin_trap();
  }
  return 0;  // the parser's temporary files go with it
}
