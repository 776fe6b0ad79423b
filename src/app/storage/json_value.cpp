/*
 * Converts between JSON and database values in both directions. Going in, a JSON scalar becomes
 * one bindable Value. Going out, append_json_members() walks a row and hands each value to
 * append_json(), and every piece is appended to the one caller-owned string, so no JSON tree is
 * built for a row. Only strings that need escaping and real numbers pass through the JSON library.
 */
#include "app/storage/json_value.hpp"

#include "base/text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <string>
#include <string_view>

namespace talvo::app::storage {

Value json_to_value(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return Value(static_cast<std::int64_t>(j.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    default:
      throw DbError(std::string("Error binding parameter: type '") + j.type_name() +
                    "' is not supported");
  }
}

namespace {

// Text that the reply's writer copies as it stands: printable ASCII without quote or backslash.
bool plain_json_text(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The cast to unsigned matters here: where char is signed, bytes of 0x80 and up would
    // otherwise compare as negative numbers.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  if (plain_json_text(text)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  // Escapes, characters outside ASCII and bytes that are not UTF-8: the writer itself.
  out += nlohmann::ordered_json(std::string(text)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append_json(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      out += "null";
      return;
    case Value::Type::Integer: {
      // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars cannot
      // run out of room.
      char buf[24];
      const auto end = std::to_chars(buf, buf + sizeof buf, std::get<std::int64_t>(v.raw())).ptr;
      out.append(buf, end);
      return;
    }
    case Value::Type::Real:
      // The library's own number format keeps a whole real recognisable as one (2.0 gives "2.0",
      // not "2") and writes NaN and infinities as null.
      out += nlohmann::ordered_json(std::get<double>(v.raw())).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      return;
    case Value::Type::Text:
      append_json_string(out, std::get<std::string>(v.raw()));
      return;
    case Value::Type::Blob:
      append_json_string(out, base::to_hex(std::get<Blob>(v.raw()).data(), std::get<Blob>(v.raw()).size()));
      return;
  }
}

void append_json_members(std::string& out, const Row& row) {
  const auto& cols = row.columns();
  const auto& values = row.values();
  // Stops at the shorter of the two lists. The comma goes before each member but the first, so an
  // empty row appends nothing.
  for (std::size_t i = 0; i < values.size() && i < cols.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, cols[i]);
    out.push_back(':');
    append_json(out, values[i]);
  }
}

}  // namespace talvo::app::storage
