// Outbound GET over libcurl.
#include "web/http.hpp"

#include "web/curl_library.hpp"

namespace talvo::web {

namespace {

// libcurl takes a returned count other than size * n as a write error and ends the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Frees the handle and the header list on return and on throw alike. libcurl does not copy the
// list, so it has to live until the transfer is over.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

FetchResult http_get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                     std::chrono::milliseconds timeout) {
  return http_get(url, headers, timeout, std::string{});
}

FetchResult http_get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                     std::chrono::milliseconds timeout, const std::string& ca_bundle) {
  Easy easy;
  if (!easy.h) throw std::runtime_error("http_get: cannot create a transfer");
  FetchResult result;
  for (const auto& [k, v] : headers) easy.headers = curl_slist_append(easy.headers, (k + ": " + v).c_str());

  // A wait for data longer than the time-out ends the transfer: curl measures stalls in whole
  // seconds, so the limit is rounded up to at least one second.
  long stall_s = static_cast<long>((timeout.count() + 999) / 1000);
  // 1500 ms gives (1500 + 999) / 1000 = 2 s. A time-out of 0 gives 0, which would switch the stall
  // check off.
  if (stall_s < 1) stall_s = 1;

  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed, so their schemes are limited too.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_bundle.c_str());
  // Keeps libcurl from using signals for time-outs, which does not suit a process with many
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  // Less than 1 byte per second for stall_s seconds ends the transfer. The total time has no
  // limit: a slow body that keeps moving may outlast the time-out.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_s);
  if (easy.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);

  CURLcode rc = curl_easy_perform(h);
  // An HTTP error such as 404 still counts as CURLE_OK; the caller sees it in the status.
  if (rc != CURLE_OK) throw std::runtime_error(std::string("http_get: ") + curl_easy_strerror(rc));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  return result;
}

}  // namespace talvo::web
