#include "platform/printers.hpp"

#include <cups/cups.h>
#include <dlfcn.h>

#include <algorithm>
#include <stdexcept>
#include <type_traits>

namespace talvo::platform {

namespace {

// The print service's client library, loaded at its first use instead of at the start of the
// program: it and the libraries it needs take a while to load, and printing waits for nobody.
struct CupsLibrary {
  decltype(&cupsSetServer) set_server = nullptr;
  decltype(&cupsLastErrorString) last_error_string = nullptr;
  decltype(&cupsGetDests2) get_dests = nullptr;
  decltype(&cupsFreeDests) free_dests = nullptr;
  decltype(&cupsGetDefault2) get_default = nullptr;
  decltype(&cupsPrintFile2) print_file = nullptr;
  std::string missing;  // why it could not be loaded; empty once loaded
};

constexpr const char* CUPS_LIBRARY_NAME = "libcups.so.2";

const CupsLibrary& load_cups() {
  static const CupsLibrary lib = [] {
    CupsLibrary l;
    void* handle = ::dlopen(CUPS_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      l.missing = why ? why : CUPS_LIBRARY_NAME;
      return l;
    }
    auto find = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      if (fn == nullptr && l.missing.empty()) l.missing = std::string(CUPS_LIBRARY_NAME) + " has no " + name;
    };
    find(l.set_server, "cupsSetServer");
    find(l.last_error_string, "cupsLastErrorString");
    find(l.get_dests, "cupsGetDests2");
    find(l.free_dests, "cupsFreeDests");
    find(l.get_default, "cupsGetDefault2");
    find(l.print_file, "cupsPrintFile2");
    return l;
  }();
  return lib;
}

// The loaded library; throws when it cannot be had.
const CupsLibrary& cups() {
  const CupsLibrary& l = load_cups();
  if (!l.missing.empty()) throw std::runtime_error("the print service's library cannot be loaded: " + l.missing);
  return l;
}

// Each call reads the client configuration afresh: a change of CUPS_SERVER takes effect,
// and a connection kept from an earlier call to another server is dropped.
void reset_client() { cups().set_server(nullptr); }

std::string last_error() {
  const char* text = cups().last_error_string();
  return text && *text ? text : "the print service gave no reason";
}

}  // namespace

bool valid_printer_name(const std::string& name) {
  if (name.empty() || name.size() > 127) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f) return false;
    if (c == '/' || c == '\\' || c == '\'' || c == '"' || c == '#') return false;
  }
  return true;
}

std::vector<std::string> CupsPrintService::list() {
  std::vector<std::string> names;
  try {
    reset_client();
    cups_dest_t* dests = nullptr;
    const int n = cups().get_dests(CUPS_HTTP_DEFAULT, &dests);
    for (int i = 0; i < n; ++i) {
      if (!dests[i].name || !*dests[i].name) continue;
      std::string name = dests[i].name;
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    cups().free_dests(n, dests);
  } catch (...) {
    names.clear();
  }
  return names;
}

PrintResult CupsPrintService::print(const std::filesystem::path& file, const std::string& printer,
                                    const std::string& title) {
  PrintResult r;
  try {
    reset_client();
    std::string dest = printer;
    if (dest.empty()) {
      const char* def = cups().get_default(CUPS_HTTP_DEFAULT);
      if (!def || !*def) {
        r.error = "no default printer is set";
        return r;
      }
      dest = def;
    } else if (!valid_printer_name(dest)) {
      r.error = "\"" + dest + "\" is not a valid printer name";
      return r;
    }
    const int job = cups().print_file(CUPS_HTTP_DEFAULT, dest.c_str(), file.c_str(), title.c_str(), 0, nullptr);
    if (job > 0) {
      r.accepted = true;
      r.job_id = job;
    } else {
      const std::string reason = last_error();
      // The reason libcups gives for a name it cannot find is not always about the name:
      // say so plainly when the service lists printers and this is not one of them.
      const auto known = list();
      if (!known.empty() && std::find(known.begin(), known.end(), dest) == known.end())
        r.error = "printer \"" + dest + "\": the print service knows no printer of that name";
      else
        r.error = "printer \"" + dest + "\": " + reason;
    }
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

std::shared_ptr<PrintService> system_print_service() {
  static const std::shared_ptr<PrintService> service = std::make_shared<CupsPrintService>();
  return service;
}

}  // namespace talvo::platform
