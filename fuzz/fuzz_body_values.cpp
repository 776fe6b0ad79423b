// The readers of JSON body values and the operator's department list. The body is read as the
// routes read it; every value in it then goes through the readers: each gives its value or a
// ConversionError, a text reads the same alone or inside a value, and a department list the
// route takes is stored and read back unchanged.
#include "app/api/body_values.hpp"
#include "app/api/routers/operators.hpp"
#include "app/storage/credentials.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

namespace api = talvo::app::api;
using talvo::web::json;

void read_value(const json& v) {
  (void)api::value_empty(v);
  (void)api::value_text(v);
  try {
    const std::int64_t n = api::value_int(v);
    if (v.is_string() && api::parse_int_text(v.get<std::string>()) != n) std::abort();
    if (api::parse_int_text(std::to_string(n)) != n) std::abort();
  } catch (const api::ConversionError& e) {
    if (v.is_string() && api::parse_int_text(v.get<std::string>())) std::abort();
  }
  try {
    const double d = api::value_real(v);
    if (v.is_string() && (!std::isfinite(d) || api::parse_real_text(v.get<std::string>()) != d)) std::abort();
  } catch (const api::ConversionError& e) {
    if (v.is_string() && api::parse_real_text(v.get<std::string>())) std::abort();
  }
  if (v.is_string()) {
    const std::string t = api::trim_white(v.get<std::string>());
    if (api::trim_white(t) != t || t.size() > v.get_ref<const std::string&>().size()) std::abort();
  }
  if (v.is_array()) {
    try {
      const auto ids = api::routers::operators::to_dept_ids(v);
      if (ids.size() != v.size()) std::abort();
      namespace st = talvo::app::storage;
      if (st::parse_dept_ids(st::dept_ids_text(ids)) != ids) std::abort();
    } catch (const std::invalid_argument&) {
      // refused before anything is written
    }
  }
  if (v.is_structured())
    for (const auto& item : v) read_value(item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A stored scope is read by its own reader, which takes any text.
  (void)talvo::app::storage::parse_dept_ids(text);
  talvo::web::Request req;
  req.body.assign(text);
  json body;
  try {
    body = req.json_body();
  } catch (const talvo::web::HttpError& e) {
    if (e.status() != 422) std::abort();
    return 0;
  }
  read_value(body);
  return 0;
}
