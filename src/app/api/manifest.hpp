// Reading the update manifest: its text as JSON and the minimum version it asks for.
#pragma once

#include "app/api/main.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace talvo::app::api {

// The manifest's text as JSON; throws for text that is not JSON or nests deeper than a
// request body may (written out again by /api/version, it would recurse as deep as it nests).
nlohmann::ordered_json parse_manifest(std::string_view body);

// The manifest's `min_version` when the `running` version is older than it; none when it is
// not, or when the member is missing or empty. Throws for a manifest that is not an object, a
// `min_version` that is not a text, and a text that is no version.
std::optional<std::string> required_version(const nlohmann::ordered_json& manifest,
                                            std::string_view running = VERSION);

}  // namespace talvo::app::api
