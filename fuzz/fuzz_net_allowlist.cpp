// The network gate's reading of `net_allowlist`. Input: the client's address, a line break,
// then the list. Any list gives a plain yes or no; an address the list names itself, or a
// network of prefix 0 of its family, lets it in; a list of nothing but commas and blanks lets
// everyone in.
#include "app/service/policy/network.hpp"
#include "base/text.hpp"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace policy = talvo::app::service::policy;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  const std::string host(in.substr(0, nl));
  const std::string list(nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1));

  talvo::app::storage::Settings st{{"net_access", "lan"}, {"net_allowlist", list}};
  const bool allowed = policy::net_allowed(host, st);
  (void)policy::net_allowed(list, st);

  bool local = false;
  for (auto l : policy::LOCAL_HOSTS) local = local || host == l;
  if (local && !allowed) std::abort();
  st["net_access"] = "LAN";
  if (policy::net_allowed(host, st) != local) std::abort();
  st["net_access"] = "lan";

  bool any_entry = false;
  for (auto piece : talvo::base::split(list, ',')) any_entry = any_entry || !talvo::base::trim(piece).empty();
  if (!any_entry && !allowed) std::abort();

  // An address in its own list, and in a network of prefix 0 of its family.
  std::string bare = host;
  if (bare.find(':') != std::string::npos && bare.find('%') != std::string::npos && bare.find('%') > 0)
    bare.resize(bare.find('%'));
  unsigned char buf[16];
  const bool v4 = ::inet_pton(AF_INET, bare.c_str(), buf) == 1;
  const bool v6 = !v4 && ::inet_pton(AF_INET6, bare.c_str(), buf) == 1;
  if ((v4 || v6) && host.find_first_of(",/ \t\r\n\f\v") == std::string::npos) {
    st["net_allowlist"] = "10.0.0.1/32, " + host;
    if (!policy::net_allowed(host, st)) std::abort();
    st["net_allowlist"] = v4 ? "0.0.0.0/0" : "::/0";
    if (!policy::net_allowed(host, st)) std::abort();
    st["net_allowlist"] = v4 ? "::/0" : "0.0.0.0/0";
    if (policy::net_allowed(host, st) != local) std::abort();  // never across families
  }
  return 0;
}
