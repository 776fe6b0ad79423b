// The live-feed clients and the broadcast that sends them the server's events.
#pragma once

#include "web/http.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace talvo::app::api::live_feed {

// The departments a live-feed client may see: none for no limit, else the department ids
// (possibly none at all).
using FeedScope = std::optional<std::vector<std::int64_t>>;

// The live-feed websocket clients, each with its operator's department scope. The live feed
// adds a connection once it is authorised and removes it when it ends, under `mutex`.
struct FeedClients {
  std::mutex mutex;
  std::map<web::WsPtr, FeedScope> clients;
  void add(const web::WsPtr& ws, FeedScope scope = std::nullopt);
  void remove(const web::WsPtr& ws);
  std::size_t size();
};
FeedClients& feed_clients();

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
