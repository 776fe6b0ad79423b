#include "app/service/cloud/opener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <strings.h>

#include "web/curl_library.hpp"

namespace talvo::app::service::cloud {

namespace {

struct Transfer {
  std::string body;
  HeaderList headers;
  bool too_long = false;
  bool blocked = false;
  const std::vector<std::string>* allowed = nullptr;
  const platform::StopEvent* cancel = nullptr;
  bool cancelled = false;
};

// Called by curl while a transfer runs (at least once a second, also while nothing moves).
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->is_set()) {
    t->cancelled = true;
    return 1;  // ends the transfer
  }
  return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->body.size() + len > Opener::kMaxReplyBytes) {
    t->too_long = true;
    return 0;  // stop reading: the rest is never taken in
  }
  t->body.append(data, len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();  // a new status line (after an interim reply)
  } else if (const auto colon = line.find(':'); colon != std::string::npos && colon > 0) {
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (t->headers.size() < 200) t->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

// Opens the socket of a connection only for an approved address.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr->addr)->sin_addr, buf, sizeof buf);
  else if (addr->family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr->addr)->sin6_addr, buf, sizeof buf);
  const std::string text = buf;
  if (text.empty() || std::find(t->allowed->begin(), t->allowed->end(), text) == t->allowed->end()) {
    t->blocked = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

std::string kind_of(CURLcode rc, const Transfer& t) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "unresolved";
    case CURLE_COULDNT_CONNECT:
      return t.blocked ? "blocked" : "refused";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return "tls";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
      return "closed";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "url";
    default:
      return "connection";
  }
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// A share handle that holds only connections: every one of them was opened through
// on_open_socket for this opener's approved addresses, so a request that reuses one still
// reaches only those.
struct Opener::Connections {
  CURLSH* share = nullptr;
  std::mutex mu;

  Connections() {
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data, curl_lock_access, void* user) {
      static_cast<Connections*>(user)->mu.lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data, void* user) {
      static_cast<Connections*>(user)->mu.unlock();
    });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      curl_share_cleanup(share);  // no shared cache: each request then connects afresh
      share = nullptr;
    }
  }
  ~Connections() {
    if (share) curl_share_cleanup(share);  // closes the connections still open
  }
};

Opener::Opener(Target target, const platform::StopEvent* cancel)
    : target_(std::move(target)), cancel_(cancel) {
  connections_ = std::make_unique<Connections>();
}

Opener::~Opener() = default;
Opener::Opener(Opener&&) noexcept = default;

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

HttpResponse Opener::request(const std::string& method, const std::string& url, const HeaderList& headers,
                             const std::string* body, std::chrono::milliseconds timeout) const {
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) throw NetworkError("connection");
  CURL* h = easy.get();
  Transfer t;
  t.allowed = &target_.addresses;
  t.cancel = cancel_;
  if (cancel_ && cancel_->is_set()) throw Cancelled();

  curl_slist* list = nullptr;
  // No header of curl's own beyond Host, Content-Length and the connection's.
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Accept:");
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, ListFree> header_list(list);

  // The name reaches only the approved addresses: curl never asks the resolver itself. An
  // IPv6 literal (the only host with a ":") needs no name entry: curl connects to it as it
  // stands, and the socket check below still holds it to the approved address.
  std::unique_ptr<curl_slist, ListFree> resolve_list;
  if (!target_.addresses.empty() && target_.host.find(':') == std::string::npos) {
    std::string entry = target_.host + ":" + std::to_string(target_.port) + ":";
    for (std::size_t i = 0; i < target_.addresses.size(); ++i) {
      const auto& a = target_.addresses[i];
      if (i) entry += ",";
      entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    resolve_list.reset(curl_slist_append(nullptr, entry.c_str()));
  }

  long stall_s = static_cast<long>((timeout.count() + 999) / 1000);
  if (stall_s < 1) stall_s = 1;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (connections_ && connections_->share) curl_easy_setopt(h, CURLOPT_SHARE, connections_->share);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_s);
  // The whole request is bounded too, so that a receiver that trickles bytes cannot hold the
  // caller past its time limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (resolve_list) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (cancel_) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse res;
  if (t.cancelled) throw Cancelled();
  if (rc != CURLE_OK) {
    // A reply too long to take in is still a reply (its body unread); a broken or stalled one
    // is a network failure.
    if (!t.too_long || status == 0) throw NetworkError(kind_of(rc, t));
    res.body_complete = false;
  }
  res.status = static_cast<int>(status);
  res.headers = std::move(t.headers);
  if (res.body_complete) res.body = std::move(t.body);
  return res;
}

}  // namespace talvo::app::service::cloud
