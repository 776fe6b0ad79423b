/*
 * Runs a fingerprint capture on a terminal in a background thread, so the request that asks for it
 * can answer while the capture is still going on. enroll_finger checks the first target, pushes a
 * never-synced employee to every target and hands over to start_enrolment, whose thread tries the
 * capture, stores the outcome as an event row and then calls on_outcome. Two process-wide objects,
 * the settings and the list of running threads, are each guarded by their own mutex. At shutdown,
 * join_enrolments waits for that list to empty.
 */
#include "app/service/employees/enrolment.hpp"

#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/employees/refusals.hpp"
#include "app/service/employees/rows.hpp"
#include "app/service/terminals/discovery.hpp"
#include "app/service/terminals/pull.hpp"
#include "app/storage/users.hpp"
#include "app/storage/server_db.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace talvo::app::service::employees {

namespace st = talvo::app::storage;
namespace term = talvo::app::service::terminals;
using nlohmann::ordered_json;

namespace {

// Tells a connection failure from other errors by its text, ignoring ASCII case: "Device
// Unreachable" matches, "user busy" does not. Both the retry and the wording of the reported error
// depend on it, so rewording the terminal errors can change either.
bool contains_reach(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s.find("reach") != std::string::npos;
}

// ---- settings of the background enrolment ------------------------------------------------

struct EnrollSettings {
  std::mutex mu;
  EnrollWaits waits;
  EnrollAttempt attempt;
};
EnrollSettings& settings() {
  static auto& s = *new EnrollSettings();  // never destroyed: enrolment threads may outlive statics
  return s;
}
EnrollWaits current_waits() {
  std::lock_guard<std::mutex> lk(settings().mu);
  return settings().waits;
}

ordered_json default_attempt(const std::string& serial, const std::string& pin) {
  // The lambda holds references to the parameters, which is sound because device_op has run it by
  // the time it returns the reply.
  return term::device_op(serial, runtime::DB.string(), [&](term::PullDriver& d) {
    runtime::log("api.users")->info("finger enroll started on {} for PIN {}", serial, pin);
    return ordered_json(d.enroll_user(pin));
  });
}

// ---- owned enrolment threads -------------------------------------------------------------

struct Enrolment {
  std::thread thread;
  // Shared by the thread, which sets it as its last step, and the list entry, which reads it to
  // learn that a join will not wait long.
  std::shared_ptr<std::atomic<bool>> done;
};
struct Enrolments {
  std::mutex mu;
  std::vector<Enrolment> running;
};
Enrolments& enrolments() {
  // Left undestroyed like the settings: destroying a std::thread that is still joinable would
  // terminate the process.
  static auto& e = *new Enrolments();
  return e;
}

// The attempts in turn: a second one only after a terminal that could not be reached.
ordered_json attempt_enrolment(const std::string& serial, const std::string& pin) {
  // Copied under the lock and called after its release, so a long capture does not block the
  // setters. The block must also close before current_waits, which locks the same non-recursive
  // mutex.
  EnrollAttempt attempt;
  {
    std::lock_guard<std::mutex> lk(settings().mu);
    attempt = settings().attempt;
  }
  if (!attempt) attempt = default_attempt;
  const auto retry_wait = current_waits().retry_wait;

  ordered_json result;
  for (int n = 0; n < 2; ++n) {
    try {
      result = attempt(serial, pin);
    } catch (const std::exception& e) {
      result = ordered_json{{"ok", false}, {"error", e.what()}};
      // An exception ends the attempts even when its text speaks of reaching the terminal; only a
      // returned error can lead to a second one.
      break;
    }
    if (result.value("ok", false)) break;
    const auto& err = result["error"];
    if (!contains_reach(err.is_string() ? err.get<std::string>() : std::string())) break;
    std::this_thread::sleep_for(retry_wait);
  }
  return result;
}

}  // namespace

void _enroll_finger_bg(const std::string& serial, const std::string& pin, const OnEvents& on_outcome) {
  auto log = runtime::log("api.users");
  ordered_json result = attempt_enrolment(serial, pin);

  const bool ok = result.value("ok", false);
  ordered_json error = nullptr;
  if (!ok) {
    const auto& e = result["error"];
    std::string text = e.is_string() ? e.get<std::string>() : std::string();
    // An empty text and any connection failure are reported with one fixed wording; other errors
    // pass through unchanged. On success the error stays null.
    if (text.empty() || contains_reach(text)) text = "device not responding";
    error = text;
  }
  log->info("finger enroll result {}: ok={} err={}", pin, ok ? "True" : "False",
            error.is_null() ? std::string("None") : "'" + error.get<std::string>() + "'");

  const ordered_json event{{"pin", pin}, {"ok", ok}, {"error", error}};
  {
    // The row is written before the callback runs, so a listener is told only of outcomes already
    // stored.
    auto conn = storage::connect_server_db();
    st::add_enroll_event(conn, serial, event.dump());
  }
  if (on_outcome) on_outcome(ordered_json::array({event}), "enroll");
}

