// Terminal registry, settings and departments.
#pragma once

#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo::app::storage {

// One `device` row, every column in table order, unmasked.
using DeviceRecord = Row;
// One department with its `user_count`.
using DepartmentRecord = Row;
// Every stored setting, key to value text (a NULL value reads as the empty text).
using Settings = std::map<std::string, std::string>;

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

Settings get_settings(Connection& conn);
// Inserts or replaces one setting and commits.
void set_setting(Connection& conn, const std::string& key, const std::string& value);

std::vector<DepartmentRecord> list_departments(Connection& conn);
// Commits; returns the new id. A duplicate name throws DbError ("UNIQUE ...").
std::int64_t create_department(Connection& conn, const std::string& name,
                               const std::string& color = "indigo");
// False (nothing written) when no department has that id; else commits.
bool update_department(Connection& conn, std::int64_t dept_id, const std::string& name,
                       const std::string& color);
// (true, "") after deleting and committing; (false, reason) otherwise.
std::pair<bool, std::string> delete_department(Connection& conn, std::int64_t dept_id);

// A JSON scalar as a bound value: text, integer, real, boolean as 0/1, null.
// Arrays and objects throw DbError.
Value json_to_value(const nlohmann::json& j);

}  // namespace talvo::app::storage
