// The cloud receiver's replies to a push. Input: two bytes of status code, one byte of the
// count the push sent, the Retry-After header's value up to a NUL byte, then the body. Any
// reply is taken as accepted or not, never a crash; only a 2xx with `ok` and the right count
// is accepted, and a wait the receiver asks for stays within the connector's bounds.
#include "app/service/cloud/protocol.hpp"
#include "app/storage/db.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cloud = talvo::app::service::cloud;
namespace st = talvo::app::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static st::Connection conn = [] {
    st::Connection c(":memory:");
    c.exec_script("CREATE TABLE setting (key TEXT PRIMARY KEY, value TEXT)");
    return c;
  }();
  const int code = 100 + (data[0] | (data[1] << 8)) % 500;
  const std::int64_t expected = data[2];
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::size_t nul = rest.find('\0');

  cloud::HttpResponse res;
  res.status = code;
  res.headers = {{"Content-Type", "application/json"}, {"Retry-After", std::string(rest.substr(0, nul))}};
  res.body = nul == std::string_view::npos ? std::string(rest) : std::string(rest.substr(nul + 1));
  res.body_complete = (data[2] & 0x80) == 0;

  const auto reply = cloud::parse_reply(res);
  const std::int64_t wait = cloud::retry_after(res.headers);
  if (wait < 0) std::abort();
  const std::string text = cloud::sanitized(code, reply);
  if (text.compare(0, 3, std::to_string(code)) != 0) std::abort();

  conn.exec_script("DELETE FROM setting");
  bool accepted = false;
  try {
    accepted = cloud::handle_response(conn, code, reply, cloud::site_of_url("https://r/v1/sites/s1/attendance"),
                                      expected, wait);
  } catch (const std::runtime_error&) {
    if (code < 200 || code > 299 || reply.is_object()) std::abort();  // only a 2xx reply that is no object
  }
  if (accepted && (code < 200 || code > 299 || !reply.is_object())) std::abort();
  if (code == 429 || (code >= 500 && code <= 599)) {
    const auto step = std::stoll(cloud::get_setting(conn, "cloud_backoff_s", "-1"));
    if (step < 1 || step > cloud::RATE_LIMIT_MAX) std::abort();
    if (cloud::get_setting(conn, "cloud_connector_state") != "backoff") std::abort();
  }
  return 0;
}
