// Reading the JSON bodies of the sign-in, security-PIN and operators routes.
#pragma once

#include "web/http.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace talvo::app::api {

// The body as a JSON object. An empty body or JSON null gives an empty object
// when `required` is false; invalid JSON, any other non-object value, or (when
// `required`) a missing body is refused with HttpError 422.
web::json body_object(const web::Request& req, bool required);

// One text field: missing, null, false, zero, "", [] and {} give ""; a text
// gives itself; a number its decimal text; true gives "true"; a list or an object
// counts as missing ("").
std::string body_text(const web::json& body, std::string_view key);

// Number of Unicode code points in UTF-8 text (bytes that do not start a
// sequence are not counted).
std::size_t utf8_length(std::string_view s);

// "password must be at least 6 characters" when shorter than 6 code points, else "".
std::string _validate_password(std::string_view password);

inline constexpr const char* PASSWORD_TOO_SHORT = "password must be at least 6 characters";

}  // namespace talvo::app::api
