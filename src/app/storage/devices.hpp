// Terminal registry: register, refresh and read terminals.
#pragma once

#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvo::app::storage {

// One `device` row, every column in table order, unmasked.
using DeviceRecord = Row;

// Registers a terminal from its probe result (`serial` and `ip` required;
// `name`, `port`, `model`, `firmware`, `platform`, `mac`, `fp_version`,
// `password` optional). Frees the address on every other terminal first.
// Does not commit. A missing `serial` or `ip` throws DbError before any write.
void upsert_device(Connection& conn, const nlohmann::json& info, std::int64_t site_id = 1);

// Refreshes a registered terminal from a full pull (`ip` required; `model`,
// `firmware`, `platform`, `mac`, `fp_version` optional). Never inserts.
// Does not commit.
void touch_device(Connection& conn, const std::string& serial, const nlohmann::json& info);

std::vector<DeviceRecord> get_devices(Connection& conn);
std::optional<DeviceRecord> get_device(Connection& conn, const std::string& serial);

// The registered terminal with this serial, or none, from the server's database. Opens and
// closes its own connection; a database failure reaches the caller.
std::optional<DeviceRecord> driver_factory(const std::string& serial);

// The row as JSON with the comm key `password` replaced by "<set>" when it is a non-empty
// text, else by "". The only form in which terminal rows leave the server.
nlohmann::ordered_json mask_device(const DeviceRecord& dev);
// The same for a row already in JSON form; the argument is left unchanged.
nlohmann::ordered_json mask_device(const nlohmann::ordered_json& dev);

}  // namespace talvo::app::storage
