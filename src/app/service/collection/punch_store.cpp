#include "app/service/collection/punch_store.hpp"

#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/terminals/pull.hpp"
#include "base/json_text.hpp"
#include "app/storage/punches.hpp"
#include "app/storage/schema.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "zk/attendance.hpp"
#include "zk/user.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>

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

// A day of the form YYYY-MM-DD as the number YYYYMMDD.
std::optional<std::uint32_t> day_number(const std::string& day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-' || !digits(day, 0, 4) || !digits(day, 5, 2) ||
      !digits(day, 8, 2))
    return std::nullopt;
  return static_cast<std::uint32_t>((two(day, 0) * 100 + two(day, 2)) * 10000 + two(day, 5) * 100 + two(day, 8));
}

const char* const COUNT_DAY = "SELECT COUNT(*) FROM attendance WHERE pin=? AND date(timestamp)=date(?)";
const char* const INSERT_PUNCH =
    "INSERT OR IGNORE INTO attendance (device_serial, site_id, pin, timestamp, punch_utc, verify_method, "
    "punch_type) VALUES (?, ?, ?, ?, ?, ?, ?)";
const char* const FIND_PUNCH = "SELECT 1 FROM attendance WHERE device_serial=? AND pin=? AND timestamp=?";
const char* const INSERT_LINK = "INSERT OR IGNORE INTO record_hash (punch_id, prev_hash, cur_hash) VALUES (?, ?, ?)";

}  // namespace

UserForm user_form(double record_size) {
  if (record_size == 28) return UserForm{terminals::SHORT_NAME_BYTES, true};
  return UserForm{terminals::NAME_BYTES, false};
}

UserAdopter::UserAdopter(Connection& conn, UserForm form)
    : conn_(conn),
      form_(form),
      find_(conn, "SELECT pin, name, card_no, privilege, enroll_status FROM user WHERE pin=?"),
      // PINs of digits only whose number is the one given: "0042" for 42.
      same_number_(conn,
                   "SELECT pin, name, card_no, privilege, enroll_status FROM user WHERE pin != '' "
                   "AND pin NOT GLOB '*[^0-9]*' AND ltrim(pin, '0') = ltrim(?, '0') ORDER BY pin LIMIT 1"),
      raise_(conn,
             "UPDATE user SET enroll_status=CASE WHEN EXISTS (SELECT 1 FROM template t WHERE t.user_id = user.id) "
             "THEN 'enrolled' ELSE 'synced' END, privilege=MAX(COALESCE(privilege, 0), ?) WHERE pin=?"),
      add_(conn,
           "INSERT INTO user (pin, name, card_no, privilege, \"group\", tz, enroll_status, synced_to_device, "
           "device_serial) VALUES (?, ?, ?, ?, ?, '', 'synced', 1, ?)") {}

