// The update manifest as the server reads it: any text is refused or gives a manifest that
// writes out again, and a minimum version that is breached or not. Versions compare as an
// order: each equals itself, and swapping the two turns the answer round. Input: the manifest,
// and after a NUL byte two version texts on two lines.
#include "app/api/manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace api = talvo::app::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string_view body = in.substr(0, nul);
  try {
    const auto manifest = api::parse_manifest(body);
    (void)manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (const auto wanted = api::required_version(manifest)) {
      if (wanted->empty() || !api::version_less(api::VERSION, *wanted)) std::abort();
    }
  } catch (const std::exception&) {
    // no manifest, or none that can be read: no barrier
  }

  if (nul == std::string_view::npos) return 0;
  const std::string_view rest = in.substr(nul + 1);
  const std::size_t nl = rest.find('\n');
  const std::string_view a = rest.substr(0, nl);
  const std::string_view b = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  try {
    if (api::compare_versions(a, a) != 0) std::abort();
    const int ab = api::compare_versions(a, b);
    if (ab != -api::compare_versions(b, a) || ab < -1 || ab > 1) std::abort();
    if (api::version_less(a, b) != (ab < 0)) std::abort();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
