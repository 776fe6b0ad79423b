/*
 * Derives a punch's UTC instant from its terminal's site, and links stored punches into a hash
 * chain. site_punch_utc() looks up the site and zone, then local_to_utc() parses the wall-clock
 * text and applies the zone's offset. For the chain, record_attendance_hash() hashes a punch
 * together with the newest link's value, and verify_attendance_chain() repeats the same hashing
 * from CHAIN_GENESIS onwards. Both go through _punch_hash(), so the two sides agree only while its
 * field order and text forms stay as they are.
 */
#include "app/storage/punches.hpp"
#include "base/crypto.hpp"

#include "app/storage/schema.hpp"

#include <date/date.h>
#include <openssl/evp.h>

#include <cctype>

namespace talvo::app::storage {

// Stored chains start from this value; changing it makes verification fail at their first link.
const std::string CHAIN_GENESIS = "7f35429833130bcbd21cfd77aa7503cb86b85a525f48d7b407a8f1e5c7a86238";

namespace {

// Reads `count_min`..`count_max` digits at `pos`.
bool read_number(std::string_view s, std::size_t& pos, int count_min, int count_max, int& out) {
  int n = 0;
  out = 0;
  while (pos < s.size() && n < count_max && std::isdigit(static_cast<unsigned char>(s[pos]))) {
    out = out * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  // Stops at the first non-digit or at count_max, leaving pos there for the next expect(). With
  // limits 1 and 2, "123" reads 12 and leaves the "3", which then fails the separator check.
  return n >= count_min;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "%Y-%m-%d %H:%M:%S" with a four-digit year, one or two digits elsewhere and
// nothing after the seconds; a "T" reads as the blank.
std::optional<date::local_seconds> parse_local(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == 'T') c = ' ';
  std::size_t pos = 0;
  int y, mo, d, h, mi, sec;
  // The final position check rejects trailing text such as fractions or a zone suffix.
  // "2024-3-5T7:08:09" is accepted.
  if (!read_number(s, pos, 4, 4, y) || !expect(s, pos, '-') || !read_number(s, pos, 1, 2, mo) ||
      !expect(s, pos, '-') || !read_number(s, pos, 1, 2, d) || !expect(s, pos, ' ') ||
      !read_number(s, pos, 1, 2, h) || !expect(s, pos, ':') || !read_number(s, pos, 1, 2, mi) ||
      !expect(s, pos, ':') || !read_number(s, pos, 1, 2, sec) || pos != s.size())
    return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                           date::day{static_cast<unsigned>(d)}};
  // ok() checks the day against the month and leap year, so 2023-02-29 is refused. A leap second
  // (60) is refused too.
  if (y < 1 || !ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return date::local_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{sec};
}

std::string value_text(const std::optional<Value>& v) {
  if (!v) return {};
  if (v->is_null()) return "None";
  return v->as_text();
}

}  // namespace

const date::time_zone* load_zone_or_default(const std::string& name) {
  try {
    // An empty name goes straight to the default zone; a name that locate_zone() does not know
    // throws and ends up there as well.
    if (!name.empty()) return date::locate_zone(name);
  } catch (const std::exception&) {
  }
  return date::locate_zone(default_tz());
}

std::optional<std::string> local_to_utc(std::string_view timestamp, const date::time_zone* zone) {
  auto local = parse_local(timestamp);
  if (!local || zone == nullptr) return std::nullopt;
  // For a skipped or repeated wall-clock time `first` is the period in force
  // before the change; for an ordinary time it is the only one.
  auto info = zone->get_info(*local);
  // UTC is local time minus the offset: at +03:00, 01:30 on 1 March 2023 becomes 22:30 on 28
  // February.
  date::sys_seconds utc{local->time_since_epoch() - info.first.offset};
  // Written by hand: this runs once for every punch a pull stores.
  const auto day = date::floor<date::days>(utc);
  const date::year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  // The writer below has room for four digits only. Parsing allows years 1 to 9999, but the offset
  // can push the last hours of 9999 into 10000.
  if (year < 0 || year > 9999) return date::format("%Y-%m-%dT%H:%M:%SZ", utc);
  const auto secs = (utc - day).count();
  char out[21] = "0000-00-00T00:00:00Z";
  // Fills digits from the right, so short numbers get leading zeros: put(5, 3, 2) writes "03" at
  // positions 5 and 6.
  auto put = [&](int at, long v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) out[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, year, 4);
  put(5, static_cast<unsigned>(ymd.month()), 2);
  put(8, static_cast<unsigned>(ymd.day()), 2);
  // For example, 45296 seconds into the day gives 12, 34 and 56.
  put(11, static_cast<long>(secs / 3600), 2);
  put(14, static_cast<long>(secs / 60 % 60), 2);
  put(17, static_cast<long>(secs % 60), 2);
  return std::string(out, 20);
}

SiteTime site_punch_utc(Connection& conn, const std::string& serial, std::string_view timestamp) {
  // The LEFT JOIN keeps a terminal that has no matching site: its tz is then NULL and the default
  // zone applies.
  auto row = conn.query_one(
      "SELECT d.site_id, s.tz FROM device d LEFT JOIN site s ON s.id=d.site_id WHERE d.serial=?",
      {serial});
  if (!row) return {};
  SiteTime out;
  out.site_id = row->get<std::optional<std::int64_t>>("site_id");
  std::string tz = row->is_null("tz") ? "" : (*row)["tz"].as_text();
  const date::time_zone* zone = load_zone_or_default(tz.empty() ? default_tz() : tz);
  try {
    out.punch_utc = local_to_utc(timestamp, zone);
  } catch (const std::exception&) {
    // A failed conversion costs only the UTC instant; the site id found above is still returned.
    out.punch_utc.reset();
  }
  return out;
}

SiteTime site_punch_utc(Connection& conn, const std::string& serial, date::local_seconds timestamp) {
  return site_punch_utc(conn, serial, date::format("%Y-%m-%d %H:%M:%S", timestamp));
}

std::string _punch_hash(const PunchRecord& punch, const std::string& prev_hash) {
  std::string text = value_text(punch.device_serial) + value_text(punch.pin) +
                     value_text(punch.timestamp) + value_text(punch.verify_method) +
                     value_text(punch.punch_type) + prev_hash;
  return base::sha256_hex(text);
}

void record_attendance_hash(Connection& conn, std::int64_t punch_id, const PunchRecord& punch) {
  // The highest id is the newest link; an empty table starts the chain from CHAIN_GENESIS.
  auto last = conn.query_one("SELECT cur_hash FROM record_hash ORDER BY id DESC LIMIT 1");
  std::string prev = last ? (*last)[0].as_text() : CHAIN_GENESIS;
  std::string cur = _punch_hash(punch, prev);
  // OR IGNORE skips a link that collides with a unique key instead of raising an error, and leaves
  // the existing one untouched.
  conn.execute("INSERT OR IGNORE INTO record_hash (punch_id, prev_hash, cur_hash) VALUES (?, ?, ?)",
               {punch_id, prev, cur});
}

std::pair<bool, std::int64_t> verify_attendance_chain(Connection& conn) {
  auto st = conn.prepare(
      "SELECT r.punch_id, r.prev_hash, r.cur_hash, a.device_serial, a.pin, a.timestamp, "
      "a.verify_method, a.punch_type FROM record_hash r JOIN attendance a ON a.id = r.punch_id "
      "ORDER BY r.id ASC");
  std::string prev = CHAIN_GENESIS;
  // Links are read one at a time, so memory use does not grow with the length of the chain.
  while (st.step()) {
    Row r = st.row();
    PunchRecord p{r["device_serial"], r["pin"], r["timestamp"], r["verify_method"],
                  r["punch_type"]};
    std::string stored = r["cur_hash"].as_text();
    // The hash is recomputed from the value carried over from the preceding link, not from the
    // row's own prev_hash. A changed punch therefore fails at its own link, and the walk ends
    // there.
    if (_punch_hash(p, prev) != stored) return {false, r["punch_id"].as_int()};
    prev = stored;
  }
  // An empty chain also counts as matching; -1 stands for no punch.
  return {true, -1};
}

}  // namespace talvo::app::storage
