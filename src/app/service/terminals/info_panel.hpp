// A terminal's information panel (capacity, identity, firmware, clock) read in a session of
// its own, with the last panel kept on the terminal's row for when it is out of reach; and
// its status (a probe and what is kept for it).
#pragma once

#include "app/service/terminals/pull.hpp"
#include "app/service/terminals/registry.hpp"
#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace talvo::app::service::terminals {

// The panel of a connected terminal; a read the terminal does not support is null.
nlohmann::ordered_json pull_device_info(PullDriver& driver, const storage::Row& dev);

// What the info route serves when the terminal is out of reach: the stored snapshot, else one
// built from the row once the terminal has been seen, else none.
std::optional<nlohmann::ordered_json> _info_snapshot(const storage::Row& dev);

// Keeps the panel with the local time it was read at as "cached_at"; a failure is logged.
void _remember_info(const std::string& serial, const nlohmann::ordered_json& payload);

// The panel of the registered terminal `serial`, read under its lock with a session of
// `timeout` seconds and kept; when the session fails, the kept snapshot marked cached and
// unreachable with the failure as "error". Refuses "device not found", and the failure's
// text when there is no snapshot.
nlohmann::ordered_json info_panel(const std::string& serial, double timeout);

// {"ok": probe succeeded, "info": the masked probe result or null, "counts"}.
nlohmann::ordered_json terminal_status(const std::string& serial, const ProbeFn& probe);

}  // namespace talvo::app::service::terminals
