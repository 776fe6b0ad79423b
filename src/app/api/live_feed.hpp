// The live-feed clients and the broadcast that sends them the server's events.
#pragma once

#include "web/http.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace talvo::app::api::live_feed {

// The departments a live-feed client may see: none for no limit, else the department ids
// (possibly none at all).
using FeedScope = std::optional<std::vector<std::int64_t>>;

// One admitted client: who it is and the session it was admitted with.
struct FeedMember {
  FeedScope scope;             // its operator's department scope
  std::string operator_name;   // empty for a client added without a session
  std::string role;
  std::string token;           // the session token it presented
  std::string secret;          // the server secret that token was checked against
  std::uint64_t order = 0;     // admission order, oldest first
  std::string peer;            // the client's address; empty when the server knows none
};

// What became of an admission.
enum class Admission { admitted, operator_full, feed_full };

// The live-feed websocket clients, each with its operator and department scope. The live feed
// adds a connection once it is authorised and removes it when it ends, under `mutex`.
struct FeedClients {
  std::mutex mutex;
  std::map<web::WsPtr, FeedMember> clients;
  // Places taken by upgrades that are not admitted yet, by the client's address and port,
  // each with the moment it lapses: an upgrade that never opens gives its place back then,
  // an opened one holds it until it is admitted or ends. They count towards the limit.
  std::map<std::string, std::chrono::steady_clock::time_point> reserved;
  std::uint64_t next_order = 1;
  void add(const web::WsPtr& ws, FeedScope scope = std::nullopt);
  // Takes a place for an upgrade when admitted clients and places taken stay below `total`
  // (or in any case with `over_limit`, for an administrator who will take someone's place);
  // count and take are one step. False when the feed is full.
  bool reserve(const std::string& key, std::size_t total, bool over_limit, std::chrono::steady_clock::duration hold);
  // The upgrade has opened: its place no longer lapses by time.
  void hold(const std::string& key);
  void release(const std::string& key);
  // Adds a client of a signed-in operator within the limits: at most `per_operator` clients of
  // one operator and `total` in all. When the feed is full an administrator still gets in: the
  // oldest client of the operator (other than an administrator) holding the most places gives
  // up its place, and is returned in `evicted` for the caller to close.
  // The place taken under `key` (if any) becomes the client's.
  Admission admit(const web::WsPtr& ws, FeedMember member, std::size_t total, std::size_t per_operator,
                  web::WsPtr& evicted, const std::string& key = {});
  void remove(const web::WsPtr& ws);
  std::size_t size();
};
FeedClients& feed_clients();

// Watches the operators of admitted clients: when an operator's session no longer resolves
// as it did at admission (the operator deleted, its password, role or department scope
// changed, the session expired), its clients are closed with `close_code`. Started once;
// later calls change nothing. The check runs within a fraction of a second of a change of
// operator rows, and every 30 s in any case.
void watch_sessions(std::uint16_t close_code);
// One pass of that check, now: the number of clients closed.
std::size_t check_sessions(std::uint16_t close_code);

// The close code of a client the network gate no longer lets in.
inline constexpr std::uint16_t NETWORK_CLOSE = 1008;
// Closes, with NETWORK_CLOSE, every client whose address the network gate now refuses (asked
// with the settings as they stand). The same watcher runs it within a fraction of a second of
// every settings write. Returns the number of clients closed.
std::size_t check_peers();

// The server's event loop; null until the start-up sequence stores it.
inline std::atomic<web::EventLoop*> main_loop{nullptr};

// Sends {"type": type, "events": events} to every live-feed client via main_loop,
// without waiting. Does nothing before main_loop is known. Never throws.
// A client limited to departments gets only the events without a `pin` and those whose
// `pin` belongs to an employee of its departments, looked up now in one read in the calling
// thread (only while such a client is connected); a client left with no event gets nothing.
// A client whose send finds it closed leaves the set.
void broadcast(const nlohmann::ordered_json& events, const std::string& type = "punch");
// The compact text of one live-feed message (non-ASCII kept as UTF-8).
std::string live_message(const nlohmann::ordered_json& events, const std::string& type);

// Forgets every client and the event loop (a fresh start, and tests).
void reset();

}  // namespace talvo::app::api::live_feed
