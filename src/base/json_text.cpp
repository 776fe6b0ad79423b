/*
 * Writes parsed JSON values as one line of pure ASCII and measures how deep a raw JSON text nests.
 * Both public writers hand an empty string to one recursive template, which appends to it piece by
 * piece, sending keys and strings through a single escaping routine. The depth count works on the
 * unparsed text, so it can run before a parser or the recursive writer sees it.
 */
#include "base/json_text.hpp"

#include "base/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace talvo::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void put_unit(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xf]);
  out.push_back(kHex[(unit >> 8) & 0xf]);
  out.push_back(kHex[(unit >> 4) & 0xf]);
  out.push_back(kHex[unit & 0xf]);
}

void put_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = utf8_at(s, i);
    // Advance before the switch: its `continue` statements go straight to the next round of the
    // loop.
    i += c.length;
    const std::uint32_t cp = c.code_point;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7f) {
      put_unit(out, cp);
    } else if (cp < 0x7f) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x10000) {
      put_unit(out, cp);
    } else {
      const std::uint32_t v = cp - 0x10000;
      put_unit(out, 0xd800 + (v >> 10));
      put_unit(out, 0xdc00 + (v & 0x3ff));
    }
  }
  out.push_back('"');
}

// A template because `json` and `ordered_json` are separate types; the first iterates its members
// sorted by key, the second in insertion order. Recurses once per nesting level.
template <class Json>
void put_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        put_string(out, it.key());
        out += ": ";
        put_value(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        put_value(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::string:
      put_string(out, v.template get_ref<const std::string&>());
      break;
    default:
      // Numbers, booleans and null: the library's own compact text (shortest round-trip
      // doubles, "1.0" for whole reals).
      out += v.dump();
      break;
  }
}

}  // namespace

std::string compact_ascii_json(const nlohmann::json& value) {
  std::string out;
  put_value(out, value);
  return out;
}

std::string compact_ascii_json(const nlohmann::ordered_json& value) {
  std::string out;
  put_value(out, value);
  return out;
}

std::string ascii_json_string(std::string_view text) {
  std::string out;
  put_string(out, text);
  return out;
}

std::size_t json_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // An escape covers just the one character after the backslash, so in "\\" the second
      // backslash does not hide the closing quote.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closing bracket at depth 0 is ignored; decrementing there would wrap the unsigned
      // counter to a huge depth.
      --depth;
    }
  }
  return deepest;
}

}  // namespace talvo::base
