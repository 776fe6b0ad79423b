/*
 * Orders two version texts by parsing each into release numbers and an optional pre-release, then
 * comparing the release numbers from the left, the pre-release kind and finally its number; the
 * first difference decides. Parsing is strict: leftover characters throw, so a bad text on either
 * side makes the comparison throw instead of giving an order.
 */
#include "app/api/version.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvo::app::api {

namespace {

struct ParsedVersion {
  std::vector<long long> release;
  // The kinds are numbered in sorting order, so 1.2rc1 (2) falls below 1.2 (3) by plain integer
  // comparison.
  int pre_kind = 3;  // 0 a, 1 b, 2 rc, 3 no pre-release
  long long pre_number = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits at `pos`; throws when there is none.
long long read_number(std::string_view t, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < t.size() && is_digit(t[pos])) ++pos;
  // Eighteen digits always fit a long long, so stoll cannot overflow; a longer run is rejected.
  if (pos == start || pos - start > 18) throw std::invalid_argument("not a version");
  return std::stoll(std::string(t.substr(start, pos - start)));
}

ParsedVersion parse_version(std::string_view text) {
  const std::string_view t = base::trim(text);
  std::size_t pos = 0;
  if (pos < t.size() && (t[pos] == 'v' || t[pos] == 'V')) ++pos;
  ParsedVersion v;
  v.release.push_back(read_number(t, pos));
  // A dot is taken only when a digit follows it. In "1.2." the last dot is left over and fails
  // below as an unknown tag.
  while (pos + 1 < t.size() && t[pos] == '.' && is_digit(t[pos + 1])) {
    ++pos;
    v.release.push_back(read_number(t, pos));
  }
  if (pos < t.size()) {
    const std::string rest = base::lower(t.substr(pos));
    std::size_t tag_len = rest.starts_with("rc") ? 2 : (rest[0] == 'a' || rest[0] == 'b') ? 1 : 0;
    if (tag_len == 0) throw std::invalid_argument("not a version: " + std::string(text));
    v.pre_kind = rest[0] == 'a' ? 0 : rest[0] == 'b' ? 1 : 2;
    std::size_t p = tag_len;
    // The tag needs its number: "1.0rc" throws here, and "1.0rc1x" throws on the next check.
    v.pre_number = read_number(rest, p);
    if (p != rest.size()) throw std::invalid_argument("not a version: " + std::string(text));
  }
  return v;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  const ParsedVersion x = parse_version(a), y = parse_version(b);
  const std::size_t n = std::max(x.release.size(), y.release.size());
  for (std::size_t i = 0; i < n; ++i) {
    // 1.2 against 1.2.1 compares 0 with 1 in the third place and gives -1; 1.2 against 1.2.0 is
    // equal.
    const long long p = i < x.release.size() ? x.release[i] : 0;
    const long long q = i < y.release.size() ? y.release[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  if (x.pre_kind != y.pre_kind) return x.pre_kind < y.pre_kind ? -1 : 1;
  if (x.pre_number != y.pre_number) return x.pre_number < y.pre_number ? -1 : 1;
  return 0;
}

bool version_less(std::string_view a, std::string_view b) { return compare_versions(a, b) < 0; }

}  // namespace talvo::app::api