namespace {

std::optional<Row> first_row(storage::Statement& stmt, const std::string& value) {
  stmt.reset().clear_bindings();
  stmt.bind(1, value);
  std::optional<Row> row;
  if (stmt.step()) row = stmt.row();
  stmt.reset();
  return row;
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string UserAdopter::adopt(const zk::User& u, const std::string& serial) {
  const std::int64_t privilege = u.privilege;
  std::optional<Row> row = first_row(find_, u.user_id);
  if (!row && form_.numeric_pins && all_digits(u.user_id)) row = first_row(same_number_, u.user_id);
  if (row) {
    const std::string pin = (*row)["pin"].as_text();
    const auto stored_name = text_or_null((*row)["name"]);
    const auto stored_card = text_or_null((*row)["card_no"]);
    const std::string device_card = card_text(u.card);
    // The name is compared as the terminal's field holds it: one the server wrote cut short
    // is the same name.
    if (terminals::name_as_held(comparable(stored_name), form_.name_bytes) != comparable(u.name) ||
        comparable(stored_card) != device_card) {
      nlohmann::ordered_json payload;
      payload["pin"] = pin;
      payload["talvo_name"] = text_json(stored_name);
      payload["device_name"] = u.name;
      payload["talvo_card"] = text_json(stored_card);
      payload["device_card"] = device_card;
      // A lasting conflict is told once, not at every pull: only a new or changed one is written.
      if (!same_as_last_conflict(conn_, serial, payload)) {
        conn_.execute("INSERT INTO event (device_serial, type, payload) VALUES (?, 'pin_conflict', ?)",
                      {serial, base::compact_ascii_json(payload)});
        app::runtime::log("sync")->warn("pin_conflict pin={} device={} talvo={} device={}", pin, serial,
                                       repr_text(stored_name), repr_text(u.name));
      }
    }
    // An employee already "synced" or "enrolled" with at least this privilege stays as it
    // is: the update would write the same values (and its page) again at every pull. The
    // template refresh settles "enrolled" against the templates held.
    const Value& stored_privilege = (*row)["privilege"];
    const Value& status = (*row)["enroll_status"];
    const bool settled = status.type() == Value::Type::Text &&
                         (status.as_text() == "synced" || status.as_text() == "enrolled");
    const bool unchanged =
        settled && stored_privilege.type() == Value::Type::Integer && stored_privilege.as_int() >= privilege;
    if (unchanged) return pin;
    raise_.reset().clear_bindings();
    raise_.bind_all({privilege, pin});
    raise_.run();
    raise_.reset();
    return pin;
  }
  add_.reset().clear_bindings();
  add_.bind_all({u.user_id, u.name, card_text(u.card), privilege, u.group_id, serial});
  add_.run();
  add_.reset();
  return u.user_id;
}

void _upsert_user(Connection& conn, const zk::User& u, const std::string& serial, UserForm form) {
  UserAdopter(conn, form).adopt(u, serial);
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

bool PunchWriter::KeySet::contains(std::uint64_t key) const {
  if (slots_.empty()) return false;
  std::uint32_t h = static_cast<std::uint32_t>(key ^ (key >> 32));
  if (h == 0) h = 1;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    if (slots_[i] == h) return true;
    if (slots_[i] == 0) return false;
  }
}

void PunchWriter::KeySet::insert(std::uint64_t key) {
  std::uint32_t h = static_cast<std::uint32_t>(key ^ (key >> 32));
  if (h == 0) h = 1;
  if ((used_ + 1) * 2 > slots_.size()) {
    platform::PageArray<std::uint32_t> old = std::move(slots_);
    slots_ = platform::PageArray<std::uint32_t>(old.empty() ? 1024 : old.size() * 2);
    used_ = 0;
    for (std::uint32_t v : old)
      if (v != 0) put(v);
  }
  put(h);
}

void PunchWriter::KeySet::put(std::uint32_t h) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    if (slots_[i] == h) return;
    if (slots_[i] == 0) {
      slots_[i] = h;
      ++used_;
      return;
    }
  }
}

std::optional<std::uint64_t> PunchWriter::DayCounts::key_of(const std::string& pin, const std::string& day, bool add) {
  const std::optional<std::uint32_t> d = day_number(day);
  if (!d) throw std::logic_error("a day count asked for a day that is no plain date: " + day);
  auto it = pins_.find(pin);
  if (it == pins_.end()) {
    if (!add) return std::nullopt;
    it = pins_.emplace(pin, static_cast<std::uint32_t>(pins_.size() + 1)).first;
  }
  return (static_cast<std::uint64_t>(it->second) << 32) | *d;
}

PunchWriter::DayCounts::Slot& PunchWriter::DayCounts::probe(std::uint64_t key) {
  const std::size_t mask = slots_.size() - 1;
  std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
  h ^= h >> 32;
  for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask)
    if (slots_[i].key == key || slots_[i].key == 0) return slots_[i];
}

std::int64_t* PunchWriter::DayCounts::find(const std::string& pin, const std::string& day) {
  if (slots_.empty()) return nullptr;
  const auto key = key_of(pin, day, false);
  if (!key) return nullptr;
  Slot& s = probe(*key);
  return s.key == 0 ? nullptr : &s.count;
}

std::int64_t& PunchWriter::DayCounts::get_or_add(const std::string& pin, const std::string& day, std::int64_t initial) {
  const std::uint64_t key = *key_of(pin, day, true);
  // At most three slots in four taken, so that a look-up ends soon at a free one.
  if ((used_ + 1) * 4 > slots_.size() * 3) {
    platform::PageArray<Slot> old = std::move(slots_);
    slots_ = platform::PageArray<Slot>(old.empty() ? 1024 : old.size() * 2);
    for (const Slot& o : old)
      if (o.key != 0) probe(o.key) = o;
  }
  Slot& s = probe(key);
  if (s.key == 0) {
    s = Slot{key, initial};
    ++used_;
  }
  return s.count;
}

void PunchWriter::DayCounts::clear() {
  std::fill(slots_.begin(), slots_.end(), Slot{});
  used_ = 0;
}

void PunchWriter::DayCounts::release() {
  slots_ = {};
  decltype(pins_)().swap(pins_);
  used_ = 0;
}

PunchWriter::PunchWriter(Connection& conn, std::string serial, Mode mode)
    : conn_(conn),
      serial_(std::move(serial)),
      mode_(mode),
      unwinding_(std::uncaught_exceptions()),
      count_(conn, COUNT_DAY),
      find_(conn, FIND_PUNCH),
      day_pins_(conn, "SELECT pin, COUNT(*) FROM attendance WHERE date(timestamp)=date(?) GROUP BY pin") {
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
  // A punch of a terminal that is not registered fails on its own insert, as it does alone.
  if (!registered_) mode_ = Mode::RowByRow;
  if (mode_ == Mode::RowByRow) {
    insert_.emplace(conn, INSERT_PUNCH);
    link_.emplace(conn, INSERT_LINK);
  }
}

