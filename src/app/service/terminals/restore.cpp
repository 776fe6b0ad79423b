/*
 * Reads a backup archive held in memory and writes its rows into the database. parse_backup_zip
 * checks the recorded sizes, inflates the CSV members and meta.json under shared byte and row
 * limits, and returns the records without touching the database. apply_restore takes such records,
 * filters them by PIN and stores employees, then templates, then punches over one connection with
 * a single commit at the end. Employees must come first because a template is attached through the
 * id of the user row with its PIN. Bad structure or numbers are reported by exception, while
 * punches that cannot be placed are counted as skipped.
 */
#include "app/service/terminals/restore.hpp"

#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/storage/db.hpp"
#include "app/storage/punches.hpp"
#include "app/storage/schema.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"

#include <zip.h>

#include <array>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

namespace talvo::app::service::terminals {

using storage::Value;

namespace {

// Closes the archive without writing anything back; this also releases the source that the opened
// archive owns.
struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The shift divides by 1048576 and rounds down, so 5767168 bytes (5.5 MiB) reads "5 MiB".
std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The text is copied before zip_error_fini, which may free the storage that zip_error_strerror
// points into.
[[noreturn]] void throw_zip_error(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  throw std::runtime_error(text);
}

// One root member to be read: its index and the size its directory entry records (none
// when the entry records none).
struct Member {
  const char* name;
  // Stays -1 when the archive has no such member, which the readers treat as an empty one.
  zip_int64_t index = -1;
  std::optional<std::uint64_t> size;
};

// Inflates one member, never past its recorded size, the member limit or what is left of the
// total limit. Throws std::runtime_error.
std::string read_member(zip_t* za, const Member& m, std::uint64_t& total) {
  // The handle is owned from here on, so each throw below still closes the member.
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(za, static_cast<zip_uint64_t>(m.index), 0));
  if (!f) throw std::runtime_error(zip_strerror(za));
  // Without a recorded size the member limit alone applies.
  const std::uint64_t cap = std::min(m.size.value_or(RESTORE_MEMBER_LIMIT), RESTORE_MEMBER_LIMIT);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) throw std::runtime_error(zip_file_strerror(f.get()));
    if (n == 0) break;
    const auto got = static_cast<std::uint64_t>(n);
    // Checked before the append, so `out` never grows past `cap`. Passing `cap` while still within
    // the member limit means the recorded size was the smaller bound, so `m.size` has a value when
    // the second message reads it.
    if (out.size() + got > cap) {
      if (out.size() + got > RESTORE_MEMBER_LIMIT)
        throw std::runtime_error(std::string(m.name) + " is larger than " + mib(RESTORE_MEMBER_LIMIT) +
                                 " uncompressed");
      throw std::runtime_error(std::string(m.name) + " holds more data than its recorded size of " +
                               std::to_string(*m.size) + " bytes");
    }
    // `total` belongs to the caller and runs on across members, so it bounds what all of them
    // inflate to, whatever sizes they recorded.
    if (total + got > RESTORE_TOTAL_LIMIT)
      throw std::runtime_error("the archive's members are larger than " + mib(RESTORE_TOTAL_LIMIT) +
                               " uncompressed together");
    total += got;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Nesting of `meta.json` kept: deeper values would be copied and written out recursively.
constexpr std::size_t META_MAX_DEPTH = 64;

// Gives a chosen PIN the text form the CSV uses: the number 7 matches "7", while the text "007"
// stays "007" and does not match it.
std::string pin_text(const nlohmann::json& p) {
  if (p.is_string()) return p.get<std::string>();
  return p.dump();
}

// An empty field counts as 0. A malformed one throws, which leaves apply_restore before its
// commit.
std::int64_t whole_number(const std::string& text, const char* what, const std::string& pin) {
  if (text.empty()) return 0;
  auto n = base::parse_whole_number(text);
  if (!n) throw std::runtime_error(std::string(what) + " '" + text + "' of PIN " + pin + " is not a whole number");
  return *n;
}

// Keeps a field the record lacks apart from one that is present but empty.
std::optional<Value> field_value(const CsvRecord& r, std::string_view key) {
  auto v = r.get(key);
  if (!v) return std::nullopt;
  return Value(std::string(*v));
}

}  // namespace

nlohmann::ordered_json BackupContents::to_json() const {
  nlohmann::ordered_json out;
  out["users"] = records_to_json(users);
  out["templates"] = records_to_json(templates);
  out["attendance"] = records_to_json(attendance);
  out["serial"] = serial;
  out["scope"] = scope;
  return out;
}

