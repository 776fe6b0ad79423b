/*
 * Splits and decodes the text of a request target with Boost.URL; parse_query() cuts the raw query
 * first and only then decodes the pieces through decode_query_part(), so an escaped separator such
 * as %26 or %3D ends up inside a name or value.
 */
#include "web/url_text.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

namespace talvo::web {

std::string decode_query_part(std::string_view s) {
  auto pv = boost::urls::make_pct_string_view(s);
  if (!pv) return std::string(s);  // a broken escape stays as sent
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return pv->decode(opts);
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  // For "a=1&&b" the pieces are "a=1", "" and "b", which gives (a, 1) and (b, empty).
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) out.emplace_back(decode_query_part(piece), std::string{});
      else out.emplace_back(decode_query_part(piece.substr(0, eq)), decode_query_part(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

std::string decode_path_param(std::string_view raw) {
  auto pv = boost::urls::make_pct_string_view(raw);
  if (!pv) return std::string(raw);
  return pv->decode();
}

}  // namespace talvo::web
