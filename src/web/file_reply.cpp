// File replies: validators (Last-Modified, ETag), conditional requests, single byte ranges, the
// Content-Disposition value for a download name, replies streamed from memory and the hook that
// runs when a reply is done with.
#include "web/http.hpp"

#include "base/text.hpp"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>

namespace talvo::web {

namespace {

// What runs when the last copy of a reply lets go of it.
struct EndHook {
  std::vector<std::function<void()>> fns;
  EndHook() = default;
  // A copied hook would run its functions once per copy, so copies of a reply share one EndHook
  // through a shared_ptr.
  EndHook(const EndHook&) = delete;
  EndHook& operator=(const EndHook&) = delete;
  ~EndHook() {
    for (auto& fn : fns) {
      try {
        fn();
      } catch (...) {
        // an end hook must not throw; one that does is not allowed to take the server with it
      }
    }
  }
};

// Fixed English names: those of strftime would follow the process's locale.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<std::size_t>(tm.tm_wday) % 7],
                tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon) % 12], tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

// Reads an IMF-fixdate; none for anything else.
std::optional<std::time_t> read_http_date(std::string_view text) {
  text = base::trim(text, " \t");
  char day[4] = {}, month[4] = {}, zone[4] = {};
  int d = 0, y = 0, h = 0, mi = 0, s = 0;
  const std::string copy(text);
  int used = 0;
  // %n stores how many characters were read and is not counted among the 8 fields. Comparing it
  // with the length refuses trailing text; the example date above must give 29.
  if (std::sscanf(copy.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s%n", day, &d, month, &y, &h, &mi, &s, zone, &used) != 8 ||
      static_cast<std::size_t>(used) != copy.size() || std::string_view(zone) != "GMT") {
    return std::nullopt;
  }
  int mon = -1;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (std::string_view(month) == kMonths[i]) mon = static_cast<int>(i);
  }
  // A second of 60 is let through for leap seconds.
  if (mon < 0 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return timegm(&tm);
}

// The entity tags of an If-None-Match value ("*" stays "*"), each as written (W/ included).
std::vector<std::string> entity_tags(std::string_view value) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ',')) ++i;
    if (i >= value.size()) break;
    // Taken before the W/ prefix is passed, so the prefix stays in the stored tag.
    std::size_t start = i;
    if (value[i] == '*') {
      out.emplace_back("*");
      ++i;
      continue;
    }
    if (value.substr(i, 2) == "W/") i += 2;
    if (i < value.size() && value[i] == '"') {
      std::size_t close = value.find('"', i + 1);
      // An unclosed quote ends the reading; the tags found before it still count.
      if (close == std::string_view::npos) break;
      out.emplace_back(value.substr(start, close + 1 - start));
      i = close + 1;
    } else {
      // not an entity tag: skip to the next comma
      std::size_t comma = value.find(',', i);
      i = comma == std::string_view::npos ? value.size() : comma + 1;
    }
  }
  return out;
}

// If-None-Match is compared weakly: W/"a" and "a" are the same tag once the prefix is dropped.
std::string_view opaque(std::string_view tag) { return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag; }

bool weak_match(std::string_view header, const std::string& etag) {
  for (const auto& t : entity_tags(header)) {
    if (t == "*" || opaque(t) == opaque(etag)) return true;
  }
  return false;
}

// A run of decimal digits as a number; values past the range saturate. None when empty.
std::optional<std::uint64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. Once v is at the maximum, each further digit fails
    // the test again, so it stays there.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) v = std::numeric_limits<std::uint64_t>::max();
    else v = v * 10 + d;
  }
  return v;
}

// With ignore the reply stays the whole file. The fields first and length have a meaning only with
// satisfiable.
struct RangeAsk {
  enum Kind { ignore, satisfiable, unsatisfiable } kind = ignore;
  std::uint64_t first = 0, length = 0;
};