void start_enrolment(const std::string& serial, const std::string& pin, OnEvents on_outcome) {
  auto& reg = enrolments();
  std::vector<std::thread> ended;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lk(reg.mu);
    for (auto it = reg.running.begin(); it != reg.running.end();) {
      if (it->done->load()) {
        // The thread is moved out before its entry is erased, since erasing a joinable thread
        // would terminate the process.
        ended.push_back(std::move(it->thread));
        it = reg.running.erase(it);
      } else {
        ++it;
      }
    }
    std::thread t([serial, pin, done, on_outcome = std::move(on_outcome)] {
      // An exception leaving a thread function would terminate the process, so everything is
      // caught here and the flag below is still set.
      try {
        _enroll_finger_bg(serial, pin, on_outcome);
      } catch (const std::exception& e) {
        runtime::log("api.users")->error("finger enroll for PIN {} on {} ended without a record: {}", pin, serial,
                                         e.what());
      } catch (...) {
        runtime::log("api.users")->error("finger enroll for PIN {} on {} ended without a record", pin, serial);
      }
      done->store(true);
    });
    reg.running.push_back({std::move(t), done});
  }
  // Joined after the lock is released, so other starts do not wait for these threads to finish
  // exiting.
  for (auto& t : ended) t.join();
}

void join_enrolments() {
  auto& reg = enrolments();
  // Repeats until the list is found empty, which picks up enrolments started while earlier ones
  // were being joined. The lock is held only for the swap.
  for (;;) {
    std::vector<Enrolment> all;
    {
      std::lock_guard<std::mutex> lk(reg.mu);
      all.swap(reg.running);
    }
    if (all.empty()) return;
    for (auto& e : all) e.thread.join();
  }
}

void set_enroll_waits(const EnrollWaits& waits) {
  std::lock_guard<std::mutex> lk(settings().mu);
  settings().waits = waits;
}

void set_enroll_attempt(EnrollAttempt attempt) {
  std::lock_guard<std::mutex> lk(settings().mu);
  settings().attempt = std::move(attempt);
}

TerminalIdentity identity_of(const st::Row& user) {
  TerminalIdentity who;
  who.pin = text_or(user, "pin");
  who.name = text_or(user, "name", who.pin);
  who.card = text_or(user, "card_no");
  who.privilege = user["privilege"].is_null() ? 0 : static_cast<int>(user["privilege"].as_int());
  return who;
}

term::DeviceOp write_terminal_user(const TerminalIdentity& who, const std::string& card,
                                   const std::optional<std::string>& password) {
  // Captures copies, because the operation runs after this function has returned and may be run
  // once for each of several targets.
  return [who, card, password](term::PullDriver& d) {
    d.set_user(who.pin, who.name, card, who.privilege, password);
    return ordered_json();
  };
}

ordered_json enroll_finger(std::int64_t user_id, const st::Row& user, const TerminalIdentity& who,
                           const std::vector<std::string>& targets, OnEvents on_outcome) {
  const std::string serial = targets.front();
  std::optional<st::Row> dev;
  {
    auto conn = storage::connect_server_db();
    dev = st::get_device_address(conn, serial);
  }
  if (!dev) throw Refusal("device not registered");
  if (text_or(*dev, "status") == "offline") throw Refusal("device is offline " + EM_DASH + " cannot enroll now");
  const int port = (*dev)["port"].is_null() ? term::PullDriver::DEFAULT_PORT : static_cast<int>((*dev)["port"].as_int());
  if (!term::discovery::_port_open(text_or(*dev, "ip"), port, current_waits().port_timeout))
    throw Refusal("device unreachable " + EM_DASH + " check network connection");

  const bool synced = !user["synced_to_device"].is_null() && user["synced_to_device"].as_int() != 0;
  if (!synced) {
    // Never pushed: the employee goes onto every target first, the stored terminal password
    // with it (none keeps what a terminal has).
    const std::string stored = text_or(user, "password");
    // An empty stored password becomes none rather than an empty string, which is what the
    // clear_password request sends to blank it.
    const auto op =
        write_terminal_user(who, who.card, stored.empty() ? std::nullopt : std::optional<std::string>(stored));
    for (const auto& target : targets) {
      auto res = term::device_op(target, runtime::DB.string(), op);
      // The first failure stops the push and leaves the employee unmarked, so the next request
      // writes to all targets again, including those that had succeeded.
      if (!res.value("ok", false)) return res;
    }
    auto conn = storage::connect_server_db();
    st::mark_user_synced(conn, user_id);
  }
  start_enrolment(serial, who.pin, std::move(on_outcome));
  return ordered_json{{"ok", true}, {"waiting", true}};
}

}  // namespace talvo::app::service::employees
