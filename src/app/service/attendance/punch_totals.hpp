// What the punch list keeps between requests: the totals of its filters and the distinct
// PINs of the stored punches.
#pragma once

#include "app/service/attendance/common.hpp"
#include "app/storage/db.hpp"
#include "app/storage/interrupt.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace talvo::app::service::attendance {

// The totals of the punch list, kept between requests: counting a year of punches on
// every page costs far more than the page.
//  - One count per filter at a time: a request that finds the total of its filter being
//    counted waits for that count instead of counting too.
//  - Added punches do not throw a total away. Punch ids only grow, so a total counted up to
//    the newest id then is brought up to date by counting the rows above that id alone.
//  - A total is counted afresh when the punches were changed in another way than by adding
//    rows (punch_rewrite_generation(), read before the count), when a text search's names
//    changed (name_generation()), when the file at the path is another file (a restore),
//    when the newest id went down (another program deleted the newest punches), and at the
//    latest after MAX_AGE, which bounds how long another program's updates and deletes stay
//    unseen.
class TotalCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Stamp = PunchStamp;
  // A total and the newest punch id it covers.
  struct Count {
    long long total = 0;
    long long newest = 0;
  };

  static std::string key(const std::string& db_path, const std::string& sql, const storage::Params& params);

  // The total of `key`: kept, brought up to date by `count_since(newest)`, or counted by
  // `count_all()`; each returns the count and the newest punch id it saw, read in one
  // statement. `gone` says when the request no longer needs it (waiting ends).
  template <class All, class Since>
  long long total(const std::string& key, const Stamp& stamp, All&& count_all, Since&& count_since, Gone gone) {
    std::unique_lock lock(m_);
    for (;;) {
      Entry& e = entries_[key];
      if (e.value && e.stamp == stamp && Clock::now() - e.counted <= MAX_AGE) {
        const Count kept = *e.value;
        lock.unlock();
        const Count added = count_since(kept.newest);
        if (added.newest >= kept.newest) {
          const Count now{kept.total + added.total, added.newest};
          lock.lock();
          Entry& again = entries_[key];
          if (again.value && again.stamp == stamp && again.value->newest < now.newest) again.value = now;
          return now.total;
        }
        lock.lock();  // the newest punches went: count afresh
        Entry& again = entries_[key];
        if (again.value && again.value->newest == kept.newest) again.value.reset();
        continue;
      }
      if (e.counting) {
        cv_.wait_for(lock, std::chrono::milliseconds(50));
        if (gone()) storage::throw_stopped();
        continue;
      }
      e.counting = true;
      lock.unlock();
      const auto counted = Clock::now();
      Count c;
      try {
        c = count_all();
      } catch (...) {
        lock.lock();
        entries_[key].counting = false;
        cv_.notify_all();
        throw;
      }
      lock.lock();
      trim(key);
      Entry& done = entries_[key];
      done.counting = false;
      done.value = c;
      done.stamp = stamp;
      done.counted = counted;
      done.used = Clock::now();
      cv_.notify_all();
      return c.total;
    }
  }

 private:
  static constexpr auto MAX_AGE = std::chrono::seconds(30);
  static constexpr std::size_t MAX_ENTRIES = 256;
  struct Entry {
    std::optional<Count> value;
    Stamp stamp;
    bool counting = false;
    Clock::time_point counted, used;
  };

  void trim(const std::string& keep);

  std::mutex m_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Entry> entries_;
};

// The server's one TotalCache.
TotalCache& total_cache();

// The distinct PINs of the stored punches, kept between requests as a JSON list: finding
// them in the index takes a step per PIN, each on a page of its own, which costs far more
// than the search itself once those pages have left the connection's cache. Punches added
// since bring their PINs in (by the key's range alone); anything else done to the punches,
// another file at the path, fewer punches than before, or MAX_AGE passed, and they are
// read again. None when a PIN is no valid text (the search then reads them itself).
class PunchPins {
 public:
  std::optional<std::string> json(storage::Connection& conn, const std::string& db_path);

 private:
  static constexpr auto MAX_AGE = std::chrono::seconds(30);
  static long long only_newest(storage::Connection& conn);
  void add(const storage::Value& v);

  std::mutex m_;
  bool read_ = false;
  bool valid_ = true;
  std::uint64_t rewrites_ = 0;
  std::optional<storage::FileIdentity> file_;
  std::chrono::steady_clock::time_point read_at_;
  long long newest_ = 0;
  std::set<std::string> pins_;
  std::optional<std::string> text_;
};

// The server's one PunchPins.
PunchPins& punch_pins();

}  // namespace talvo::app::service::attendance
