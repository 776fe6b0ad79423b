/*
 * Finds the manifest's address, downloads the JSON and compares the minimum version it asks for
 * with the running one. check_min_version drives the chain: fetch_manifest gets and parses the
 * text, required_version judges it, and the outcome lands in the application state that
 * read_only_barrier consults. The steps report failure by throwing, and check_min_version is where
 * those exceptions end. The CA file path is shared between setter and fetch under a mutex.
 */
#include "app/api/manifest.hpp"

#include "app/api/app_state.hpp"
#include "app/runtime/logs.hpp"
#include "web/http.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#ifndef TALVO_UPDATE_MANIFEST_URL
#define TALVO_UPDATE_MANIFEST_URL ""
#endif

namespace talvo::app::api {

namespace {

std::mutex manifest_mu;
std::string manifest_ca_file;  // empty: the system's trusted roots

}  // namespace

void set_manifest_ca_file(const std::string& path) {
  std::lock_guard<std::mutex> lk(manifest_mu);
  manifest_ca_file = path;
}

std::string update_manifest_url() {
  // A variable that is set but empty still wins over the build's address, and fetch_manifest then
  // throws.
  if (const char* env = std::getenv("TALVO_UPDATE_MANIFEST_URL")) return env;
  return TALVO_UPDATE_MANIFEST_URL;
}

nlohmann::ordered_json fetch_manifest(std::chrono::milliseconds timeout) {
  const std::string url = update_manifest_url();
  if (url.empty()) throw std::runtime_error("no update manifest address");
  std::string ca;
  {
    // Copied in its own scope so the lock is released before the request; a slow server would
    // otherwise block set_manifest_ca_file for up to the timeout.
    std::lock_guard<std::mutex> lk(manifest_mu);
    ca = manifest_ca_file;
  }
  web::FetchResult res = web::http_get(url, {{"User-Agent", "Talvicor/1.0"}}, timeout, ca);
  // An error page is turned away by its status, so its body never reaches the parser.
  if (res.status < 200 || res.status >= 300) {
    throw std::runtime_error("update manifest answered with status " + std::to_string(res.status));
  }
  return parse_manifest(res.body);
}

nlohmann::ordered_json parse_manifest(std::string_view body) {
  // A document nested deeper than any manifest is refused before parsing: it would be walked by
  // recursion as deep as the sender chose when /api/version writes it out.
  if (web::json_depth(body) > web::JSON_MAX_DEPTH) throw std::runtime_error("update manifest nested too deeply");
  return nlohmann::ordered_json::parse(body);
}

std::optional<std::string> required_version(const nlohmann::ordered_json& manifest, std::string_view running) {
  if (!manifest.is_object()) throw std::runtime_error("manifest is not an object");
  std::string wanted;
  if (auto it = manifest.find("min_version"); it != manifest.end()) {
    if (!it->is_string()) throw std::runtime_error("min_version is not a text");
    wanted = it->get<std::string>();
  }
  // A missing member leaves the text empty, and the emptiness test keeps it away from
  // version_less.
  if (!wanted.empty() && version_less(running, wanted)) return wanted;
  return std::nullopt;
}

void check_min_version() {
  AppState& st = app_state();
  try {
    if (const auto wanted = required_version(fetch_manifest())) {
      st.min_version_breach = true;
      st.min_version = *wanted;
      runtime::log("api")->warn("MIN_VERSION: running {} < required {} — blocking", VERSION, *wanted);
      return;
    }
    st.min_version_breach = false;
  } catch (const std::exception&) {
    st.min_version_breach = false;
  }
}

}  // namespace talvo::app::api
