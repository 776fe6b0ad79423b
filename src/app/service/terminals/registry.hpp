// The terminal registry's changes: adding terminals (one or a list), moving, renaming,
// re-keying and removing one, and the discovery scan that shows which are registered.
// Each opens its own database connection and refuses by throwing TerminalRefusal (or
// KeyedMoveRefusal), whose text is the answer the caller gives.
#pragma once

#include "app/service/terminals/pull.hpp"
#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvo::app::service::terminals {

// The comm key a masked terminal row or discovery hit shows; in an add it means "the stored
// key that opens this terminal".
inline constexpr const char* STORED_KEY = "<set>";
inline constexpr const char* UNREACHABLE = "device unreachable or comm key incorrect";
inline constexpr const char* BATCH_UNREACHABLE = "unreachable or comm key incorrect";
// A terminal's sync thread opens its sessions with the stored comm key at the stored address,
// so only an administrator may move a terminal that has a key to an address of their choice
// without giving a new key.
inline constexpr const char* KEYED_MOVE = "only an administrator can move a terminal that has a comm key";

// The comm key of a stored key text: key 0 when none is stored.
CommKey stored_comm_key(const std::string& text);

// A terminal request turned down; what() is the answer's error text.
class TerminalRefusal : public std::runtime_error {
 public:
  explicit TerminalRefusal(const std::string& error) : std::runtime_error(error) {}
};

// A non-administrator moving a terminal that has a comm key (KEYED_MOVE).
class KeyedMoveRefusal : public std::runtime_error {
 public:
  KeyedMoveRefusal() : std::runtime_error(KEYED_MOVE) {}
};

// Probe of one address: `key` first ("" stands for key 0), then each candidate key text.
using ProbeFn = std::function<std::optional<nlohmann::ordered_json>(
    const std::string& ip, int port, const std::string& key, const std::vector<std::string>& candidates)>;
// Scan of a network text, every host tried with key 0 and then the candidates.
using ScanFn = std::function<std::vector<nlohmann::ordered_json>(const std::string& subnet,
                                                                 const std::vector<std::string>& candidates)>;
// The other instance that manages the terminal at this address, or none.
using ClaimFn = std::function<std::optional<std::string>(const std::string& ip)>;

// What the other instances are asked before a terminal is added, and told after.
struct PeerAccess {
  ClaimFn claimed_by;
  std::function<void()> kick;
};

// One terminal to add, as the request gave it.
struct NewTerminal {
  std::string ip;
  std::string key;       // the key to probe with ("<set>": the stored one)
  std::string serial;    // given: stored as described, without a probe
  std::string password;  // the key stored with a described terminal
  std::optional<int> port;  // none: no valid port was given
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();  // name, model, ... as sent
  std::int64_t site_id = 1;
  bool admin = false;
};

// Adds a terminal (probed, or described when it has a serial), starts its sync thread and
// wakes the claim announcer. Returns the serial stored.
std::string add_terminal(const NewTerminal& add, const ProbeFn& probe, const PeerAccess& peers);

// One address of a list to add; `sent_ip` is the address as it was sent.
struct ListedTerminal {
  std::string ip;
  nlohmann::ordered_json sent_ip;
  std::string key;
  std::optional<int> port;
};
// {"added": serials, "failed": [{"ip", "error"}]}: each address probed and added in turn.
struct AddedTerminals {
  nlohmann::ordered_json added = nlohmann::ordered_json::array();
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
};
AddedTerminals add_terminals(const std::vector<ListedTerminal>& list, std::int64_t site_id, bool admin,
                             const ProbeFn& probe, const PeerAccess& peers);

// Moves a registered terminal to another address ("device not found"; KeyedMoveRefusal).
// An address another registered terminal holds is refused, naming that terminal. The new
// address is probed with the terminal's port and stored comm key: a terminal there must
// report this serial (refused otherwise, naming the serial it reported; refused too when it
// turns the key down, as its serial cannot be read), and the terminal is then "online";
// when nothing answers the address is stored all the same and the terminal is "offline".
void change_address(const std::string& serial, const std::string& ip, bool admin, const ProbeFn& probe);
// "device not found" when unknown.
void rename_terminal(const std::string& serial, const std::string& name);
// Stores a new comm key ("" for none); false when the masked key came back and the stored
// key stays as it is. "device not found" when unknown.
bool change_key(const std::string& serial, const std::string& password);
// Removes a terminal with its records, stops its sync thread and deletes its backup
// archives. "device not found" when unknown; a database failure is refused with its own text.
void remove_terminal(const std::string& serial);

// Scans a private network of at most 256 addresses (the setting `scan_subnet` when `subnet`
// is empty) and marks each hit registered or not: {"ok", "scanned", "devices"}. The stored
// keys are tried only for an administrator, who alone sees them.
nlohmann::ordered_json discover_terminals(const std::string& subnet, const std::string& key, bool admin,
                                          const ScanFn& scan);

}  // namespace talvo::app::service::terminals
