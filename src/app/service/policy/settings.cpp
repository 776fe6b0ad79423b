/*
 * Shows the stored settings as JSON and writes JSON members back as text. A read fills in gate
 * defaults, drops secrets and adds a computed token flag; a write converts and checks the whole
 * body before it stores the first member. The reserved and hidden lists are separate:
 * cloud_connector_state can be read but not written here.
 */
#include "app/service/policy/settings.hpp"

#include "app/service/policy/network.hpp"
#include "app/service/reports/numbers.hpp"
#include "app/storage/settings.hpp"

#include <algorithm>
#include <utility>

namespace talvo::app::service::policy {

namespace {

bool listed(const auto& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

bool is_reserved_setting(std::string_view key) { return listed(RESERVED_SETTINGS, key); }
bool is_hidden_setting(std::string_view key) { return listed(HIDDEN_SETTINGS, key); }

std::string setting_text(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::string:
      return value.get<std::string>();
    case nlohmann::ordered_json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case nlohmann::ordered_json::value_t::null:
      return "None";
    case nlohmann::ordered_json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::ordered_json::value_t::number_float:
      return reports::repr_double(value.get<double>());
    default:
      // The replace handler puts a substitute character where a text holds invalid UTF-8; the
      // default handler would throw.
      return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
}

nlohmann::ordered_json visible_settings(storage::Connection& conn) {
  storage::Settings stored = storage::get_settings(conn);
  // try_emplace keeps a stored value, even an empty one, and adds only keys that are absent.
  for (const auto& [key, fallback] : GATE_SETTING_DEFAULTS) stored.try_emplace(std::string(key), fallback);
  const auto token = stored.find("cloud_token");
  const bool token_set = token != stored.end() && !token->second.empty();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : stored) {
    // A stored row that happens to be named cloud_token_set is dropped, so the member shown comes
    // from the token alone.
    if (!is_hidden_setting(key) && key != CLOUD_TOKEN_SET) out[key] = value;
  }
  out[std::string(CLOUD_TOKEN_SET)] = token_set ? "1" : "0";
  return out;
}

std::vector<std::string> write_settings(storage::Connection& conn, const nlohmann::ordered_json& body) {
  // Collected first and written later, so that a member over its limit at the end of the body
  // still stops the earlier ones.
  std::vector<std::pair<std::string, std::string>> writes;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() > SETTING_KEY_LIMIT) {
      throw SettingRefused("setting key longer than " + std::to_string(SETTING_KEY_LIMIT) + " bytes");
    }
    // Skipped without an error; the caller sees it only by the key's absence from the returned
    // list.
    if (is_reserved_setting(key)) continue;
    std::string text = setting_text(it.value());
    if (text.size() > SETTING_VALUE_LIMIT) {
      throw SettingRefused("value of setting '" + key + "' longer than " + std::to_string(SETTING_VALUE_LIMIT) +
                           " bytes");
    }
    writes.emplace_back(key, std::move(text));
  }
  std::vector<std::string> saved;
  // There is no transaction around the loop: if storing the third member throws, the first two
  // stay saved.
  for (auto& [key, text] : writes) {
    storage::set_setting(conn, key, text);
    saved.push_back(std::move(key));
  }
  return saved;
}

}  // namespace talvo::app::service::policy