// One "bytes=" range against a representation of `size` bytes.
RangeAsk read_range(std::string_view value, std::uint64_t size) {
  RangeAsk out;
  value = base::trim(value, " \t");
  if (value.size() < 6 || base::lower(value.substr(0, 6)) != "bytes=") return out;
  std::string_view spec = base::trim(value.substr(6), " \t");
  if (spec.find(',') != std::string_view::npos) return out;  // several ranges: the whole file
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return out;
  const std::string_view a = base::trim(spec.substr(0, dash), " \t");
  const std::string_view b = base::trim(spec.substr(dash + 1), " \t");
  // No first position means the last n bytes: "bytes=-500" of 1000 gives first 500, length 500. An
  // n above the size gives the whole file, and "-0" cannot be satisfied.
  if (a.empty()) {
    const auto n = digits(b);
    if (!n) return out;
    if (*n == 0 || size == 0) {
      out.kind = RangeAsk::unsatisfiable;
      return out;
    }
    out.kind = RangeAsk::satisfiable;
    out.length = std::min(*n, size);
    out.first = size - out.length;
    return out;
  }
  const auto first = digits(a);
  if (!first) return out;
  std::optional<std::uint64_t> last;
  if (!b.empty()) {
    last = digits(b);
    if (!last || *last < *first) return out;  // not a valid range: ignored
  }
  // An empty file always ends here, so size - 1 below cannot wrap around.
  if (*first >= size) {
    out.kind = RangeAsk::unsatisfiable;
    return out;
  }
  // The last position is inclusive and clipped to the file: "bytes=200-5000" of 1000 gives end 999
  // and length 800.
  const std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  out.kind = RangeAsk::satisfiable;
  out.first = *first;
  out.length = end - *first + 1;
  return out;
}

// Takes an unsigned char because std::isalnum is undefined for negative values other than EOF.
bool is_unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

void Response::on_end(std::function<void()> fn) {
  // The cast is unchecked, so end_hook must hold nothing but an EndHook. Functions run in the
  // order they were added.
  auto hook = std::static_pointer_cast<EndHook>(end_hook);
  if (!hook) {
    hook = std::make_shared<EndHook>();
    end_hook = hook;
  }
  hook->fns.push_back(std::move(fn));
}

Response Response::streamed(std::string data, std::string content_type, std::size_t piece) {
  Response r;
  r.headers.set("Content-Type", std::move(content_type));
  // A piece of 0 would never move the position, and the stream would never end.
  if (piece == 0) piece = 64u << 10;
  auto bytes = std::make_shared<const std::string>(std::move(data));
  // Copies of the stream function share this position, so a copy goes on where the other stopped
  // instead of starting again.
  auto pos = std::make_shared<std::size_t>(0);
  r.stream = [bytes, pos, piece]() -> std::optional<std::string> {
    // No value marks the end; empty data gives it on the first call. With the default piece,
    // 150000 bytes come as 65536, 65536 and 18928.
    if (*pos >= bytes->size()) return std::nullopt;
    const std::size_t n = std::min(piece, bytes->size() - *pos);
    std::string out = bytes->substr(*pos, n);
    *pos += n;
    return out;
  };
  return r;
}

namespace {

// An ASCII stand-in for the plain parameter: printable ASCII other than quote, backslash and
// percent stays, each other character (a whole UTF-8 sequence) becomes "_".
std::string ascii_stand_in(std::string_view filename) {
  std::string fallback;
  for (std::size_t i = 0; i < filename.size();) {
    const unsigned char c = static_cast<unsigned char>(filename[i]);
    if (c >= 0x80) {
      // The lead byte tells the length of the sequence; a stray continuation byte counts as 1. The
      // loop below also stops at the first byte that is not a continuation, so a cut-off sequence
      // does not swallow the character after it.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      std::size_t j = i + 1;
      while (j < filename.size() && j < i + len && (static_cast<unsigned char>(filename[j]) & 0xC0) == 0x80) ++j;
      fallback += '_';
      i = j;
      continue;
    }
    // A quote or backslash would end or escape the quoted parameter, and a line break would split
    // the header.
    fallback += (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '%') ? '_' : static_cast<char>(c);
    ++i;
  }
  return fallback;
}

}  // namespace

