#include "app/service/collection/punch_store.hpp"

#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "base/json_text.hpp"
#include "app/storage/punches.hpp"
#include "app/storage/schema.hpp"
#include "base/text.hpp"
#include "zk/attendance.hpp"
#include "zk/user.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace talvo::app::service::collection {

using storage::Connection;
using storage::Row;
using storage::Value;

namespace {

// The quoted form a name takes in a log line: single quotes unless the text holds a single
// quote and no double quote; backslash, the quote, tab, LF, CR and other control characters
// escaped. Null reads as None.
std::string repr_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  const std::string& s = *text;
  const char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\' || c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // U+0080..U+009F are control characters too.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

std::optional<std::string> text_or_null(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.as_text();
}

// Null or empty as "", then trimmed.
std::string comparable(const std::optional<std::string>& v) { return v ? std::string(base::trim(*v)) : std::string(); }

std::string card_text(std::int64_t card) { return card == 0 ? std::string() : std::to_string(card); }

nlohmann::ordered_json text_json(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// True when the newest pin_conflict row of this terminal and PIN tells the same conflict.
bool same_as_last_conflict(Connection& conn, const std::string& serial, const nlohmann::ordered_json& payload) {
  auto row = conn.query_one(
      "SELECT payload FROM event WHERE type='pin_conflict' AND device_serial=? "
      "AND json_valid(payload) AND json_extract(payload, '$.pin')=? ORDER BY id DESC LIMIT 1",
      {serial, payload["pin"].get<std::string>()});
  if (!row || (*row)[0].is_null()) return false;
  nlohmann::json last = nlohmann::json::parse((*row)[0].as_text(), nullptr, false);
  if (!last.is_object()) return false;
  for (const char* key : {"talvo_name", "device_name", "talvo_card", "device_card"}) {
    auto it = last.find(key);
    if (it == last.end() || *it != nlohmann::json(payload[key])) return false;
  }
  return true;
}

bool is_code_one(const Value& punch) {
  switch (punch.type()) {
    case Value::Type::Integer:
      return punch.as_int() == 1;
    case Value::Type::Real:
      return punch.as_real() == 1.0;
    case Value::Type::Text:
      return punch.as_text() == "1";
    default:
      return false;
  }
}

bool digits(const std::string& s, std::size_t at, std::size_t n) {
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int two(const std::string& s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// True for a time of the form YYYY-MM-DD HH:MM:SS (or with "T" in place of the blank)
// whose fields SQLite reads, so that date() of it is its first ten characters. Only the
// day counts of such times are kept in memory; they can then follow the rows this writer
// adds exactly. Any other text asks the table each time.
bool plain_time(const std::string& ts) {
  if (ts.size() != 19 || ts[4] != '-' || ts[7] != '-' || (ts[10] != ' ' && ts[10] != 'T') || ts[13] != ':' ||
      ts[16] != ':')
    return false;
  if (!digits(ts, 0, 4) || !digits(ts, 5, 2) || !digits(ts, 8, 2) || !digits(ts, 11, 2) || !digits(ts, 14, 2) ||
      !digits(ts, 17, 2))
    return false;
  const int month = two(ts, 5), day = two(ts, 8);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && two(ts, 11) <= 23 && two(ts, 14) <= 59 &&
         two(ts, 17) <= 59;
}

const char* const COUNT_DAY = "SELECT COUNT(*) FROM attendance WHERE pin=? AND date(timestamp)=date(?)";
const char* const INSERT_PUNCH =
    "INSERT OR IGNORE INTO attendance (device_serial, site_id, pin, timestamp, punch_utc, verify_method, "
    "punch_type) VALUES (?, ?, ?, ?, ?, ?, ?)";
const char* const FIND_PUNCH = "SELECT 1 FROM attendance WHERE device_serial=? AND pin=? AND timestamp=?";
const char* const INSERT_LINK = "INSERT OR IGNORE INTO record_hash (punch_id, prev_hash, cur_hash) VALUES (?, ?, ?)";

}  // namespace

void _upsert_user(Connection& conn, const zk::User& u, const std::string& serial) {
  const std::string pin = u.user_id;
  const std::int64_t privilege = u.privilege;
  auto row = conn.query_one("SELECT name, card_no, privilege FROM user WHERE pin=?", {pin});
  if (row) {
    const auto stored_name = text_or_null((*row)["name"]);
    const auto stored_card = text_or_null((*row)["card_no"]);
    const std::string device_card = card_text(u.card);
    if (comparable(stored_name) != comparable(u.name) || comparable(stored_card) != device_card) {
      nlohmann::ordered_json payload;
      payload["pin"] = pin;
      payload["talvo_name"] = text_json(stored_name);
      payload["device_name"] = u.name;
      payload["talvo_card"] = text_json(stored_card);
      payload["device_card"] = device_card;
      // A lasting conflict is told once, not at every pull: only a new or changed one is written.
      if (!same_as_last_conflict(conn, serial, payload)) {
        conn.execute("INSERT INTO event (device_serial, type, payload) VALUES (?, 'pin_conflict', ?)",
                     {serial, base::compact_ascii_json(payload)});
        app::runtime::log("sync")->warn("pin_conflict pin={} device={} talvo={} device={}", pin, serial,
                                       repr_text(stored_name), repr_text(u.name));
      }
    }
    conn.execute(
        "UPDATE user SET enroll_status='synced', privilege=MAX(COALESCE(privilege, 0), ?) WHERE pin=?",
        {privilege, pin});
    return;
  }
  conn.execute(
      "INSERT INTO user (pin, name, card_no, privilege, \"group\", tz, enroll_status, synced_to_device, "
      "device_serial) VALUES (?, ?, ?, ?, ?, '', 'synced', 1, ?)",
      {pin, u.name, card_text(u.card), privilege, u.group_id, serial});
}

std::vector<Row> _pushable_users(Connection& conn, const std::string& serial) {
  return conn.query(
      "SELECT u.pin, u.name, u.card_no, u.privilege, u.\"group\", u.password FROM user u "
      "WHERE NOT EXISTS (SELECT 1 FROM device_user du WHERE du.device_serial=? AND du.pin=u.pin) "
      "AND CASE WHEN EXISTS (SELECT 1 FROM device_assign a WHERE a.pin=u.pin) "
      "THEN EXISTS (SELECT 1 FROM device_assign a WHERE a.pin=u.pin AND a.device_serial=?) "
      "ELSE (u.device_serial='' OR u.device_serial=?) END",
      {serial, serial, serial});
}

std::string punch_type_for(const Value& punch, std::int64_t stored_that_day) {
  if (is_code_one(punch)) return "1";
  return stored_that_day % 2 != 0 ? "1" : "0";
}

std::string punch_day(const std::string& timestamp) {
  std::string day = timestamp.substr(0, timestamp.find(' '));
  return day.substr(0, day.find('T'));
}

bool _insert_attendance(Connection& conn, const std::string& serial, const std::string& pin,
                        const std::string& timestamp, std::int64_t status, const Value& punch) {
  std::int64_t count = 0;
  if (!is_code_one(punch)) {
    auto row = conn.query_one(COUNT_DAY, {pin, punch_day(timestamp)});
    count = row ? (*row)[0].as_int() : 0;
  }
  const std::string type = punch_type_for(punch, count);
  storage::SiteTime site = storage::site_punch_utc(conn, serial, timestamp);
  int stored = conn.execute(INSERT_PUNCH, {serial, site.site_id, pin, timestamp, site.punch_utc, status, type});
  if (stored <= 0) return false;
  storage::record_attendance_hash(conn, conn.last_insert_rowid(),
                                  storage::PunchRecord{Value(serial), Value(pin), Value(timestamp), Value(status),
                                                       Value(type)});
  return true;
}

// ---- PunchWriter ------------------------------------------------------------------------

PunchWriter::PunchWriter(Connection& conn, std::string serial)
    : conn_(conn),
      serial_(std::move(serial)),
      count_(conn, COUNT_DAY),
      find_(conn, FIND_PUNCH),
      insert_(conn, INSERT_PUNCH),
      link_(conn, INSERT_LINK) {
  auto row = conn.query_one(
      "SELECT d.site_id, s.tz FROM device d LEFT JOIN site s ON s.id=d.site_id WHERE d.serial=?", {serial_});
  if (row) {
    registered_ = true;
    site_id_ = row->get<std::optional<std::int64_t>>("site_id");
    std::string tz = row->is_null("tz") ? "" : (*row)["tz"].as_text();
    zone_ = storage::load_zone_or_default(tz.empty() ? storage::default_tz() : tz);
  }
  has_sequence_ = conn.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='sqlite_sequence'")
                      .has_value();
}

PunchWriter::~PunchWriter() {
  try {
    burn_skipped();
  } catch (const std::exception&) {
  }
}

// An insert that is ignored still takes a number from the punch table's id sequence:
// the punches passed over take theirs here, so ids come out as insert by insert.
void PunchWriter::burn_skipped() {
  if (skipped_ == 0) return;
  const std::int64_t n = skipped_;
  skipped_ = 0;
  if (!has_sequence_) return;
  conn_.execute(
      "UPDATE sqlite_sequence SET seq = MAX(seq, (SELECT COALESCE(MAX(id), 0) FROM attendance)) + ? "
      "WHERE name='attendance'",
      {n});
}

std::int64_t PunchWriter::stored_that_day(const std::string& pin, const std::string& day, bool cacheable) {
  auto key = std::make_pair(pin, day);
  if (cacheable) {
    auto it = day_counts_.find(key);
    if (it != day_counts_.end()) return it->second;
  }
  count_.reset().clear_bindings();
  count_.bind(1, pin).bind(2, day);
  std::int64_t n = count_.step() ? count_.row()[0].as_int() : 0;
  count_.reset();
  if (cacheable) day_counts_.emplace(std::move(key), n);
  return n;
}

bool PunchWriter::already_stored(const std::string& pin, const std::string& timestamp) {
  find_.reset().clear_bindings();
  find_.bind(1, serial_).bind(2, pin).bind(3, timestamp);
  const bool found = find_.step();
  find_.reset();
  return found;
}

bool PunchWriter::insert(const std::string& pin, const std::string& timestamp, std::int64_t status,
                         const Value& punch) {
  // Take the write lock with the first punch offered: from here until the commit nothing
  // but this writer changes the table, so a punch found stored stays stored, and counts
  // read for a day stay true as long as they follow this writer's own rows.
  if (!conn_.in_transaction()) conn_.execute("BEGIN IMMEDIATE");
  // A punch stored already (most of a log read again) is passed over before any other
  // work: its insert would be ignored and would change nothing.
  if (already_stored(pin, timestamp)) {
    ++skipped_;
    return false;
  }
  burn_skipped();

  const std::string day = punch_day(timestamp);
  const bool cacheable = plain_time(timestamp);
  const bool code_one = is_code_one(punch);
  const std::string type = punch_type_for(punch, code_one ? 0 : stored_that_day(pin, day, cacheable));

  std::optional<std::string> utc;
  if (registered_) {
    try {
      utc = storage::local_to_utc(timestamp, zone_);
    } catch (const std::exception&) {
      utc.reset();
    }
  }
  insert_.reset().clear_bindings();
  insert_.bind_all({serial_, registered_ ? Value(site_id_) : Value(), pin, timestamp, utc, status, type});
  const int stored = insert_.run();
  insert_.reset();
  if (stored <= 0) return false;
  const std::int64_t id = conn_.last_insert_rowid();

  if (cacheable) {
    auto it = day_counts_.find({pin, day});
    if (it != day_counts_.end()) ++it->second;
  } else {
    day_counts_.clear();  // a row of a time read some other way may count for any day
  }

  // The transaction holds the write lock: no other writer can move the chain head until
  // it ends.
  if (!head_) {
    auto last = conn_.query_one("SELECT cur_hash FROM record_hash ORDER BY id DESC LIMIT 1");
    head_ = last ? (*last)[0].as_text() : storage::CHAIN_GENESIS;
  }
  const std::string cur = storage::_punch_hash(
      storage::PunchRecord{Value(serial_), Value(pin), Value(timestamp), Value(status), Value(type)}, *head_);
  link_.reset().clear_bindings();
  link_.bind_all({id, *head_, cur});
  if (link_.run() > 0) head_ = cur;
  link_.reset();
  return true;
}

bool PunchWriter::insert(const zk::Attendance& a) {
  return insert(a.user_id, a.timestamp.str(), a.status, Value(a.punch));
}

// ---- templates and enroll status ---------------------------------------------------------

TemplateWriter::TemplateWriter(Connection& conn)
    : stmt_(conn,
            "INSERT INTO template (user_id, device_serial, finger_id, template) "
            "SELECT id, ?, ?, ? FROM user WHERE pin=? "
            "ON CONFLICT(user_id, device_serial, finger_id) DO UPDATE SET template=excluded.template") {}

void TemplateWriter::upsert(const std::string& serial, int finger_id, const std::string& bytes,
                            const std::string& pin) {
  stmt_.reset().clear_bindings();
  stmt_.bind_all({serial, finger_id, storage::Blob(bytes.begin(), bytes.end()), pin});
  stmt_.run();
  stmt_.reset();
}

void _refresh_enroll_status(Connection& conn, const std::string& serial) {
  conn.execute(
      "UPDATE user SET enroll_status='enrolled' WHERE id IN (SELECT user_id FROM template WHERE device_serial=?) "
      "AND enroll_status != 'enrolled'",
      {serial});
  // Templates from any terminal keep an employee enrolled: one enrolled on A stays so when B refreshes.
  conn.execute(
      "UPDATE user SET enroll_status='synced' WHERE NOT EXISTS (SELECT 1 FROM template t WHERE t.user_id = user.id) "
      "AND enroll_status='enrolled'");
}

}  // namespace talvo::app::service::collection
