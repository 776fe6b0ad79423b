// Carrying employees and their fingerprint templates from the database to a terminal.
#pragma once

#include "app/service/terminals/driver.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo::app::service::terminals {

// PIN to its (finger index, template bytes) pairs: one pair per stored template row, from
// every terminal that delivered it, so a finger read from two terminals is listed twice.
// A PIN without templates has no key.
using TemplateMap = std::map<std::string, std::vector<std::pair<int, std::string>>>;

// The stored templates of every employee, or of the employee with `pin` alone (compared as
// text). Opens and closes its own connection; database errors reach the caller.
TemplateMap templates_for(const std::string& db_path, const std::optional<std::string>& pin = std::nullopt);

// Writes the chosen employees, with their stored templates, to the terminal `serial` in one
// locked session. `users` is a list of objects with "pin" (text or number) and optionally
// "name", "card_no", "privilege", "password" and "group", written as given: a disabled
// privilege stays disabled, a "password" present (even empty) replaces the terminal's, one
// missing keeps it, the group missing is written empty. The templates and the terminal's user
// mirror are read before the session; a PIN the mirror holds under another name (compared
// without surrounding blanks and letter case) is not written but listed in "conflicts".
// One employee's failure (refused write or upload, a privilege that is no whole number, a
// card that is no number) counts in "failed" and the next is still written. After the
// session the employees in "pushed_pins" get `synced_to_device` 1.
// Returns {"ok": true, "result": {"pushed", "failed", "conflicts", "pushed_pins"}} or
// {"ok": false, "error": text} (unknown or unreachable terminal, an employee without "pin").
// Database errors reach the caller.
DeviceOpResult push_selected(const std::string& db_path, const std::string& serial, const nlohmann::json& users);

}  // namespace talvo::app::service::terminals