PunchWriter::~PunchWriter() {
  if (finished_) return;
  if (mode_ == Mode::RowByRow) {
    try {
      burn_skipped();
    } catch (const std::exception&) {
    }
    return;
  }
  if (std::uncaught_exceptions() > unwinding_) return;  // the transaction is being discarded
  try {
    finish();
  } catch (const std::exception& e) {
    // Half a pull must never be committed.
    app::runtime::log("sync")->error("sync {}: storing the punches failed: {}", serial_, e.what());
    try {
      conn_.rollback();
    } catch (const std::exception&) {
    }
  }
}

// Takes the write lock and, when gathering, reads what the rows are written against:
// the next id, the chain head, and whether the terminal or the whole table holds punches.
void PunchWriter::start() {
  started_ = true;
  // From here until the commit nothing but this writer changes the table, so a punch found
  // stored stays stored, and counts read for a day stay true as long as they follow this
  // writer's own rows.
  if (!conn_.in_transaction()) conn_.execute("BEGIN IMMEDIATE");
  if (mode_ != Mode::Gathered) return;

  auto def = conn_.query_one("SELECT sql FROM sqlite_master WHERE type='table' AND name='attendance'");
  const std::string sql = def && !(*def)[0].is_null() ? base::upper((*def)[0].as_text()) : std::string();
  autoincrement_ = has_sequence_ && sql.find("AUTOINCREMENT") != std::string::npos;
  std::int64_t top = conn_.query_one("SELECT COALESCE(MAX(id), 0) FROM attendance")->get<std::int64_t>(0);
  if (autoincrement_) {
    if (auto seq = conn_.query_one("SELECT seq FROM sqlite_sequence WHERE name='attendance'"); seq && !(*seq)[0].is_null())
      top = std::max(top, (*seq)[0].as_int());
  }
  next_id_ = top + 1;
  // A link may already name a punch id this writer would give (ids once set back): then
  // the links go one by one, as an ignored link leaves the chain head where it was.
  auto linked = conn_.query_one("SELECT MAX(punch_id) FROM record_hash");
  if (linked && !(*linked)[0].is_null() && (*linked)[0].as_int() >= next_id_) {
    mode_ = Mode::RowByRow;
    insert_.emplace(conn_, INSERT_PUNCH);
    link_.emplace(conn_, INSERT_LINK);
    return;
  }
  auto last = conn_.query_one("SELECT cur_hash FROM record_hash ORDER BY id DESC LIMIT 1");
  head_ = last ? (*last)[0].as_text() : storage::CHAIN_GENESIS;
  fresh_terminal_ = !conn_.query_one("SELECT 1 FROM attendance WHERE device_serial=? LIMIT 1", {serial_});
  empty_table_ = !conn_.query_one("SELECT 1 FROM attendance LIMIT 1");
  rows_ = std::make_unique<storage::PunchRowWriter>(conn_, serial_, site_id_);
  if (empty_table_) aside_ = std::make_unique<storage::PunchIndexesAside>(conn_);
}

void PunchWriter::finish() {
  if (finished_) return;
  finished_ = true;
  if (!started_) return;
  if (mode_ == Mode::RowByRow) {
    burn_skipped();
    return;
  }
  rows_->flush();
  // Punches passed over after the last stored one still used up their numbers.
  if (autoincrement_)
    conn_.execute("UPDATE sqlite_sequence SET seq=? WHERE name='attendance' AND seq<?", {next_id_ - 1, next_id_ - 1});
  // No punch comes any more: what was kept per punch and per day goes before the indexes
  // are made again, which takes memory of its own.
  day_counts_.release();
  decltype(loaded_days_)().swap(loaded_days_);
  stored_keys_ = KeySet();
  if (aside_) aside_->restore();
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
  if (cacheable) {
    if (const std::int64_t* kept = day_counts_.find(pin, day)) return *kept;
    if (mode_ == Mode::Gathered) {
      // The counts of every PIN on that day come with one read of the day's punches; a
      // PIN with a count kept already keeps it (it follows this writer's own rows).
      if (!empty_table_ && loaded_days_.insert(day).second) {
        day_pins_.reset().clear_bindings();
        day_pins_.bind(1, day);
        while (day_pins_.step()) {
          const Row r = day_pins_.row();
          if (r.is_null(0)) continue;
          day_counts_.get_or_add(r[0].as_text(), day, r[1].as_int());
        }
        day_pins_.reset();
        if (const std::int64_t* kept = day_counts_.find(pin, day)) return *kept;
      }
      return day_counts_.get_or_add(pin, day, 0);
    }
  }
  count_.reset().clear_bindings();
  count_.bind(1, pin).bind(2, day);
  std::int64_t n = count_.step() ? count_.row()[0].as_int() : 0;
  count_.reset();
  if (cacheable) day_counts_.get_or_add(pin, day, n);
  return n;
}

