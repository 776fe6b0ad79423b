/*
 * Opens the shared libcurl with dlopen on first use and fills a table of function pointers from
 * it. A failure is kept as text, so later calls throw the same message without another attempt.
 * The macro stops the header from redirecting the curl names through the very table being filled
 * here.
 */
#define TALVO_CURL_LOADER
#include "web/curl_library.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <type_traits>

namespace talvo::web {

namespace {

constexpr const char* CURL_LIBRARY_NAME = "libcurl.so.4";
constexpr const char* CURL_PACKAGE = "libcurl4";

struct Loaded {
  CurlLibrary fns;
  std::string missing;  // why it could not be loaded; empty once loaded
};

Loaded load() {
  Loaded l;
  void* handle = ::dlopen(CURL_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    l.missing = std::string(why ? why : CURL_LIBRARY_NAME) + "; install the Debian package " + CURL_PACKAGE;
    return l;
  }
  auto find = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
    // The first symbol not found is the one reported; later ones leave the text as it is.
    if (fn == nullptr && l.missing.empty())
      l.missing = std::string(CURL_LIBRARY_NAME) + " has no " + name + "; install the Debian package " + CURL_PACKAGE;
  };
#define TALVO_CURL_FIND(name) find(l.fns.name, #name);
  TALVO_CURL_FUNCTIONS(TALVO_CURL_FIND)
#undef TALVO_CURL_FIND
  if (l.missing.empty()) l.fns.curl_global_init(CURL_GLOBAL_DEFAULT);
  return l;
}

}  // namespace

const CurlLibrary& curl_library() {
  // Initialising a function-local static is thread-safe, so load() runs once while other callers
  // wait.
  static const Loaded loaded = load();
  if (!loaded.missing.empty()) throw std::runtime_error("the HTTP client library cannot be loaded: " + loaded.missing);
  return loaded.fns;
}

}  // namespace talvo::web