BackupContents parse_backup_zip(std::string_view data) {
  // Empty input is answered here with libzip's own "not a zip" error, before a source is made from
  // a view whose pointer may be null.
  if (data.empty()) throw_zip_error(ZIP_ER_NOZIP);
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer. The archive reads the caller's bytes in place, so
  // `data` has to stay alive until this function returns.
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (!src) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw std::runtime_error(text);
  }
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!za) {
    // A successful open hands the source to the archive; after a failed one it still belongs to
    // this function and must be freed here.
    zip_source_free(src);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw std::runtime_error(text);
  }

  // The order matters: the first three entries pair by position with `lists` below, and meta.json
  // is read as entry 3.
  Member members[] = {{"users.csv", -1, std::nullopt}, {"templates.csv", -1, std::nullopt},
                      {"attendance.csv", -1, std::nullopt}, {"meta.json", -1, std::nullopt}};
  // Every recorded size is checked before anything is inflated.
  std::uint64_t declared = 0;
  for (auto& m : members) {
    // The full stored name has to match, so "backup/users.csv" is not taken for "users.csv".
    m.index = zip_name_locate(za.get(), m.name, ZIP_FL_ENC_RAW);
    if (m.index < 0) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(m.index), 0, &st) < 0)
      throw std::runtime_error(zip_strerror(za.get()));
    // An entry that records no size passes this loop and is bounded during inflation by
    // read_member.
    if (st.valid & ZIP_STAT_SIZE) {
      m.size = st.size;
      if (st.size > RESTORE_MEMBER_LIMIT)
        throw std::runtime_error(std::string(m.name) + " is larger than " + mib(RESTORE_MEMBER_LIMIT) +
                                 " uncompressed");
      declared += st.size;
      if (declared > RESTORE_TOTAL_LIMIT)
        throw std::runtime_error("the archive's members are larger than " + mib(RESTORE_TOTAL_LIMIT) +
                                 " uncompressed together");
    }
  }

  BackupContents out;
  std::uint64_t total = 0;
  std::vector<CsvRecord>* lists[] = {&out.users, &out.templates, &out.attendance};
  // The row limit is shared by the three lists. If users.csv yields 200 rows and templates.csv
  // 300, attendance.csv may hold RESTORE_ROW_LIMIT less 500.
  std::size_t rows = 0;
  for (int i = 0; i < 3; ++i) {
    if (members[i].index < 0) continue;
    const std::string bytes = read_member(za.get(), members[i], total);
    // Only the too-many-rows case is reworded here; other parse errors reach the caller as they
    // are.
    try {
      *lists[i] = parse_csv(members[i].name, bytes, RESTORE_ROW_LIMIT - rows);
    } catch (const CsvTooLong&) {
      throw std::runtime_error("the archive holds more than " + std::to_string(RESTORE_ROW_LIMIT) +
                               " rows, more than any terminal's backup");
    }
    rows += lists[i]->size();
  }

  // Read last, so it gets what the CSV members left of the total limit.
  const Member& meta = members[3];
  if (meta.index >= 0) {
    std::string text;
    bool readable = true;
    try {
      text = read_member(za.get(), meta, total);
    } catch (const std::exception&) {
      readable = false;  // an unreadable meta.json counts as an empty one
    }
    // The depth is measured on the raw text, before the parser builds any nested value.
    if (readable && base::json_depth(text) <= META_MAX_DEPTH) {
      // Parsing without exceptions marks bad JSON as discarded, and it is then ignored like an
      // unreadable member. Valid JSON that is not an object is refused, and a missing key leaves
      // that field of `out` at its initial value.
      auto j = nlohmann::ordered_json::parse(text, nullptr, false);
      if (!j.is_discarded()) {
        if (!j.is_object()) throw std::runtime_error("meta.json is not a JSON object");
        if (auto it = j.find("serial"); it != j.end()) out.serial = *it;
        if (auto it = j.find("scope"); it != j.end()) out.scope = *it;
      }
    }
  }
  return out;
}

