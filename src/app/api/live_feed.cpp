#include "app/api/live_feed.hpp"

#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/storage/db.hpp"

#include "app/api/access.hpp"
#include "app/service/policy/network.hpp"
#include "app/storage/credentials.hpp"
#include "app/storage/kept.hpp"
#include "app/storage/settings.hpp"
#include "app/storage/server_db.hpp"
#include "base/crypto.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>

namespace talvo::app::api::live_feed {

FeedClients& feed_clients() {
  static FeedClients* f = new FeedClients();
  return *f;
}

void reset() {
  {
    auto& f = feed_clients();
    std::lock_guard<std::mutex> lk(f.mutex);
    f.clients.clear();
    f.reserved.clear();
  }
  main_loop.store(nullptr, std::memory_order_release);
}

void FeedClients::add(const web::WsPtr& ws, FeedScope scope) {
  std::lock_guard<std::mutex> lk(mutex);
  FeedMember m;
  m.scope = std::move(scope);
  m.order = next_order++;
  clients.insert_or_assign(ws, std::move(m));
}

namespace {

// Drops the places of upgrades that never opened in time.
void drop_lapsed(std::map<std::string, std::chrono::steady_clock::time_point>& reserved) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(reserved, [now](const auto& r) { return r.second <= now; });
}

}  // namespace

bool FeedClients::reserve(const std::string& key, std::size_t total, bool over_limit,
                          std::chrono::steady_clock::duration hold) {
  std::lock_guard<std::mutex> lk(mutex);
  drop_lapsed(reserved);
  reserved.erase(key);
  if (!over_limit && clients.size() + reserved.size() >= total) return false;
  reserved[key] = std::chrono::steady_clock::now() + hold;
  return true;
}

void FeedClients::hold(const std::string& key) {
  std::lock_guard<std::mutex> lk(mutex);
  if (auto it = reserved.find(key); it != reserved.end()) it->second = std::chrono::steady_clock::time_point::max();
}

void FeedClients::release(const std::string& key) {
  std::lock_guard<std::mutex> lk(mutex);
  reserved.erase(key);
}

Admission FeedClients::admit(const web::WsPtr& ws, FeedMember member, std::size_t total, std::size_t per_operator,
                             web::WsPtr& evicted, const std::string& key) {
  std::lock_guard<std::mutex> lk(mutex);
  if (!key.empty()) reserved.erase(key);
  drop_lapsed(reserved);
  std::map<std::string, std::size_t> held;
  for (const auto& [other, m] : clients) ++held[m.operator_name];
  if (held[member.operator_name] >= per_operator) return Admission::operator_full;
  if (clients.size() + reserved.size() >= total) {
    if (member.role != "admin") return Admission::feed_full;
    // The operator holding the most places (not an administrator) gives up its oldest one.
    std::string most;
    std::size_t most_n = 0;
    for (const auto& [other, m] : clients) {
      if (m.role == "admin") continue;
      const std::size_t n = held[m.operator_name];
      if (n > most_n) {
        most_n = n;
        most = m.operator_name;
      }
    }
    if (most_n == 0) return Admission::feed_full;
    auto oldest = clients.end();
    for (auto it = clients.begin(); it != clients.end(); ++it) {
      if (it->second.role == "admin" || it->second.operator_name != most) continue;
      if (oldest == clients.end() || it->second.order < oldest->second.order) oldest = it;
    }
    evicted = oldest->first;
    clients.erase(oldest);
  }
  member.order = next_order++;
  clients.insert_or_assign(ws, std::move(member));
  return Admission::admitted;
}

void FeedClients::remove(const web::WsPtr& ws) {
  std::lock_guard<std::mutex> lk(mutex);
  clients.erase(ws);
}

std::size_t FeedClients::size() {
  std::lock_guard<std::mutex> lk(mutex);
  return clients.size();
}

std::string live_message(const nlohmann::ordered_json& events, const std::string& type) {
  nlohmann::ordered_json msg;
  msg["type"] = type;
  msg["events"] = events;
  return msg.dump();  // compact; UTF-8 stays as it is
}

