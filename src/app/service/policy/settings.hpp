// The settings as operators read and write them: the keys the server keeps to itself, the
// keys it never shows, and the text form in which a written value is stored.
#pragma once

#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::service::policy {

// Keys a settings write never writes: they belong to sign-in, the security PIN, the
// break-glass reset and the cloud connector, each of which writes its own.
inline constexpr std::array<std::string_view, 12> RESERVED_SETTINGS = {
    "admin_token",           "security_pin_hash",     "breakglass_nonce",       "breakglass_ts",
    "cloud_token",           "cloud_connector_state", "cloud_connector_error",  "cloud_backoff_s",
    "cloud_next_attempt_at", "cloud_last_snapshot_at", "cloud_last_push_at",    "cloud_replay_from"};
// Keys a settings read never shows (secrets).
inline constexpr std::array<std::string_view, 5> HIDDEN_SETTINGS = {"admin_token", "cloud_token", "security_pin_hash",
                                                                    "breakglass_nonce", "breakglass_ts"};
// Computed by the read: "1" when a non-empty cloud token is stored, else "0".
inline constexpr std::string_view CLOUD_TOKEN_SET = "cloud_token_set";

// The longest key and the longest stored value a write takes, in bytes.
inline constexpr std::size_t SETTING_KEY_LIMIT = 128;
inline constexpr std::size_t SETTING_VALUE_LIMIT = 64 * 1024;

bool is_reserved_setting(std::string_view key);
bool is_hidden_setting(std::string_view key);

// A write refused before anything was written; what() says which member and why.
class SettingRefused : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The stored text of a JSON value: a string as it is, an integer in digits, a real in its
// shortest round-trip form with at least one digit after the point ("2.0"), true and false as
// "True" and "False", null as "None", a list or an object as its compact JSON text.
std::string setting_text(const nlohmann::ordered_json& value);

// Every stored setting except the hidden ones, plus `cloud_token_set`; a gate setting that is
// not stored shows the value the gate applies without it.
nlohmann::ordered_json visible_settings(storage::Connection& conn);

// Writes each member of `body` that is not reserved, in the body's order, each committed at
// once; returns the keys written. A key or a stored value over its limit refuses the whole
// body (SettingRefused) before anything is written.
std::vector<std::string> write_settings(storage::Connection& conn, const nlohmann::ordered_json& body);

}  // namespace talvo::app::service::policy