// Decodes base64 while skipping characters outside the alphabet, such as line breaks. Any
// non-ASCII byte or an unfinished last group gives an empty result. "TWFu" has the values 19, 22,
// 5 and 46 and decodes to the bytes 77, 97 and 110, "Man".
std::string _lenient_base64(std::string_view text) {
  static const auto table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return t;
  }();
  std::string out;
  // `quad` is the position in the current group of four, `left` holds the bits not yet written,
  // and `pads` counts the padding signs since the last data character.
  int quad = 0, pads = 0;
  unsigned left = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return {};
    // For "TQ==" `quad` is 2, so the first sign reaches 3 and the second reaches 4, returning "M".
    // "TWE=" needs just one. A sign after fewer than two characters is ignored.
    if (c == '=') {
      // Padding after at least two characters of a group completes it and ends the text.
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    const int v = table[c];
    if (v < 0) continue;
    // Data after a padding sign continues the group, so the padding count starts again.
    pads = 0;
    switch (quad) {
      case 0:
        left = static_cast<unsigned>(v);
        quad = 1;
        break;
      case 1:
        // Six bits of the first character and the top two of the second make a byte; the second's
        // low four wait in `left`.
        out.push_back(static_cast<char>((left << 2) | (static_cast<unsigned>(v) >> 4)));
        left = static_cast<unsigned>(v) & 0x0f;
        quad = 2;
        break;
      case 2:
        out.push_back(static_cast<char>((left << 4) | (static_cast<unsigned>(v) >> 2)));
        left = static_cast<unsigned>(v) & 0x03;
        quad = 3;
        break;
      default:
        out.push_back(static_cast<char>((left << 6) | static_cast<unsigned>(v)));
        quad = 0;
        break;
    }
  }
  // A group left open at the end of the text discards everything decoded, so "TQ=" gives nothing.
  if (quad != 0) return {};
  return out;
}

// Accepts exactly "YYYY-MM-DD HH:MM:SS" with a date that exists: "2024-02-29 08:00:00" passes, the
// same day in 2023 does not.
bool _is_punch_time(std::string_view s) {
  if (s.size() != 19) return false;
  for (std::size_t i = 0; i < 19; ++i) {
    const char c = s[i];
    // The expected character at each position, where '0' stands for any digit.
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? (c < '0' || c > '9') : c != want) return false;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), sec = num(17, 2);
  // The month has to be checked before it indexes `days` below. A seconds value of 60 is refused.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 59) return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year by the 400 rule, 1900 is not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[mo - 1] + (mo == 2 && leap ? 1 : 0);
}

