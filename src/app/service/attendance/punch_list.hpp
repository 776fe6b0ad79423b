// The punch list: a page of the stored punches, newest first, with its filters, its text
// search and its total.
#pragma once

#include "app/service/attendance/common.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::service::attendance {

// What a page of the punch list is asked for. Empty texts filter nothing.
struct PunchQuery {
  long long limit = 50;  // a negative limit lists every stored punch
  long long offset = 0;
  bool with_total = true;
  std::string q;  // text search over the PIN, the employee's name and the terminal's name
  std::string pin;  // ignored while `q` is given
  std::string from;  // first day, YYYY-MM-DD
  std::string to;    // last day
  std::string device_serial;
  std::string punch_type;
  std::optional<std::vector<std::string>> scope;  // the PINs the caller may see; none for all
};

// Receives the punches of a page one at a time, in their order, each as the text of its
// JSON object (compact, characters outside ASCII kept, bytes that are not UTF-8 replaced).
using PunchRowSink = std::function<void(std::string_view row_json)>;

// Hands each punch of the page to `row` (its columns, then its "tag") and returns the total
// of the filter, 0 when it was not asked for; nothing and 0 for an empty scope. Reads stop
// with the DbError of a stopped statement once `gone` answers true.
long long list_punches(const PunchQuery& query, const PunchRowSink& row, Gone gone);

}  // namespace talvo::app::service::attendance
