// Operations on registered terminals: the commands a terminal takes, a full pull, cloning
// one terminal's users onto others, and waking one over the network. Refusals are thrown as
// TerminalRefusal.
#pragma once

#include "app/service/terminals/driver.hpp"
#include "app/service/terminals/pull.hpp"
#include "app/service/terminals/registry.hpp"
#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvo::app::service::terminals {

// A command on a connected terminal, given the unlock time in seconds; returns the "result".
using TerminalCommand = std::function<nlohmann::ordered_json(PullDriver&, int seconds)>;
// "restart", "poweroff", "clear_attendance", "clear_data", "disable", "enable", "unlock";
// none for any other name.
std::optional<TerminalCommand> terminal_command(const std::string& name);

// A locked session with a registered terminal: {"ok", "result"} or {"ok": false, "error"}.
using RunOnDevice = std::function<DeviceOpResult(const std::string& serial, const DeviceOp& fn)>;

// Copies the source terminal's users and templates onto the connected target:
// {"pushed", "failed"}. The source is read in a session of `timeout` seconds.
nlohmann::ordered_json copy_users(PullDriver& target, const storage::Row& source, double timeout);

// Copies the users of the registered terminal `source` onto each of `targets` (the source
// itself skipped): each target's session result by serial. Refuses an unknown source or
// target before any session.
nlohmann::ordered_json clone_users(const std::string& source, const std::vector<std::string>& targets,
                                   const RunOnDevice& run, double timeout);

// A full pull of the registered terminal `serial` under its lock: {"ok": true} and the
// counts read. Refuses "unknown device", and a failed pull with its text.
nlohmann::ordered_json full_sync(const std::string& serial,
                                 const std::function<nlohmann::ordered_json(const storage::Row&)>& full_pull);

// Sends the wake-on-LAN datagram for the registered terminal's recorded MAC address, through
// `sender` when one is given: {"ok": true, "mac"}.
nlohmann::ordered_json wake_terminal(const std::string& serial, const DatagramSender& sender);

}  // namespace talvo::app::service::terminals
