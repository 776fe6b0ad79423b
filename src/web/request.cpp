// Plain request/reply types: headers, request helpers, reply factories, MIME types and the
// masked form of a target for the server log.
#include "web/http.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "web/url_text.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <unordered_map>

namespace talvo::web {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 127 can have.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// ---- Headers ----------------------------------------------------------------

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    // The first match wins; further headers of the same name, as add() can leave them, are not
    // seen here.
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

void Headers::set(std::string name, std::string value) {
  // Drops every entry of that name in any letter case, so exactly one remains, now last in the
  // order. The name must be used here before it is moved from.
  erase(name);
  items_.emplace_back(std::move(name), std::move(value));
}

// Keeps entries of the same name, for headers that may occur more than once, such as Set-Cookie.
void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::erase(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return iequals(kv.first, name); });
}

// ---- Form parts and requests --------------------------------------------------

std::string FormPart::read_all() const {
  // A part without a temp path has its bytes in memory. Otherwise the whole file is loaded, so
  // this works only while the holder of the temporary files still exists, and throws when the file
  // cannot be opened.
  if (!temp_path) return data;
  std::ifstream in(*temp_path, std::ios::binary);
  if (!in) throw std::runtime_error("upload part is no longer readable");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  for (const auto& [k, v] : query) {
    // Unlike header names, query names are compared with their letter case; the first of several
    // equal names wins.
    if (k == name) return v;
  }
  return std::nullopt;
}

std::size_t json_depth(std::string_view text) { return base::json_depth(text); }

json Request::json_body() const {
  // Deep nesting is refused before parsing: the value would otherwise be walked (and freed)
  // by recursion as deep as the client chose.
  if (json_depth(body) > JSON_MAX_DEPTH) throw HttpError(422, "JSON body nested too deeply");
  // out_of_range derives from json::exception, so it has to be caught first to get its own
  // message. Both become a 422 rather than an unexpected error.
  try {
    return json::parse(body);
  } catch (const json::out_of_range&) {
    throw HttpError(422, "Number out of range in JSON body");
  } catch (const json::exception&) {
    throw HttpError(422, "Invalid JSON body");
  }
}

const std::string& Request::param(const std::string& name) const {
  auto it = path_params.find(name);
  // A missing name is answered as a 422 by way of HttpError, so handlers need no check of their
  // own.
  if (it == path_params.end()) throw HttpError(422, "Missing parameter: " + name);
  return it->second;
}

const FormPart* Request::form_part(std::string_view name) const {
  for (const auto& p : form) {
    // Points into form, so the result is valid only as long as that list is not changed. The first
    // part of that name wins.
    if (p.name == name) return &p;
  }
  return nullptr;
}

// ---- Replies --------------------------------------------------------------------

Response Response::json(const nlohmann::json& value, int status) {
  Response r;
  r.status = status;
  // Compact output with non-ASCII text left unescaped. Invalid UTF-8 becomes the replacement
  // character; the default handler would throw instead.
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.headers.set("Content-Type", "application/json");
  return r;
}

// Same as above for ordered_json, which writes object keys in insertion order instead of sorted.
Response Response::json(const nlohmann::ordered_json& value, int status) {
  Response r;
  r.status = status;
  r.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  r.headers.set("Content-Type", "application/json");
  return r;
}

Response Response::text(std::string body, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.set("Content-Type", std::move(content_type));
  return r;
}

Response Response::send_file(std::filesystem::path path, std::optional<std::string> content_type) {
  Response r;
  // The type must be worked out before the path is moved from below. Only the path is stored; the
  // file is not opened or checked here.
  r.headers.set("Content-Type", content_type ? *content_type : mime_type_for(path));
  r.file = std::move(path);
  return r;
}

std::string mime_type_for(const std::filesystem::path& p) {
  static const std::unordered_map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xml", "application/xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".wasm", "application/wasm"},
      {".bin", "application/octet-stream"},
  };
  // Only the last extension counts, in any letter case: "a.tar.GZ" gives ".gz". A name without
  // one, including a dot file such as ".html", falls back to application/octet-stream.
  auto it = types.find(base::lower(p.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// ---- Server log ---------------------------------------------------------------------

std::string masked_target(std::string_view path, std::string_view raw_query) {
  std::string out(path);
  if (raw_query.empty()) return out;
  out += '?';
  std::size_t pos = 0;
  bool first = true;
  while (true) {
    std::size_t amp = raw_query.find('&', pos);
    // Pieces are copied one by one, so order, repeats and empty pieces survive: "a=1&token=abc&b"
    // becomes "a=1&token=***&b".
    std::string_view piece = raw_query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!first) out += '&';
    first = false;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out += piece;
    } else {
      std::string_view name = piece.substr(0, eq);
      // The decoded, lower-cased name serves only the comparison; the log keeps the spelling that
      // was sent, so "Token=abc" gives "Token=***".
      std::string key = base::lower(decode_query_part(name));
      out += name;
      out += '=';
      if (key == "token" || key == "key" || key == "secret" || key == "password") {
        out += "***";
      } else {
        // Only the first '=' separates name and value, so "a=b=c" comes out unchanged.
        out += piece.substr(eq + 1);
      }
    }
    // Checked after the piece is written, so a trailing '&' yields one last empty piece and is
    // kept in the output.
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace talvo::web
