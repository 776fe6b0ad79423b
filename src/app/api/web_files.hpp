// The files of the web interface: the program's base directory, and answering a path with a
// file of the built interface or its index.html.
#pragma once

#include "web/http.hpp"

#include <filesystem>
#include <string>

namespace talvo::app::api {

// The program's base directory: the folder holding the running executable.
std::filesystem::path base_dir();

// Serves a file of `dist` for the path (without its leading "/"), or index.html;
// 404 for "api/" and "ws/". Files under assets/ get the long-lived cache header, everything
// else "no-cache"; serve_spa_fixed gives every answer `cache_control` instead.
web::Response serve_spa(const std::filesystem::path& dist, const std::string& full_path);
web::Response serve_spa_fixed(const std::filesystem::path& dist, const std::string& full_path,
                              const std::string& cache_control);

// True when `target` (already resolved) is `folder` (already resolved) or lies below it,
// compared by whole path components.
bool path_within(const std::filesystem::path& target, const std::filesystem::path& folder);

}  // namespace talvo::app::api
