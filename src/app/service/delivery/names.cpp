/*
 * Works out the download names of stored reports. `_report_filename` takes the name kept in a
 * row's JSON through `_safe_filename`, which cuts it to one path component and refuses unfit
 * results; a refusal counts as no name, so the choice moves on to the fallback and then to the
 * file path. `plain_download_name` stands apart from that chain and judges a given name by its
 * ASCII letters.
 */
#include "app/service/delivery/names.hpp"

#include <algorithm>
#include <vector>

namespace talvo::app::service::delivery {

namespace {

bool separator(char c) { return c == '/' || c == '\\'; }

// The last component of a path in the manner of a Windows path name: "/" and "\" separate, a
// leading drive ("C:") is no part of it, empty and "." segments do not count.
std::string_view last_segment(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !separator(path[end])) ++end;
    const std::string_view seg = path.substr(pos, end - pos);
    // Skipping empty and "." segments lets "C:\out\a.csv\" still give "a.csv"; ".." is kept here,
    // so the caller can refuse it.
    if (!seg.empty() && seg != ".") last = seg;
    pos = end + 1;
  }
  return last;
}

bool false_like(const nlohmann::json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return v.empty();  // lists and objects
}

std::string text_form(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  // Invalid UTF-8 inside a list or object is replaced in the dump instead of raising an exception.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string last_component(std::string_view path) {
  // Unlike `last_segment`, a trailing separator gives "" and a drive without a separator stays:
  // "C:a.csv" comes back whole.
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string _safe_filename(std::string_view name) {
  if (name.empty()) return {};
  const std::string_view last = last_segment(name);
  if (last.empty()) return {};
  if (last.find_first_of("/\\") != std::string_view::npos) return {};
  if (last.find("..") != std::string_view::npos) return {};
  // Read as unsigned, the bytes of UTF-8 letters are 0x80 and up; as signed chars they could be
  // negative and count as control characters.
  for (unsigned char c : last) {
    if (c < 0x20 || c == 0x7F) return {};
  }
  return std::string(last);
}

std::string _safe_filename(const nlohmann::json& name) {
  if (false_like(name)) return {};
  // A std::string converts to both overloads' parameter types, so the explicit view picks the text
  // one and avoids an ambiguous call.
  return _safe_filename(std::string_view(text_form(name)));
}

std::string _report_filename(const storage::Row& row, std::string_view fallback) {
  std::string stored;
  const storage::Value& filters = row["filters_json"];
  const std::string text = filters.is_null() ? std::string() : filters.as_text();
  // With exceptions off, malformed text gives a discarded value, which is no object, so the row
  // simply has no stored name.
  const nlohmann::json parsed = nlohmann::json::parse(text.empty() ? std::string("{}") : text, nullptr, false);
  if (parsed.is_object()) {
    const auto it = parsed.find("filename");
    if (it != parsed.end() && it->is_string()) stored = _safe_filename(std::string_view(it->get_ref<const std::string&>()));
  }
  if (!stored.empty()) return stored;
  if (!fallback.empty()) return std::string(fallback);
  const storage::Value& path = row["file_path"];
  return path.is_null() ? std::string() : last_component(path.as_text());
}

std::string plain_download_name(std::string_view name, std::int64_t id, std::string_view format) {
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // Without a dot `rfind` gives npos, which the minimum turns into the full length: the whole name
  // is the stem and the extension is empty.
  const std::size_t dot = std::min(name.rfind('.'), name.size());
  std::string_view stem = name.substr(0, dot);
  std::string_view ext = dot < name.size() ? name.substr(dot + 1) : std::string_view();
  // The suffix goes before the letter test, or its own letters would count: "2024_report.csv" with
  // id 7 leaves "2024" and gives "report_7.csv".
  if (stem.ends_with("_report")) stem.remove_suffix(std::string_view("_report").size());
  if (std::any_of(stem.begin(), stem.end(), is_letter)) return {};
  const bool plain_ext = !ext.empty() && std::all_of(ext.begin(), ext.end(), [&](char c) {
    return is_letter(c) || (c >= '0' && c <= '9');
  });
  if (!plain_ext) ext = format;
  std::string out = "report_" + std::to_string(id);
  if (!ext.empty()) {
    out += '.';
    out += ext;
  }
  return out;
}

}  // namespace talvo::app::service::delivery
