// The boundary read from a Content-Type header: any header text gives a boundary or none,
// never a crash, and a body built with the boundary it gives reads back as the part it was
// built from, whole or fed in small pieces.
#include "web/multipart.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvo::web;
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const auto boundary = multipart_boundary(header);
  if (!boundary) return 0;
  if (boundary->empty() || boundary->size() > 70) std::abort();

  // No line break in the content: it cannot hold the delimiter, whatever the boundary is.
  const std::string content = "first line\n-- not a boundary --\n\t\x01 last";
  const std::string body = "preamble\r\n--" + *boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.csv\"\r\n"
                           "Content-Type: text/csv\r\n\r\n" +
                           content + "\r\n--" + *boundary + "--\r\nepilogue";
  for (std::size_t piece : {body.size(), std::size_t{1} + size % 7}) {
    MultipartParser::Options opt;
    opt.max_total = 1u << 16;
    MultipartParser parser(*boundary, opt);
    bool ok = true;
    for (std::size_t i = 0; ok && i < body.size(); i += piece) ok = parser.feed(std::string_view(body).substr(i, piece));
    if (!ok || !parser.finish()) std::abort();
    const auto parts = parser.take_parts();
    if (parts.size() != 1 || parts[0].name != "file" || parts[0].filename != "a.csv" ||
        parts[0].content_type != "text/csv" || parts[0].read_all() != content)
      std::abort();
  }
  return 0;
}