nlohmann::ordered_json apply_restore(const std::string& db_path, const std::vector<CsvRecord>& users,
                                     const std::vector<CsvRecord>& attendance, const nlohmann::json& pins,
                                     bool include_attendance, const std::optional<std::string>& device_serial,
                                     const std::vector<CsvRecord>& templates) {
  // Declared first so that it is destroyed last, after the other locals have released their
  // memory.
  const platform::GiveBackFreeMemoryAtEnd give_back;  // an archive's rows, once they are stored
  std::set<std::string> chosen;
  if (pins.is_array()) {
    for (const auto& p : pins) chosen.insert(pin_text(p));
  } else if (!pins.is_null()) {
    chosen.insert(pin_text(pins));
  }
  // A null or empty `pins` therefore selects every record, not none. A single value that is not a
  // list counts as a list of one.
  const bool every = chosen.empty();
  auto selected = [&](const CsvRecord& r) {
    if (every) return true;
    auto p = r.get("pin");
    return p && chosen.count(std::string(*p)) > 0;
  };

  std::int64_t added_users = 0, added_templates = 0, added_attendance = 0, skipped_attendance = 0;
  auto conn = storage::connect(db_path);

  {
    // For a PIN already present only name, card and privilege are replaced; its enroll_status and
    // synced_to_device stay as they were.
    auto upsert = conn.prepare(
        "INSERT INTO user (pin, name, card_no, privilege, enroll_status, synced_to_device) "
        "VALUES (?, ?, ?, ?, 'synced', 1) ON CONFLICT(pin) DO UPDATE SET "
        "name=excluded.name, card_no=excluded.card_no, privilege=excluded.privilege");
    for (const auto& r : users) {
      if (!selected(r)) continue;
      const std::string pin = r.value_or("pin");
      if (pin.empty()) continue;  // an employee without a PIN could not be addressed anywhere
      std::string name = r.value_or("name");
      if (name.empty()) name = pin;
      const std::int64_t privilege = whole_number(r.value_or("privilege"), "privilege", pin);
      upsert.reset();
      upsert.bind(1, pin).bind(2, name).bind(3, r.value_or("card_no")).bind(4, privilege);
      added_users += upsert.run();
    }
  }

  // Runs on the connection that wrote the employees, so those just stored are found by PIN before
  // the commit.
  if (!templates.empty()) {
    auto find = conn.prepare("SELECT id FROM user WHERE pin = ?");
    auto upsert = conn.prepare(
        "INSERT INTO template (user_id, device_serial, finger_id, template) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(user_id, device_serial, finger_id) DO UPDATE SET template=excluded.template");
    // Without a chosen terminal the templates are stored under an empty serial.
    const std::string target = device_serial.value_or("");
    for (const auto& r : templates) {
      if (!selected(r)) continue;
      // Text that decodes to nothing is passed over and not counted.
      const std::string bytes = _lenient_base64(r.value_or("template"));
      if (bytes.empty()) continue;
      const std::string pin = r.value_or("pin");
      find.reset();
      find.bind(1, pin);
      // A template whose PIN has no user row is dropped, since there is no id to attach it to.
      if (!find.step()) continue;
      const std::int64_t user_id = find.row()[0].as_int();
      // The id has been copied out, so the lookup can be closed before the write below.
      find.reset();
      const std::int64_t finger = whole_number(r.value_or("finger_id"), "finger_id", pin);
      upsert.reset();
      upsert.bind(1, user_id).bind(2, target).bind(3, finger).bind(4, storage::Blob(bytes.begin(), bytes.end()));
      upsert.run();
      ++added_templates;
    }
  }

  if (include_attendance) {
    std::set<std::string> addressed;
    // Punches are restored only for registered terminals that have an address; those of others
    // count as skipped.
    for (const auto& r : conn.query("SELECT serial FROM device WHERE ip IS NOT NULL AND ip != ''"))
      addressed.insert(r[0].as_text());

    struct SiteZone {
      std::optional<std::int64_t> site_id;
      const date::time_zone* zone = nullptr;
    };
    std::map<std::string, SiteZone> sites;  // each terminal's site and zone, looked up once
    // Returns a reference into `sites`, which stays valid because inserting into a std::map does
    // not move its other entries. A terminal without a site, or whose site has no zone, uses the
    // default zone.
    auto site_of = [&](const std::string& serial) -> const SiteZone& {
      auto it = sites.find(serial);
      if (it != sites.end()) return it->second;
      SiteZone sz;
      auto row = conn.query_one(
          "SELECT d.site_id, s.tz FROM device d LEFT JOIN site s ON s.id=d.site_id WHERE d.serial=?", {serial});
      if (row) {
        sz.site_id = row->get<std::optional<std::int64_t>>("site_id");
        const std::string tz = row->is_null("tz") ? "" : (*row)["tz"].as_text();
        sz.zone = storage::load_zone_or_default(tz.empty() ? storage::default_tz() : tz);
      }
      return sites.emplace(serial, sz).first->second;
    };

    // A punch already stored for the same terminal, PIN and time is left untouched, so restoring
    // an archive twice does not duplicate it.
    auto insert = conn.prepare(
        "INSERT INTO attendance (device_serial, site_id, pin, timestamp, punch_utc, verify_method, punch_type) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(device_serial, pin, timestamp) DO NOTHING");
    for (const auto& r : attendance) {
      if (!selected(r)) continue;
      // A chosen terminal overrides the one named in the row, so the punches of all selected rows
      // go to it.
      const std::string terminal =
          device_serial ? *device_serial : std::string(base::trim(r.value_or("device_serial")));
      const std::string pin = r.value_or("pin");
      const std::string ts = r.value_or("timestamp");
      // A punch without a PIN or with a malformed time would never get a UTC instant and
      // would slip past the date filters of every report.
      if (!addressed.count(terminal) || pin.empty() || !_is_punch_time(ts)) {
        ++skipped_attendance;
        continue;
      }
      const SiteZone& sz = site_of(terminal);
      std::optional<std::string> utc;
      if (sz.zone) {
        // A failed conversion leaves `utc` empty, and the punch is still inserted with its local
        // time.
        try {
          utc = storage::local_to_utc(ts, sz.zone);
        } catch (const std::exception&) {
        }
      }
      insert.reset();
      insert.bind(1, terminal)
          .bind(2, Value(sz.site_id))
          .bind(3, pin)
          .bind(4, ts)
          .bind(5, Value(utc))
          .bind(6, Value(field_value(r, "verify_method")))
          .bind(7, Value(field_value(r, "punch_type")));
      added_attendance += insert.run();
    }
  }

  // One commit covers employees, templates and punches; an exception from any step above leaves
  // before it.
  conn.commit();
  nlohmann::ordered_json out;
  out["added_users"] = added_users;
  out["added_templates"] = added_templates;
  out["added_attendance"] = added_attendance;
  out["skipped_attendance"] = skipped_attendance;
  return out;
}

}  // namespace talvo::app::service::terminals