bool PunchWriter::already_stored(const std::string& pin, const std::string& timestamp) {
  find_.reset().clear_bindings();
  find_.bind(1, serial_).bind(2, pin).bind(3, timestamp);
  const bool found = find_.step();
  find_.reset();
  return found;
}

// Whether the punch is stored already, asking the table only when it may be.
bool PunchWriter::seen_before(const std::string& pin, const std::string& timestamp, std::uint64_t key) {
  if (stored_keys_.contains(key)) {
    rows_->flush();
    return already_stored(pin, timestamp);
  }
  // Not stored by this writer, so not among its waiting rows either.
  if (fresh_terminal_) return false;
  return already_stored(pin, timestamp);
}

std::optional<std::string> PunchWriter::utc_of(const std::string& timestamp) const {
  if (!registered_) return std::nullopt;
  try {
    return storage::local_to_utc(timestamp, zone_);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool PunchWriter::insert_row_by_row(const std::string& pin, const std::string& timestamp, std::int64_t status,
                                    const std::string& type, const std::string& day, bool cacheable) {
  const std::optional<std::string> utc = utc_of(timestamp);
  insert_->reset().clear_bindings();
  insert_->bind_all({serial_, registered_ ? Value(site_id_) : Value(), pin, timestamp, utc, status, type});
  const int stored = insert_->run();
  insert_->reset();
  if (stored <= 0) return false;
  const std::int64_t id = conn_.last_insert_rowid();

  if (cacheable) {
    if (std::int64_t* kept = day_counts_.find(pin, day)) ++*kept;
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
  link_->reset().clear_bindings();
  link_->bind_all({id, *head_, cur});
  if (link_->run() > 0) head_ = cur;
  link_->reset();
  return true;
}

bool PunchWriter::insert(const std::string& pin, const std::string& timestamp, std::int64_t status,
                         const Value& punch) {
  if (finished_) throw std::logic_error("punch writer used after it finished");
  if (!started_)
    start();
  else if (mode_ == Mode::RowByRow && !conn_.in_transaction())
    conn_.execute("BEGIN IMMEDIATE");
  const bool cacheable = plain_time(timestamp);

  if (mode_ == Mode::RowByRow) {
    // A punch stored already (most of a log read again) is passed over before any other
    // work: its insert would be ignored and would change nothing.
    if (already_stored(pin, timestamp)) {
      ++skipped_;
      return false;
    }
    burn_skipped();
    const std::string day = punch_day(timestamp);
    const std::string type = punch_type_for(punch, is_code_one(punch) ? 0 : stored_that_day(pin, day, cacheable));
    return insert_row_by_row(pin, timestamp, status, type, day, cacheable);
  }

  std::string key_text;
  key_text.reserve(pin.size() + timestamp.size() + 1);
  key_text.append(pin).append(1, '\x1f').append(timestamp);
  const std::uint64_t key = std::hash<std::string>{}(key_text);
  if (seen_before(pin, timestamp, key)) {
    if (autoincrement_) ++next_id_;  // as an ignored insert uses up its number
    return false;
  }
  // A time of another form is counted and stored by the table itself, and its row may
  // count for any day.
  if (!cacheable) rows_->flush();
  const std::string day = punch_day(timestamp);
  // Every stored punch of a plain time keeps its day count in memory, so that the count
  // of a later punch of that day never needs rows still waiting to be written.
  const std::int64_t before = stored_that_day(pin, day, cacheable);
  const std::string type = punch_type_for(punch, is_code_one(punch) ? 0 : before);

  storage::PunchRow row;
  row.id = next_id_++;
  row.pin = pin;
  row.timestamp = timestamp;
  row.punch_utc = utc_of(timestamp);
  row.verify_method = status;
  row.punch_type = type;
  std::string text;
  text.reserve(serial_.size() + pin.size() + timestamp.size() + 24 + head_->size());
  text.append(serial_).append(pin).append(timestamp).append(std::to_string(status)).append(type).append(*head_);
  row.cur_hash = base::sha256_hex(text);
  row.prev_hash = std::move(*head_);
  head_ = row.cur_hash;
  rows_->add(std::move(row));
  stored_keys_.insert(key);

  if (cacheable) {
    ++day_counts_.get_or_add(pin, day, 0);
  } else {
    rows_->flush();
    day_counts_.clear();
    loaded_days_.clear();
    empty_table_ = false;
  }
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
