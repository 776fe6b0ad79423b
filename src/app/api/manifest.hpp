// The update manifest: where it lives, fetching and reading it, the minimum version it asks
// for, and the start-up check that raises the minimum-version barrier.
#pragma once

#include "app/api/version.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::app::api {

// The manifest address: the environment's TALVO_UPDATE_MANIFEST_URL when set, else the
// build's UPDATE_MANIFEST_URL. Empty: no manifest, so no barrier and /api/version gives {}.
std::string update_manifest_url();

// Trusted roots for the manifest fetch (a PEM file); empty: the system's own. For tests.
void set_manifest_ca_file(const std::string& path);

// Fetches and parses the manifest (User-Agent "Talvicor/1.0", redirects followed,
// certificates verified, `timeout` for connecting and reading). Throws on any failure,
// including an empty address and an HTTP error status.
nlohmann::ordered_json fetch_manifest(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The manifest's text as JSON; throws for text that is not JSON or nests deeper than a
// request body may (written out again by /api/version, it would recurse as deep as it nests).
nlohmann::ordered_json parse_manifest(std::string_view body);

// The manifest's `min_version` when the `running` version is older than it; none when it is
// not, or when the member is missing or empty. Throws for a manifest that is not an object, a
// `min_version` that is not a text, and a text that is no version.
std::optional<std::string> required_version(const nlohmann::ordered_json& manifest,
                                            std::string_view running = VERSION);

// The start-up check: sets min_version_breach (and min_version on a breach); any failure
// leaves the barrier off and logs nothing.
void check_min_version();

}  // namespace talvo::app::api
