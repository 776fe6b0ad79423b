/*
 * Holds two process-wide stores for searches over punches: totals by filter, and the distinct PINs
 * of the stored punches. PunchPins::json works under its lock and reads the PINs afresh when the
 * rewrite count, the file or the age no longer fits, else only the rows added since. It returns
 * them as JSON text, or nothing when they cannot be given as a list of texts or must be read
 * again.
 */
#include "app/service/attendance/punch_totals.hpp"

#include "app/storage/kept.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace talvo::app::service::attendance {

namespace st = talvo::app::storage;

std::string TotalCache::key(const std::string& db_path, const std::string& sql, const st::Params& params) {
  std::string k = db_path;
  k += '\0';
  k += sql;
  for (const auto& p : params) {
    k += '\0';
    // The type digit keeps the text "1" apart from the integer 1, and a null apart from an empty
    // text.
    k += static_cast<char>('0' + static_cast<int>(p.type()));
    if (!p.is_null()) k += p.as_text();
  }
  return k;
}

void TotalCache::trim(const std::string& keep) {
  trim_least_used(entries_, MAX_ENTRIES, keep, [](const Entry& e) { return !e.counting; });
}

TotalCache& total_cache() {
  static auto* cache = new TotalCache;  // outlives the worker threads at exit
  return *cache;
}

std::optional<std::string> PunchPins::json(st::Connection& conn, const std::string& db_path) {
  // Taken before the read, so a rewrite during it leaves an outdated number behind and the next
  // call reads again.
  const std::uint64_t rewrites = st::punch_rewrite_generation();
  const auto file = st::file_identity(db_path);
  std::lock_guard lock(m_);
  const auto newest = [&] { return only_newest(conn); };
  const auto now = std::chrono::steady_clock::now();
  if (!(read_ && rewrites_ == rewrites && file_ == file && now - read_at_ <= MAX_AGE)) {
    pins_.clear();
    valid_ = true;
    // Noted before the PINs are read: a punch added in between is at worst read twice, which the
    // set absorbs, whereas the other order could miss it.
    newest_ = newest();
    for (const auto& r : conn.query(
             "WITH RECURSIVE punch_pin(pin) AS (SELECT (SELECT MIN(pin) FROM attendance) UNION ALL "
             "SELECT (SELECT MIN(pin) FROM attendance WHERE pin > punch_pin.pin) FROM punch_pin "
             "WHERE punch_pin.pin IS NOT NULL) SELECT pin FROM punch_pin WHERE pin IS NOT NULL"))
      add(r[0]);
    rewrites_ = rewrites;
    file_ = file;
    read_at_ = now;
    read_ = true;
    text_.reset();
  } else {
    const long long top = newest();
    if (top < newest_) {
      read_ = false;
      return std::nullopt;  // read again next time; this search reads them itself
    }
    if (top > newest_) {
      const std::size_t before = pins_.size();
      const bool valid = valid_;
      // Walks the new ids alone: with newest_ at 100 and top at 103, at most three rows are read.
      for (const auto& r : conn.query("SELECT DISTINCT pin FROM attendance NOT INDEXED WHERE id > ? AND pin IS NOT NULL", {newest_}))
        add(r[0]);
      if (pins_.size() != before || valid != valid_) text_.reset();
      newest_ = top;
    }
  }
  if (!valid_) return std::nullopt;
  if (!text_) {
    try {
      text_ = nlohmann::json(std::vector<std::string>(pins_.begin(), pins_.end())).dump();
    } catch (const nlohmann::json::exception&) {
      // dump() throws on text that is not UTF-8; the flag then stays false until the next full
      // read, so later calls do not retry.
      valid_ = false;
      return std::nullopt;
    }
  }
  return text_;
}

long long PunchPins::only_newest(st::Connection& conn) {
  return conn.query_one("SELECT COALESCE(MAX(id), 0) FROM attendance")->get<long long>(0);
}

void PunchPins::add(const st::Value& v) {
  // The list holds texts only, so one PIN of another type rules out the whole list.
  if (v.type() != st::Value::Type::Text) {
    valid_ = false;
    return;
  }
  pins_.insert(v.as_text());
}

PunchPins& punch_pins() {
  static auto* pins = new PunchPins;  // outlives the worker threads at exit
  return *pins;
}

}  // namespace talvo::app::service::attendance
