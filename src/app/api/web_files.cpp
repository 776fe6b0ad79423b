/*
 * Answers a path with a file from the built interface folder, or with index.html when the path
 * names no usable file there. Both serve functions turn away the api/ and ws/ prefixes first, so
 * an unknown endpoint gets a JSON 404 instead of a page, then let spa_file resolve the path; they
 * differ only in the cache header.
 */
#include "app/api/web_files.hpp"

#include <nlohmann/json.hpp>

#include <iterator>
#include <optional>
#include <system_error>

namespace talvo::app::api {

namespace fs = std::filesystem;

fs::path base_dir() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  // Without a readable /proc link the working directory stands in for the executable's folder.
  if (ec) return fs::current_path();
  return exe.parent_path();
}

bool path_within(const fs::path& target, const fs::path& folder) {
  auto t = target.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++t) {
    // A folder written /srv/dist/ ends in an empty component that the target lacks; without this
    // break, files below it would not match.
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (t == target.end() || *t != *f) return false;
  }
  return true;
}

namespace {

web::Response not_found() { return web::Response::json(nlohmann::json{{"detail", "Not Found"}}, 404); }

// The file of `dist` that the path names, when it is a regular file inside `dist`.
std::optional<fs::path> spa_file(const fs::path& dist, const std::string& full_path) {
  if (full_path.empty() || full_path.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(dist, ec);
  if (ec) return std::nullopt;
  // Links and ".." are resolved before the containment check, and an absolute full_path, which
  // replaces dist in this join, is held to the same check.
  const fs::path target = fs::weakly_canonical(dist / fs::path(full_path), ec);
  if (ec) return std::nullopt;
  if (!fs::is_regular_file(target, ec) || !path_within(target, root)) return std::nullopt;
  return target;
}

web::Response file_reply(const fs::path& file, const std::string& cache_control) {
  web::Response r = web::Response::send_file(file);
  r.headers.set("Cache-Control", cache_control);
  return r;
}

}  // namespace

web::Response serve_spa(const fs::path& dist, const std::string& full_path) {
  if (full_path.starts_with("api/") || full_path.starts_with("ws/")) return not_found();
  if (auto file = spa_file(dist, full_path)) {
    return file_reply(*file, full_path.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  }
  // A missing assets/ file also ends here; no-cache keeps this page from being stored as immutable
  // under that path.
  return file_reply(dist / "index.html", "no-cache");
}

web::Response serve_spa_fixed(const fs::path& dist, const std::string& full_path, const std::string& cache_control) {
  if (full_path.starts_with("api/") || full_path.starts_with("ws/")) return not_found();
  if (auto file = spa_file(dist, full_path)) return file_reply(*file, cache_control);
  return file_reply(dist / "index.html", cache_control);
}

}  // namespace talvo::app::api