namespace {

// The PIN an event names, as text; none when it names none (a terminal's own events carry an
// empty one).
std::optional<std::string> event_pin(const nlohmann::ordered_json& event) {
  if (!event.is_object()) return std::nullopt;
  auto it = event.find("pin");
  if (it == event.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    if (it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  }
  return it->dump();  // a number (or anything else) compared by its text form
}

// The department of each of these PINs' employees (none for an employee without one);
// a PIN that no employee has is absent.
std::map<std::string, std::optional<std::int64_t>> departments_of(const std::vector<std::string>& pins) {
  nlohmann::json list = pins;
  auto conn = storage::connect_server_db();
  std::map<std::string, std::optional<std::int64_t>> out;
  for (const auto& row : conn.query("SELECT pin, dept_id FROM user WHERE pin IN (SELECT value FROM json_each(?))",
                                    {storage::Value(list.dump())})) {
    std::optional<std::int64_t> dept;
    if (!row[1].is_null()) dept = row[1].get<long long>();
    out.emplace(row[0].as_text(), dept);
  }
  return out;
}

// Which events a client of `scope` may see, given each event's PIN and the departments of
// the PINs' employees (none: they could not be read, so only events without a PIN pass).
std::vector<bool> visible_events(const std::vector<std::optional<std::string>>& pins,
                                 const std::optional<std::map<std::string, std::optional<std::int64_t>>>& depts,
                                 const std::vector<std::int64_t>& scope) {
  std::vector<bool> keep(pins.size(), false);
  for (std::size_t i = 0; i < pins.size(); ++i) {
    if (!pins[i]) {
      keep[i] = true;
      continue;
    }
    if (!depts) continue;
    auto it = depts->find(*pins[i]);
    if (it == depts->end() || !it->second) continue;
    keep[i] = std::find(scope.begin(), scope.end(), *it->second) != scope.end();
  }
  return keep;
}

}  // namespace

void broadcast(const nlohmann::ordered_json& events, const std::string& type) {
  web::EventLoop* loop = main_loop.load(std::memory_order_acquire);
  if (loop == nullptr) return;

  std::vector<std::pair<web::WsPtr, FeedScope>> snapshot;
  auto& feed = feed_clients();
  {
    std::lock_guard<std::mutex> lk(feed.mutex);
    snapshot.reserve(feed.clients.size());
    for (const auto& [ws, m] : feed.clients) snapshot.emplace_back(ws, m.scope);
  }
  if (snapshot.empty()) return;

  // For clients limited to departments: each event's PIN and, in one read, the departments
  // of those PINs' employees.
  const bool any_scoped =
      std::any_of(snapshot.begin(), snapshot.end(), [](const auto& member) { return member.second.has_value(); });
  std::vector<std::optional<std::string>> pins;
  std::optional<std::map<std::string, std::optional<std::int64_t>>> depts;
  if (any_scoped && events.is_array()) {
    std::vector<std::string> distinct;
    for (const auto& ev : events) {
      pins.push_back(event_pin(ev));
      if (pins.back()) distinct.push_back(*pins.back());
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.empty()) {
      depts.emplace();
    } else {
      try {
        depts = departments_of(distinct);
      } catch (const std::exception& e) {
        runtime::log("api")->warn("ws broadcast: cannot read the departments of the events' employees: {}", e.what());
      }
    }
  }

  // One message text per distinct set of visible events.
  std::map<std::vector<bool>, std::shared_ptr<const std::string>> texts;
  auto text_for = [&](const std::vector<bool>& keep) -> std::shared_ptr<const std::string> {
    auto it = texts.find(keep);
    if (it != texts.end()) return it->second;
    std::shared_ptr<const std::string> text;
    try {
      if (keep.empty()) {
        text = std::make_shared<const std::string>(live_message(events, type));
      } else {
        nlohmann::ordered_json part = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < keep.size(); ++i)
          if (keep[i]) part.push_back(events[i]);
        text = std::make_shared<const std::string>(live_message(part, type));
      }
    } catch (const std::exception&) {
      // not encodable (e.g. invalid UTF-8): nothing can be sent
    }
    texts.emplace(keep, text);
    return text;
  };