// A name of unreserved characters goes out as it is. Any other gets two forms: "a é.txt" gives
// filename="a _.txt" and filename*=UTF-8''a%20%C3%A9.txt. The plain_name argument, if not empty,
// replaces the source of the first form only.
std::string content_disposition(std::string_view filename, std::string_view type, std::string_view plain_name) {
  if (filename.empty()) return std::string(type);
  bool plain = true;
  for (unsigned char c : filename) {
    if (!is_unreserved(c)) plain = false;
  }
  std::string out(type);
  if (plain) {
    out += "; filename=\"";
    out += filename;
    out += '"';
    return out;
  }
  const std::string fallback = ascii_stand_in(plain_name.empty() ? filename : plain_name);
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : filename) {
    if (is_unreserved(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 0xF];
    }
  }
  out += "; filename=\"";
  out += fallback;
  out += "\"; filename*=UTF-8''";
  out += encoded;
  return out;
}

// Turns a 200 reply that holds a file into a 304, 206 or 416 where the request's headers ask for
// it. The conditional headers are settled before Range, so a matching tag gives 304 even when a
// range is asked for.
void apply_file_rules(const Request& req, Response& res) {
  if (!res.file || res.file_range || res.status != 200) return;
  if (req.method != "GET" && req.method != "HEAD") return;
  struct stat st {};
  if (::stat(res.file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;  // the server answers 404
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::time_t mtime = st.st_mtim.tv_sec;
  // HTTP dates hold whole seconds; the nanoseconds in the tag tell apart two writes within the
  // same second.
  const auto mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                        static_cast<std::uint64_t>(st.st_mtim.tv_nsec);

  // Validators already set on the reply are kept, and the tag comparisons below use them.
  if (!res.headers.has("Last-Modified")) res.headers.set("Last-Modified", http_date(mtime));
  if (!res.headers.has("ETag")) {
    char tag[96];
    std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(mtime_ns));
    res.headers.set("ETag", tag);
  }
  res.headers.set("Accept-Ranges", "bytes");
  const std::string etag = *res.headers.get("ETag");
  const std::string last_modified = *res.headers.get("Last-Modified");

  bool not_modified = false;
  // If-None-Match takes precedence: when it is present, If-Modified-Since is not looked at, even
  // if no tag matches.
  if (auto inm = req.header("If-None-Match")) {
    not_modified = weak_match(*inm, etag);
  } else if (auto ims = req.header("If-Modified-Since")) {
    const auto since = read_http_date(*ims);
    not_modified = since && mtime <= *since;
  }
  if (not_modified) {
    res.status = 304;
    // Without the file and its content headers the reply has no body; the validators stay for the
    // client's cached copy.
    res.file.reset();
    res.body.clear();
    res.headers.erase("Content-Type");
    res.headers.erase("Content-Disposition");
    return;
  }

  // A HEAD request can get a 304 but no partial reply, as ranges are defined for GET.
  if (req.method != "GET") return;
  auto range = req.header("Range");
  if (!range) return;
  if (auto if_range = req.header("If-Range")) {
    const std::string_view ir = base::trim(*if_range, " \t");
    // Joining a part to an older copy needs identical bytes, so a weak tag on either side does not
    // match. A date must equal the Last-Modified text exactly.
    const bool still = ir.starts_with("\"") ? (!etag.starts_with("W/") && ir == etag) : ir == last_modified;
    if (!still) return;  // the file changed since: the whole of it
  }
  const RangeAsk ask = read_range(*range, size);
  if (ask.kind == RangeAsk::ignore) return;
  if (ask.kind == RangeAsk::unsatisfiable) {
    // Only the body of this reply is used; writing into res keeps the headers it already has.
    Response refusal = Response::json(nlohmann::json{{"detail", "Range Not Satisfiable"}}, 416);
    res.status = 416;
    res.file.reset();
    res.body = std::move(refusal.body);
    res.headers.set("Content-Type", "application/json");
    res.headers.erase("Content-Disposition");
    res.headers.set("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  res.status = 206;
  // The pair is (first, length), while the header names the last byte: first 200 and length 800 of
  // 1000 read "bytes 200-999/1000". The length is at least 1 here, so the subtraction holds.
  res.file_range = std::make_pair(ask.first, ask.length);
  res.headers.set("Content-Range", "bytes " + std::to_string(ask.first) + "-" +
                                       std::to_string(ask.first + ask.length - 1) + "/" + std::to_string(size));
}

}  // namespace talvo::web
