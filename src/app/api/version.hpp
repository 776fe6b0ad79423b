// The program version and how two versions order.
#pragma once

#include <string_view>

namespace talvo::app::api {

// The program version.
inline constexpr const char* VERSION = "1.1.0";

// Version order: dot-separated whole numbers (missing parts count as 0), optionally
// followed by a pre-release tag a, b or rc and a number, which orders before the release.
// Throws std::invalid_argument for a text that is no version.
int compare_versions(std::string_view a, std::string_view b);
bool version_less(std::string_view a, std::string_view b);

}  // namespace talvo::app::api