  for (const auto& [ws, scope] : snapshot) {
    std::shared_ptr<const std::string> message;
    if (!scope) {
      message = text_for({});
    } else {
      if (!events.is_array()) continue;  // nothing in it can be told apart by department
      auto keep = visible_events(pins, depts, *scope);
      if (std::find(keep.begin(), keep.end(), true) == keep.end()) continue;  // nothing for this client
      if (std::find(keep.begin(), keep.end(), false) == keep.end()) keep.clear();  // all of it
      message = text_for(keep);
    }
    if (!message) continue;

    std::string error;
    try {
      if (!loop->post([ws = ws, message] {
            if (!ws->send_text(*message)) feed_clients().remove(ws);  // the client has gone
          })) {
        error = "event loop refused the send";
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      runtime::log("api")->warn("ws broadcast error: {}", error);
      feed.remove(ws);
    }
  }
}

// ---- sessions of admitted clients ---------------------------------------------------------

std::size_t check_sessions(std::uint16_t close_code) {
  std::vector<std::pair<web::WsPtr, FeedMember>> members;
  auto& feed = feed_clients();
  {
    std::lock_guard<std::mutex> lk(feed.mutex);
    for (const auto& [ws, m] : feed.clients) {
      if (!m.token.empty()) members.emplace_back(ws, m);
    }
  }
  // One look-up per session token (and secret).
  std::map<std::pair<std::string, std::string>, bool> still_valid;
  std::vector<web::WsPtr> gone;
  for (const auto& [ws, m] : members) {
    const auto key = std::make_pair(m.token, m.secret);
    auto it = still_valid.find(key);
    if (it == still_valid.end()) {
      bool ok = false;
      try {
        auto now = resolve_scope(m.token, m.secret);
        ok = now && now->operator_name == m.operator_name && now->role == m.role && now->dept_ids == m.scope;
      } catch (const std::exception& e) {
        // The database could not be read: look again next time rather than drop everyone.
        runtime::log("api")->warn("live feed: cannot check the sessions of clients: {}", e.what());
        return 0;
      }
      it = still_valid.emplace(key, ok).first;
    }
    if (!it->second) gone.push_back(ws);
  }
  for (const auto& ws : gone) {
    feed.remove(ws);
    ws->close(close_code);
  }
  return gone.size();
}

std::size_t check_peers() {
  std::vector<std::pair<web::WsPtr, std::string>> members;
  auto& feed = feed_clients();
  {
    std::lock_guard<std::mutex> lk(feed.mutex);
    for (const auto& [ws, m] : feed.clients) {
      if (!m.peer.empty()) members.emplace_back(ws, m.peer);
    }
  }
  if (members.empty()) return 0;
  std::vector<web::WsPtr> refused;
  try {
    auto conn = storage::connect_server_db();
    const storage::Settings settings = storage::get_settings(conn);
    for (const auto& [ws, peer] : members) {
      if (!service::policy::net_allowed(peer, settings)) refused.push_back(ws);
    }
  } catch (const std::exception& e) {
    runtime::log("api")->warn("live feed: cannot read the network settings: {}", e.what());
    return 0;
  }
  for (const auto& ws : refused) {
    feed.remove(ws);
    ws->close(NETWORK_CLOSE);
  }
  return refused.size();
}

namespace {

// The thread that closes sockets whose operator changed, or whose address the network gate
// no longer lets in. It is stopped and joined when the
// process ends, before the crypto library it checks sessions with is torn down: a detached
// thread could be in the middle of a check while exit handlers run.
struct SessionWatcher {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;

  ~SessionWatcher() {
    {
      std::lock_guard<std::mutex> lk(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }

  // Waits one poll; false once the process is ending.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mutex);
    return !wake.wait_for(lk, d, [this] { return stopping; });
  }
};

}  // namespace

void watch_sessions(std::uint16_t close_code) {
  // Initialise the crypto library before the watcher exists, so that its clean-up at exit is
  // registered first and runs after the watcher has been joined.
  (void)base::hmac_sha256_hex("", "");
  static SessionWatcher watcher;
  static std::once_flag started;
  std::call_once(started, [&] {
    watcher.thread = std::thread([close_code] {
      using clock = std::chrono::steady_clock;
      constexpr auto kPoll = std::chrono::milliseconds(200);
      constexpr auto kFullCheck = std::chrono::seconds(30);
      std::uint64_t seen = storage::operator_generation();
      std::uint64_t settings_seen = storage::settings_generation();
      auto last_full = clock::now();
      while (watcher.pause(kPoll)) {
        const std::uint64_t settings_now = storage::settings_generation();
        if (settings_now != settings_seen) {
          settings_seen = settings_now;
          if (feed_clients().size() != 0) check_peers();
        }
        const std::uint64_t now_gen = storage::operator_generation();
        const bool changed = now_gen != seen;
        if (!changed && clock::now() - last_full < kFullCheck) continue;
        if (feed_clients().size() != 0) check_sessions(close_code);
        seen = now_gen;
        last_full = clock::now();
      }
    });
    pthread_setname_np(watcher.thread.native_handle(), "feed-sessions");
  });
}

}  // namespace talvo::app::api::live_feed
