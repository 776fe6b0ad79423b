// What the data layer adds to a stored punch: its site and UTC instant, and
// its link in the punch hash chain.
#pragma once

#include "app/storage/db.hpp"

#include <date/tz.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talvo::app::storage {

// The site time of a punch: its terminal's site id and its UTC instant as
// "%Y-%m-%dT%H:%M:%SZ"; either may be absent.
struct SiteTime {
  std::optional<std::int64_t> site_id;
  std::optional<std::string> punch_utc;
  bool operator==(const SiteTime&) const = default;
};

// Site and UTC instant of a punch of terminal `serial` at local time
// `timestamp` ("%Y-%m-%d %H:%M:%S", a "T" accepted in place of the blank).
// An unknown terminal gives neither; a time that does not parse gives no UTC
// instant; an unknown zone falls back to the build's default zone. Only reads.
SiteTime site_punch_utc(Connection& conn, const std::string& serial, std::string_view timestamp);
SiteTime site_punch_utc(Connection& conn, const std::string& serial, date::local_seconds timestamp);

// Loads the named zone from the OS time zone database, or the build's default
// zone when that fails (whose own failure propagates).
const date::time_zone* load_zone_or_default(const std::string& name);

// Local wall-clock text to UTC text in `zone`. A time that occurs twice or not
// at all is read with the offset in force before the change. None when the
// text does not parse.
std::optional<std::string> local_to_utc(std::string_view timestamp, const date::time_zone* zone);

// The five values of a stored punch that the chain covers. An absent member
// is a missing name (empty text); a present NULL value hashes as "None".
struct PunchRecord {
  std::optional<Value> device_serial;
  std::optional<Value> pin;
  std::optional<Value> timestamp;
  std::optional<Value> verify_method;
  std::optional<Value> punch_type;
};

// Previous chain value of the first link.
extern const std::string CHAIN_GENESIS;

// A link's chain value: SHA-256 (lower-case hex) over the five values as text
// followed by `prev_hash`, joined without separators.
std::string _punch_hash(const PunchRecord& punch, const std::string& prev_hash);

// Appends the link of a newly stored punch after the newest link. Must run on
// the connection whose open transaction inserted the punch; does not commit.
void record_attendance_hash(Connection& conn, std::int64_t punch_id, const PunchRecord& punch);

// Walks the chain in link order; (true, -1) when every link matches, else
// (false, punch id of the first link that does not).
std::pair<bool, std::int64_t> verify_attendance_chain(Connection& conn);

}  // namespace talvo::app::storage
