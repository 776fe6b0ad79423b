// Feeds arbitrary bytes as a JSON request body to the readers of the sign-in and operators
// routes: the body is either refused with 422 or read field by field; nothing else may happen.
#include "app/api/body_fields.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvo::web::Request req;
  if (size > 0) req.body.assign(reinterpret_cast<const char*>(data), size);
  for (bool required : {false, true}) {
    try {
      const auto body = talvo::app::api::body_object(req, required);
      for (const char* key : {"username", "password", "role", "dept_ids", ""}) {
        (void)talvo::app::api::body_text(body, key);
      }
    } catch (const talvo::web::HttpError& e) {
      if (e.status() != 422) __builtin_trap();
    }
  }
  return 0;
}
