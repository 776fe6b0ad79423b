// The wipe of every stored punch, on the terminals and in the database.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace talvo::app::service::attendance {

// What a wipe request came to: the reason it was turned down, or each terminal's serial
// with whether its punch log was cleared.
struct WipeOutcome {
  std::optional<std::string> refusal;
  nlohmann::ordered_json device_results = nlohmann::ordered_json::object();
};

// Wipes all attendance once `confirm` is the wipe phrase and `username` and `password` are
// an operator's: each terminal's punches are stored and archived before its log is
// cleared, then every punch in the database is deleted and the wipe is journalled.
// Archive and database errors reach the caller.
WipeOutcome wipe_all_attendance(const std::string& confirm, const std::string& username, const std::string& password);

}  // namespace talvo::app::service::attendance
