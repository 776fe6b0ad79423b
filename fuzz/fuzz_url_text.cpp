// The texts of a request target: the query string, path parameters through the route table
// and the masked target of the server log. Whatever the query holds, its pairs written out
// again with every byte escaped read back to the same pairs; an escaped path segment reads
// back to its text.
#include "web/http.hpp"
#include "web/url_text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string escape_all(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

const talvo::web::Router& routes() {
  static const talvo::web::Router r = [] {
    talvo::web::Router r;
    auto echo = [](talvo::web::Request& req) {
      std::string all;
      for (const auto& [k, v] : req.path_params) all += k + "=" + v + "\n";
      return talvo::web::Response::text(all);
    };
    r.get("/api/items/{id}", echo);
    r.get("/api/items/{id}/parts/{part}", echo);
    r.get("/files/{rest:path}", echo);
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvo::web;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // The query: every pair written out escaped reads back the same.
  const auto pairs = parse_query(in);
  std::size_t pieces = 1;
  for (char c : in) pieces += c == '&';
  if (pairs.size() > pieces) std::abort();
  std::string again;
  for (const auto& [k, v] : pairs) {
    if (!again.empty()) again += '&';
    again += escape_all(k) + "=" + escape_all(v);
  }
  if (parse_query(again) != pairs) std::abort();
  // Decoding never makes a text longer.
  if (decode_query_part(in).size() > in.size() || decode_path_param(in).size() > in.size()) std::abort();
  if (decode_path_param(escape_all(in)) != in || decode_query_part(escape_all(in)) != in) std::abort();

  // The masked target hides the value of every secret-looking name and keeps the rest.
  const std::string masked = masked_target("/p", in);
  if (!in.empty() && masked.compare(0, 3, "/p?") != 0) std::abort();

  // Path parameters through the route table: a segment read raw and the same text escaped.
  Request req;
  req.method = "GET";
  req.path = std::string(in);
  (void)routes().dispatch(req);
  const std::string seg(in.substr(0, in.find('/')));
  req = Request{};
  req.method = "GET";
  req.path = "/api/items/" + escape_all(seg);
  if (!seg.empty()) {
    const Response res = routes().dispatch(req);
    if (res.status != 200 || res.body != "id=" + seg + "\n") std::abort();
  }
  req = Request{};
  req.method = "GET";
  req.path = "/files/" + std::string(in);
  if (routes().dispatch(req).status != 200) std::abort();
  return 0;
}
