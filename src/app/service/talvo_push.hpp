// Carrying employees and their fingerprint templates from the database to a terminal.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo::app::service::talvo {

// PIN to its (finger index, template bytes) pairs: one pair per stored template row, from
// every terminal that delivered it, so a finger read from two terminals is listed twice.
// A PIN without templates has no key.
using TemplateMap = std::map<std::string, std::vector<std::pair<int, std::string>>>;

// The stored templates of every employee, or of the employee with `pin` alone (compared as
// text). Opens and closes its own connection; database errors reach the caller.
TemplateMap templates_for(const std::string& db_path, const std::optional<std::string>& pin = std::nullopt);

}  // namespace talvo::app::service::talvo
