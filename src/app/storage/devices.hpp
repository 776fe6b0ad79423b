// Terminal registry: register, refresh and read terminals.
#pragma once

#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// A column of a terminal row as text; empty when the column is absent or NULL.
std::string device_text(const DeviceRecord& dev, std::string_view column);

// The row as JSON with the comm key `password` replaced by "<set>" when it is a non-empty
// text, else by "". The only form in which terminal rows leave the server.
nlohmann::ordered_json mask_device(const DeviceRecord& dev);
// The same for a row already in JSON form; the argument is left unchanged.
nlohmann::ordered_json mask_device(const nlohmann::ordered_json& dev);

// Every terminal by name, masked, each with `user_count` (its enrolled employees) and
// `att_count` (its punches).
nlohmann::ordered_json list_devices(Connection& conn);

// The first terminal (by serial) registered at this address, or none; "" matches nothing.
std::optional<DeviceRecord> get_device_at(Connection& conn, const std::string& ip);

// The employees a terminal knows, by name: the server's own that belong to it or to no
// terminal or are on its user list, then the names on its list the server has no employee
// for. With `pins`, only those PINs.
nlohmann::ordered_json device_users(Connection& conn, const std::string& serial,
                                    const std::optional<std::vector<std::string>>& pins);

// {"users", "templates", "attendance", "today"}: what is kept for one terminal.
nlohmann::ordered_json device_counts(Connection& conn, const std::string& serial);

// The serial of another terminal (not `serial`) registered at the address, or none.
std::optional<std::string> other_device_at(Connection& conn, const std::string& ip, const std::string& serial);

// Moves a terminal to an address with its status: "online" also stamps it seen now, any
// other status leaves when it was last seen. Does not commit.
void set_device_address(Connection& conn, const std::string& serial, const std::string& ip,
                        const std::string& status);
// Does not commit.
void set_device_name(Connection& conn, const std::string& serial, const std::string& name);
// Stores a comm key; "" stores none. Does not commit.
void set_device_password(Connection& conn, const std::string& serial, const std::string& password);
// Keeps the text of the terminal's last information panel. Does not commit.
void set_device_info(Connection& conn, const std::string& serial, const std::string& info);

// Removes a terminal: its punches stay without a terminal, its templates, events and
// backup records go with it. Returns the backup archive files recorded for it, which the
// caller removes. Does not commit.
std::vector<std::string> delete_device(Connection& conn, const std::string& serial);

}  // namespace talvo::app::storage
