#include "platform/printers.hpp"

#include <cups/cups.h>

#include <algorithm>

namespace talvo::platform {

namespace {

// Each call reads the client configuration afresh: a change of CUPS_SERVER takes effect,
// and a connection kept from an earlier call to another server is dropped.
void reset_client() { cupsSetServer(nullptr); }

std::string last_error() {
  const char* text = cupsLastErrorString();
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
    const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    for (int i = 0; i < n; ++i) {
      if (!dests[i].name || !*dests[i].name) continue;
      std::string name = dests[i].name;
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    cupsFreeDests(n, dests);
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
      const char* def = cupsGetDefault2(CUPS_HTTP_DEFAULT);
      if (!def || !*def) {
        r.error = "no default printer is set";
        return r;
      }
      dest = def;
    } else if (!valid_printer_name(dest)) {
      r.error = "\"" + dest + "\" is not a valid printer name";
      return r;
    }
    const int job = cupsPrintFile2(CUPS_HTTP_DEFAULT, dest.c_str(), file.c_str(), title.c_str(), 0, nullptr);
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
