// The live feed /ws/live: admission of websocket clients to the broadcast of punches,
// terminal events and enrolment results.
#include "app/api/access.hpp"
#include "app/runtime/logs.hpp"
#include "app/api/live_feed.hpp"
#include "app/api/app_state.hpp"
#include "app/api/routers/attendance.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

namespace talvo::app::api::routers::attendance {

namespace {

std::atomic<std::chrono::milliseconds::rep> token_wait_ms{TOKEN_WAIT.count()};

// Sockets accepted without a query token that have neither sent their first message nor run
// out of time. Whoever takes a socket out of here (first message, time-out, end) owns what
// happens next, so the first message and the time-out never both act.
struct Waiting {
  std::mutex mutex;
  std::set<std::uint64_t> ids;
  bool take(std::uint64_t id) {
    std::lock_guard<std::mutex> lk(mutex);
    return ids.erase(id) > 0;
  }
  void put(std::uint64_t id) {
    std::lock_guard<std::mutex> lk(mutex);
    ids.insert(id);
  }
};

// How long a place taken for an upgrade waits for the handshake to complete.
constexpr std::chrono::seconds HANDSHAKE_HOLD{10};

// The place an upgrade took is known by the client's address and port.
std::string place_key(const web::Request& req) { return req.client_host + " " + std::to_string(req.client_port); }

void admit(const web::WsPtr& ws, const std::string& token, const std::string& secret) {
  const std::string key = place_key(ws->request());
  std::optional<Identity> who;
  try {
    who = resolve_scope(token, secret);
  } catch (const std::exception& e) {
    runtime::log("api")->warn("live feed: cannot check a client's token: {}", e.what());
    live_feed::feed_clients().release(key);
    ws->close(1011);
    return;
  }
  if (!who) {
    live_feed::feed_clients().release(key);
    ws->close(BAD_TOKEN_CLOSE);
    return;
  }
  live_feed::FeedMember member;
  member.scope = who->dept_ids;
  member.operator_name = who->operator_name;
  member.role = who->role;
  member.token = token;
  member.secret = secret;
  member.peer = ws->request().client_host;
  web::WsPtr evicted;
  const auto outcome = live_feed::feed_clients().admit(ws, std::move(member), MAX_FEED_CLIENTS,
                                                       MAX_FEED_CLIENTS_PER_OPERATOR, evicted, key);
  if (evicted) evicted->close(FEED_FULL_CLOSE);
  if (outcome != live_feed::Admission::admitted) ws->close(FEED_FULL_CLOSE);
}

}  // namespace

void set_token_wait(std::chrono::milliseconds wait) { token_wait_ms.store(wait.count()); }

web::WsHandler live_feed(std::function<std::string()> secret) {
  auto waiting = std::make_shared<Waiting>();
  web::WsHandler h;

  live_feed::watch_sessions(BAD_TOKEN_CLOSE);

  h.before_accept = [secret](const web::Request& req) -> std::optional<web::Response> {
    // The place is taken here, in one step with the count, so that a burst of upgrades
    // cannot all pass the count before any of them is added.
    auto& feed = live_feed::feed_clients();
    const std::string key = place_key(req);
    if (feed.reserve(key, MAX_FEED_CLIENTS, false, HANDSHAKE_HOLD)) return std::nullopt;
    // A full feed still lets an administrator in (someone else's place is given up then).
    if (auto token = req.query_param("token"); token && !token->empty()) {
      try {
        if (auto who = resolve_scope(*token, secret()); who && who->role == "admin") {
          feed.reserve(key, MAX_FEED_CLIENTS, true, HANDSHAKE_HOLD);
          return std::nullopt;
        }
      } catch (const std::exception&) {
      }
    }
    web::Response full;
    full.status = 403;
    return full;
  };

  h.on_open = [waiting, secret](const web::WsPtr& ws) {
    live_feed::feed_clients().hold(place_key(ws->request()));
    const std::string token = ws->request().query_param("token").value_or("");
    if (!token.empty()) {
      admit(ws, token, secret());
      return;
    }
    waiting->put(ws->id());
    ws->after(std::chrono::milliseconds(token_wait_ms.load()), [waiting, ws] {
      if (waiting->take(ws->id())) {  // no token in time: the connection ends unadmitted
        live_feed::feed_clients().release(place_key(ws->request()));
        ws->close(1000);
      }
    });
  };

  h.on_message = [waiting, secret](const web::WsPtr& ws, const std::string& text) {
    if (waiting->take(ws->id())) admit(ws, text, secret());
    // Anything else a client sends is read and discarded.
  };

  h.on_close = [waiting](const web::WsPtr& ws) {
    waiting->take(ws->id());
    live_feed::feed_clients().remove(ws);
    live_feed::feed_clients().release(place_key(ws->request()));
  };
  return h;
}

web::WsHandler live_feed() {
  return live_feed([] { return app_state().admin_token; });
}

}  // namespace talvo::app::api::routers::attendance
