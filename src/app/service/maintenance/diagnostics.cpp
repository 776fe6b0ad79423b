/*
 * Builds the diagnostics bundle as a list of named byte strings and packs them into a zip.
 * diagnostics_members does the collecting: it reads the host and disk, then the database over one
 * short-lived connection, then derives the health summary from those results, and reads the log
 * files last. Most values pass through bundle_json, while log text goes through log_tail. Host,
 * disk and log problems are turned into empty values or a message, but a database failure ends the
 * whole collection with an exception.
 */
#include "app/service/maintenance/diagnostics.hpp"

#include "app/storage/db.hpp"
#include "base/utf8.hpp"
#include "base/values.hpp"
#include "platform/zip_writer.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>

namespace talvo::app::service::maintenance {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// The compiler the server is built with, as the runtime version: three numbers.
#define TALVO_STR2(x) #x
// Two levels are needed because # does not expand its argument: TALVO_STR2(__GNUC__) alone would
// give the text "__GNUC__" and not the number.
#define TALVO_STR(x) TALVO_STR2(x)
constexpr const char* RUNTIME_VERSION = TALVO_STR(__GNUC__) "." TALVO_STR(__GNUC_MINOR__) "." TALVO_STR(__GNUC_PATCHLEVEL__);
#undef TALVO_STR
#undef TALVO_STR2

std::string format_time(std::time_t now, const char* format, bool utc) {
  std::tm tm{};
  if (utc) ::gmtime_r(&now, &tm);
  else ::localtime_r(&now, &tm);
  char buf[64];
  // strftime returns 0 when the result does not fit the buffer, so a format that is too long gives
  // an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Halves round away from zero. For 46.566 and one digit the scale is 10, 465.66 rounds to 466, and
// the result is 46.6.
double round_to(double value, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::round(value * scale) / scale;
}

ojson system_info(const BundleSources& src, const std::string& stamp) {
  ojson out;
  struct utsname u {};
  const bool named = ::uname(&u) == 0;
  out["os"] = named ? u.sysname : "";
  out["os_release"] = named ? u.release : "";
  out["os_version"] = named ? u.version : "";
  out["architecture"] = named ? u.machine : "";
  out["runtime_version"] = RUNTIME_VERSION;
  out["timestamp_utc"] = stamp;
  out["disk"] = disk_figures(src.data_dir);
  return out;
}

std::int64_t count_rows(storage::Connection& conn, const std::string& table) {
  // A table name cannot be bound as a parameter, so it becomes part of the SQL; pass fixed names
  // only. COUNT(*) yields one row even for an empty table, which is why the result is used
  // unchecked.
  return conn.query_one("SELECT COUNT(*) FROM \"" + table + "\"")->get<std::int64_t>(0);
}

ojson database_info(storage::Connection& conn, const std::string& db_path) {
  ojson out;
  out["schema_version"] = conn.query_one("PRAGMA user_version")->get<std::int64_t>(0);
  const auto check = conn.query_one("PRAGMA integrity_check");
  // SQLite answers with the single row "ok" or with one row per problem; just the first row is
  // kept, and the health summary compares it with "ok".
  out["integrity_check"] = check ? (*check)[std::size_t{0}].value_or<std::string>("") : std::string();
  out["foreign_key_violations"] = static_cast<std::int64_t>(conn.query("PRAGMA foreign_key_check").size());
  std::error_code ec;
  const auto size = fs::file_size(db_path, ec);
  // A size that cannot be read is reported as 0 and does not stop the bundle.
  out["db_size_bytes"] = ec ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
  ojson counts = ojson::object();
  for (const char* table : {"device", "user", "attendance", "department", "shift", "leave", "backup", "event"})
    counts[table] = count_rows(conn, table);
  out["record_counts"] = std::move(counts);
  return out;
}

ojson devices_info(storage::Connection& conn, const SyncErrors& errors) {
  ojson out = ojson::array();
  const auto rows = conn.query(
      "SELECT serial, name, ip, port, model, firmware, platform, mac, fp_version, status, last_seen FROM device");
  for (const auto& row : rows) {
    ojson d = row.to_json();
    const std::string serial = row.value_or<std::string>("serial", "");
    // A NULL serial reads as "" above, so it is kept from matching a registry entry stored under
    // an empty key.
    const auto it = row.is_null("serial") ? errors.end() : errors.find(serial);
    // A record without the key gives null, but the record itself must be a JSON object, since
    // value() throws on other types.
    d["last_error"] = it == errors.end() ? ojson(nullptr) : it->second.value("error", ojson(nullptr));
    d["last_error_time"] = it == errors.end() ? ojson(nullptr) : it->second.value("timestamp", ojson(nullptr));
    out.push_back(std::move(d));
  }
  return out;
}

// The newest failed requests. Only rows whose payload is valid JSON are looked into, so one
// damaged row cannot fail the whole bundle.
ojson api_errors(storage::Connection& conn) {
  ojson out = ojson::array();
  // CASE tests json_valid before json_extract runs, which would raise an error on malformed text.
  // A payload without a status compares as NULL and is left out.
  const auto rows = conn.query(
      "SELECT id, ts, payload FROM event "
      "WHERE CASE WHEN json_valid(payload) THEN json_extract(payload, '$.status') >= 400 ELSE 0 END "
      "ORDER BY id DESC LIMIT 100");
  for (const auto& row : rows) {
    ojson e;
    e["id"] = row.to_json()["id"];
    e["ts"] = row.to_json()["ts"];
    const auto& stored = row["payload"];
    ojson payload = stored.to_json();
    if (stored.type() == storage::Value::Type::Text) {
      // Parsing with exceptions off returns a discarded value on bad text, and the payload then
      // stays a plain string. Parsed text is nested in the output as JSON instead of appearing as
      // one escaped string.
      ojson parsed = ojson::parse(stored.as_text(), nullptr, false);
      if (!parsed.is_discarded()) payload = std::move(parsed);
    }
    e["payload"] = std::move(payload);
    out.push_back(std::move(e));
  }
  return out;
}

// The whole file, or the operating system's reason why it cannot be read.
std::optional<std::string> read_whole(const fs::path& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried; other errors drop what was read so far and
      // return the reason.
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

bool blank(std::string_view text) {
  for (char32_t c : base::decode_utf8(text))
    if (!base::is_white_space(c)) return false;
  return true;
}

bool present(const fs::path& p) {
  // The error_code overload makes a path that cannot be examined count as absent instead of
  // throwing.
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::string bundle_stamp(std::time_t now) { return format_time(now, "%Y%m%d_%H%M%SZ", true); }

std::string zip_bundle(const std::vector<BundleMember>& members) {
  platform::ZipWriter zip;
  for (const auto& m : members) zip.add(m.name, m.data, std::time(nullptr));
  return zip.finish();
}

std::string diagnostics_download_name(std::time_t now) {
  return "Talvicor-Diagnostics-" + format_time(now, "%Y%m%d-%H%M%S", false) + ".zip";
}

// Without the replace handler, dump throws on a string that is not valid UTF-8, and one odd
// database value would cost the whole bundle.
std::string bundle_json(const ojson& value) { return value.dump(2, ' ', true, ojson::error_handler_t::replace); }

std::string log_tail(std::string_view bytes, std::size_t count) {
  // The text with the bytes that are not UTF-8 dropped.
  std::string text;
  text.reserve(bytes.size());
  // Progress depends on utf8_at giving a length of at least 1 for invalid bytes too.
  for (std::size_t i = 0; i < bytes.size();) {
    const auto ch = base::utf8_at(bytes, i);
    if (ch.valid) text.append(bytes.substr(i, ch.length));
    i += ch.length;
  }
  // The views point into text, so text must stay unchanged until the lines are joined. Trimming as
  // it goes keeps the deque near count entries however long the log is.
  std::deque<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto brk = rest.find_first_of("\r\n");
    if (brk == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, brk));
    // CR LF counts as one line end: in "a\r\nb" the break is at 1, two characters are skipped and
    // "b" remains. Blank lines inside the text are kept, but a final line end adds no empty line.
    const std::size_t skip = rest[brk] == '\r' && brk + 1 < rest.size() && rest[brk + 1] == '\n' ? 2 : 1;
    rest.remove_prefix(brk + skip);
    if (lines.size() > count) lines.pop_front();
  }
  while (lines.size() > count) lines.pop_front();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

ojson disk_figures(const fs::path& folder) {
  struct statvfs v {};
  if (::statvfs(folder.c_str(), &v) != 0) return ojson::object();
  // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is 0.
  const double unit = static_cast<double>(v.f_frsize ? v.f_frsize : v.f_bsize);
  const double total = static_cast<double>(v.f_blocks) * unit;
  // f_bavail leaves out blocks reserved for privileged users, so these count as used: 100 GiB in
  // total with 25 available gives 75.0 percent.
  const double free = static_cast<double>(v.f_bavail) * unit;
  if (total <= 0) return ojson::object();
  constexpr double GIB = 1073741824.0;
  ojson out;
  out["total_gb"] = round_to(total / GIB, 2);
  out["free_gb"] = round_to(free / GIB, 2);
  out["used_percent"] = round_to((total - free) / total * 100.0, 1);
  return out;
}

std::vector<BundleMember> diagnostics_members(const BundleSources& src) {
  const std::string stamp = bundle_stamp(src.now);
  std::vector<BundleMember> members;
  members.push_back({"system.json", bundle_json(system_info(src, stamp))});

  ojson database, devices, failed;
  {
    auto conn = storage::connect(src.db_path);
    database = database_info(conn, src.db_path);
    // The registry is fetched anew here, for the summary and for its own member, so the three can
    // differ if a sync ends in between.
    devices = devices_info(conn, src.sync_errors());
    failed = api_errors(conn);
  }
  const std::string integrity = database["integrity_check"].get<std::string>();
  members.push_back({"database.json", bundle_json(database)});
  members.push_back({"devices.json", bundle_json(devices)});
  members.push_back({"logs/api_errors.json", bundle_json(failed)});

  std::int64_t online = 0;
  for (const auto& d : devices)
    if (d["status"] == "online") ++online;
  const auto registry = src.sync_errors();
  ojson health;
  health["status"] = integrity == "ok" && registry.empty() ? "healthy" : "warning";
  health["db_integrity"] = integrity;
  health["devices_total"] = devices.size();
  health["devices_online"] = online;
  // Offline is whatever is not exactly "online", a NULL status included: 5 terminals with 3 online
  // leave 2.
  health["devices_offline"] = static_cast<std::int64_t>(devices.size()) - online;
  health["devices_with_errors"] = registry.size();
  health["recent_api_errors_count"] = failed.size();
  health["generated_at"] = stamp;
  members.push_back({"health.json", bundle_json(health)});

  ojson sync = ojson::object();
  for (const auto& [serial, record] : src.sync_errors()) sync[serial] = record;
  members.push_back({"logs/sync_errors.json", bundle_json(sync)});

  // The application log: the data folder's, else the working folder's.
  fs::path log = src.data_dir / "app.log";
  if (!present(log)) log = src.work_dir / "app.log";
  std::string tail;
  if (present(log)) {
    std::string error;
    // A failed read puts its reason into the member, so support sees why the log is missing.
    if (const auto bytes = read_whole(log, error)) tail = log_tail(*bytes);
    else tail = "Error reading app.log: " + error;
  }
  // An absent, empty or all-white-space log is replaced by one stamped line, so this member always
  // has content.
  if (blank(tail)) tail = "[" + stamp + "] Talvicor operational. No critical error logs recorded in app.log.";
  members.push_back({"logs/app.log", tail});

  const fs::path previous = src.data_dir / "app.log.1";
  if (present(previous)) {
    std::string error;
    // Here a failed read leaves the member out and its reason is dropped, unlike app.log above.
    if (const auto bytes = read_whole(previous, error)) members.push_back({"logs/app.log.1", log_tail(*bytes)});
  }
  return members;
}

}  // namespace talvo::app::service::maintenance
