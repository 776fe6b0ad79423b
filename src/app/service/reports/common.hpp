// Types shared by the report data functions.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvo::app::service::reports {

// A report row, a card, a rule: JSON objects whose member order is the
// order the documents show.
using Json = nlohmann::ordered_json;
using ReportRows = std::vector<Json>;
// An employee selection; empty means every employee.
using Pins = std::vector<std::string>;

// A value the report data cannot use (a setting or rule value that is no
// number, a count out of range). The message names the key.
class ReportDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the punch log can say about its punches' links in the punch chain:
// whether the stored chain verifies, and how many of the log's punches have
// no link at all (punches restored from a backup, for instance).
struct PunchLogCheck {
  bool chain_ok = true;
  std::int64_t unlinked = 0;
  PunchLogCheck() = default;
  PunchLogCheck(bool ok, std::int64_t unlinked_punches = 0)  // NOLINT: a bare chain check converts
      : chain_ok(ok), unlinked(unlinked_punches) {}
};

}  // namespace talvo::app::service::reports
