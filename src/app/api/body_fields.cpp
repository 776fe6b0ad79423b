#include "app/api/body_fields.hpp"

#include "base/text.hpp"

namespace talvo::app::api {

web::json body_object(const web::Request& req, bool required) {
  if (base::trim(req.body).empty()) {
    if (required) throw web::HttpError(422, std::string("Field required"));
    return web::json::object();
  }
  web::json body = req.json_body();
  if (body.is_null() && !required) return web::json::object();
  if (!body.is_object()) throw web::HttpError(422, std::string("Input should be a valid dictionary"));
  return body;
}

std::string body_text(const web::json& body, std::string_view key) {
  auto it = body.find(std::string(key));
  if (it == body.end()) return {};
  const web::json& v = *it;
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "";
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      return n == 0 ? std::string() : std::to_string(n);
    }
    auto n = v.get<std::int64_t>();
    return n == 0 ? std::string() : std::to_string(n);
  }
  if (v.is_number_float()) return v.get<double>() == 0.0 ? std::string() : v.dump();
  // A list, an object or anything else of no text's type counts as missing: the client's
  // value is never written back out as text.
  return {};
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string _validate_password(std::string_view password) {
  return utf8_length(password) < 6 ? std::string(PASSWORD_TOO_SHORT) : std::string();
}

}  // namespace talvo::app::api
