/*
 * Stores the `device` rows and answers questions about the users, templates and punches tied to a
 * device. A comm key passes through sealed_key on its way into the table and through `opened` when
 * a DeviceRecord is handed out, while the JSON listing only shows whether one is set. Apart from
 * seal_stored_comm_keys, the writers here do not commit: the caller ends the transaction, and so
 * can group several of them.
 */
#include "app/storage/devices.hpp"

#include "app/runtime/paths.hpp"

#include "app/storage/json_value.hpp"
#include "app/storage/secrets.hpp"
#include "app/storage/server_db.hpp"
#include "platform/data_protection.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string_view>

namespace talvo::app::storage {

namespace {

// The map's value for `key`, NULL when absent.
Value member(const nlohmann::json& info, const char* key) {
  auto it = info.find(key);
  return it == info.end() ? Value() : json_to_value(*it);
}

// The map's value as text, empty when absent, null or empty.
std::string member_text(const nlohmann::json& info, const char* key) {
  Value v = member(info, key);
  return v.is_null() ? std::string() : v.as_text();
}

// Checks presence only: a key that holds null passes.
void require(const nlohmann::json& info, const char* key) {
  if (!info.is_object() || !info.contains(key)) throw DbError(std::string("missing key: ") + key);
}

// The key file is found from the path of the database this handle has open, so it follows the
// connection rather than a global setting. SQLite may give a null name, which becomes an empty
// string here.
platform::DataProtection protection(Connection& conn) {
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  return platform::DataProtection(secrets_key_file(file ? file : ""));
}

// A comm key as it is stored: sealed, or NULL for none.
Value sealed_key(Connection& conn, const std::string& key) {
  // The NULL matters to upsert_device, whose COALESCE then keeps the key already stored; in
  // set_device_password the same NULL clears it.
  if (key.empty()) return Value();
  return Value(protection(conn).protect(key));
}

// The row with its comm key opened; a key stored in the clear comes back as it is.
DeviceRecord opened(Connection& conn, DeviceRecord row) {
  if (!row.has("password") || row.is_null("password")) return row;
  const std::string stored = row["password"].as_text();
  if (!platform::DataProtection::is_protected(stored)) return row;
  // The values are copied so that the one under `password` can be swapped by its position; the new
  // record then gets its own copy of the column names, in the same order.
  std::vector<Value> values = row.values();
  const auto& columns = row.columns();
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == "password") values[i] = Value(protection(conn).unprotect(stored));
  return DeviceRecord(std::make_shared<const std::vector<std::string>>(columns), std::move(values));
}

std::optional<DeviceRecord> opened(Connection& conn, std::optional<DeviceRecord> row) {
  if (!row) return row;
  return opened(conn, std::move(*row));
}

}  // namespace

// Registers a device that has just answered, or refreshes its row, keyed by serial. Model,
// firmware, platform, mac and fp_version are overwritten even when `info` lacks them, which leaves
// NULL.
void upsert_device(Connection& conn, const nlohmann::json& info, std::int64_t site_id) {
  require(info, "serial");
  require(info, "ip");
  Value serial = member(info, "serial");
  Value ip = member(info, "ip");
  std::string name = member_text(info, "name");
  std::string password = member_text(info, "password");
  // The default counts only for a new row, since the conflict branch below does not touch the
  // port.
  Value port = info.contains("port") ? member(info, "port") : Value(4370);

  // An address belongs to one device at a time. If A was stored at the address B now reports, A
  // loses it and goes offline before B is written; the serial test spares B's own row.
  conn.execute("UPDATE device SET ip='', status='offline' WHERE ip=? AND serial != ?", {ip, serial});
  // On a known serial the name and port are left out of the update, so a device renamed by
  // set_device_name keeps that name. A new device without a name gets its serial as one.
  conn.execute(
      "INSERT INTO device (serial, site_id, name, ip, port, protocol, model, firmware, platform, "
      "mac, fp_version, status, last_seen, password) "
      "VALUES (?, ?, ?, ?, ?, 'pull', ?, ?, ?, ?, ?, 'online', datetime('now'), ?) "
      "ON CONFLICT(serial) DO UPDATE SET site_id=excluded.site_id, ip=excluded.ip, "
      "protocol='pull', model=excluded.model, firmware=excluded.firmware, "
      "platform=excluded.platform, mac=excluded.mac, fp_version=excluded.fp_version, "
      "status='online', last_seen=datetime('now'), "
      "password=COALESCE(excluded.password, device.password)",
      {serial, site_id, name.empty() ? serial : Value(name), ip, port, member(info, "model"),
       member(info, "firmware"), member(info, "platform"), member(info, "mac"),
       member(info, "fp_version"), sealed_key(conn, password)});
}

// Refreshes a known device only: an unknown serial matches no row and nothing is inserted. Name,
// port, site and comm key stay as they are.
void touch_device(Connection& conn, const std::string& serial, const nlohmann::json& info) {
  require(info, "ip");
  conn.execute(
      "UPDATE device SET ip=?, protocol='pull', model=?, firmware=?,\n"
      "platform=?, mac=?, fp_version=?, status='online', last_seen=datetime('now')\n"
      "WHERE serial=?",
      {member(info, "ip"), member(info, "model"), member(info, "firmware"),
       member(info, "platform"), member(info, "mac"), member(info, "fp_version"), serial});
}

std::vector<DeviceRecord> get_devices(Connection& conn) {
  std::vector<DeviceRecord> rows;
  for (auto& row : conn.query("SELECT * FROM device ORDER BY name")) rows.push_back(opened(conn, std::move(row)));
  return rows;
}

std::optional<DeviceRecord> get_device(Connection& conn, const std::string& serial) {
  return opened(conn, conn.query_one("SELECT * FROM device WHERE serial=?", {serial}));
}

// Opens its own connection to the server database for this one lookup and lets it go on return;
// the comm key in the record is already opened.
std::optional<DeviceRecord> driver_factory(const std::string& serial) {
  auto conn = connect_server_db();
  return get_device(conn, serial);
}

// A column the query did not select and a NULL both read as empty text, so callers need not tell
// them apart.
std::string device_text(const DeviceRecord& dev, std::string_view column) {
  if (!dev.has(column) || dev.is_null(column)) return {};
  return dev[column].as_text();
}

nlohmann::ordered_json mask_device(const DeviceRecord& dev) { return mask_device(dev.to_json()); }

// The result has a `password` entry even if the input had none. A non-empty string, sealed or
// clear, becomes "<set>"; null, empty or a value that is not a string becomes "".
nlohmann::ordered_json mask_device(const nlohmann::ordered_json& dev) {
  nlohmann::ordered_json copy = dev;
  auto it = dev.find("password");
  const bool set = it != dev.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  copy["password"] = set ? "<set>" : "";
  return copy;
}

nlohmann::ordered_json list_devices(Connection& conn) {
  // Both counts are subqueries rather than joins, so they cannot multiply each other: 3 users and
  // 5 punches stay 3 and 5, not 15. The key is not unsealed here, as masking needs only to know
  // that there is one.
  auto rows = conn.query(
      "SELECT d.*, "
      "(SELECT COUNT(*) FROM device_user du JOIN user u ON u.pin = du.pin "
      " WHERE du.device_serial = d.serial AND u.enroll_status = 'enrolled') AS user_count, "
      "(SELECT COUNT(*) FROM attendance a WHERE a.device_serial = d.serial) AS att_count "
      "FROM device d ORDER BY d.name");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : rows) list.push_back(mask_device(row));
  return list;
}

// Devices that lost their address hold '' in `ip`, so an empty argument must match none of them.
// The order by serial makes the choice repeatable if several rows share an address.
std::optional<DeviceRecord> get_device_at(Connection& conn, const std::string& ip) {
  return opened(conn, conn.query_one("SELECT * FROM device WHERE ip=? AND ip != '' ORDER BY serial LIMIT 1", {ip}));
}

nlohmann::ordered_json device_users(Connection& conn, const std::string& serial,
                                    const std::optional<std::vector<std::string>>& pins) {
  // The first half takes people from `user` who belong to this device, to no device, or are listed
  // for it in `device_user`. The second adds those known only from the device: pin 7 present in
  // `device_user` but not in `user` comes out with id 0 and status 'synced'.
  auto rows = conn.query(
      "SELECT id, pin, name, card_no, privilege, enroll_status, device_serial FROM user "
      "WHERE device_serial = ?1 OR device_serial = '' "
      "OR pin IN (SELECT pin FROM device_user WHERE device_serial = ?2) "
      "UNION "
      "SELECT 0 AS id, du.pin, du.name, '' AS card_no, du.is_admin AS privilege, 'synced' AS enroll_status, "
      "?3 AS device_serial FROM device_user du "
      "WHERE du.device_serial = ?3 AND du.pin NOT IN (SELECT pin FROM user) "
      "ORDER BY name",
      {serial, serial, serial});
  // No `pins` at all means no filter, while an empty list lets nobody through.
  std::set<std::string> allowed;
  if (pins) allowed.insert(pins->begin(), pins->end());
  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    if (pins && !allowed.count(device_text(row, "pin"))) continue;
    users.push_back(row.to_json());
  }
  return users;
}

// A SELECT of bare subqueries gives exactly one row, so an unknown serial yields zeros rather than
// no result. Templates are counted per person: three templates of one user_id add 1. Today is the
// local date, compared with the punch's timestamp as stored.
nlohmann::ordered_json device_counts(Connection& conn, const std::string& serial) {
  auto c = conn.query_one(
      "SELECT (SELECT COUNT(*) FROM device_user WHERE device_serial=?1) AS users, "
      "(SELECT COUNT(DISTINCT user_id) FROM template WHERE device_serial=?1) AS templates, "
      "(SELECT COUNT(*) FROM attendance WHERE device_serial=?1) AS attendance, "
      "(SELECT COUNT(*) FROM attendance WHERE device_serial=?1 "
      " AND date(timestamp) = date('now', 'localtime')) AS today",
      {serial});
  return c->to_json();
}

// Tells whether an address is already taken by a device other than `serial`; an empty address
// counts as free.
std::optional<std::string> other_device_at(Connection& conn, const std::string& ip, const std::string& serial) {
  auto row = conn.query_one("SELECT serial FROM device WHERE ip=? AND ip != '' AND serial != ? ORDER BY serial LIMIT 1",
                            {ip, serial});
  if (!row) return std::nullopt;
  return device_text(*row, "serial");
}

void set_device_address(Connection& conn, const std::string& serial, const std::string& ip,
                        const std::string& status) {
  // Only an online status moves last_seen; with another status the time of the last contact is
  // kept.
  if (status == "online")
    conn.execute("UPDATE device SET ip=?, status=?, last_seen=datetime('now') WHERE serial=?", {ip, status, serial});
  else
    conn.execute("UPDATE device SET ip=?, status=? WHERE serial=?", {ip, status, serial});
}

void set_device_name(Connection& conn, const std::string& serial, const std::string& name) {
  conn.execute("UPDATE device SET name=? WHERE serial=?", {name, serial});
}

// An empty password removes the stored key, unlike in upsert_device, where it leaves the key
// alone.
void set_device_password(Connection& conn, const std::string& serial, const std::string& password) {
  conn.execute("UPDATE device SET password=? WHERE serial=?", {sealed_key(conn, password), serial});
}

// Can be run again: keys already sealed are skipped, and a run that seals nothing also skips the
// truncating checkpoint.
void seal_stored_comm_keys(Connection& conn) {
  // The clear text is overwritten in the file, not only left behind as free space.
  conn.query("PRAGMA secure_delete = ON");
  bool sealed = false;
  for (const auto& row : conn.query("SELECT serial, password FROM device WHERE password IS NOT NULL AND password != ''")) {
    const std::string stored = row["password"].as_text();
    if (platform::DataProtection::is_protected(stored)) continue;
    conn.execute("UPDATE device SET password=? WHERE serial=?", {sealed_key(conn, stored), row["serial"]});
    sealed = true;
  }
  // The commit has to come before the checkpoint, which SQLite refuses while this connection has a
  // write transaction open.
  conn.commit();
  // The file itself, not only the log beside it, loses the clear pages at once.
  if (sealed) conn.query("PRAGMA wal_checkpoint(TRUNCATE)");
}

void set_device_info(Connection& conn, const std::string& serial, const std::string& info) {
  conn.execute("UPDATE device SET info_json=? WHERE serial=?", {info, serial});
}

// Removes a device with its templates, events and backup rows, but keeps the punches, detached
// from it. No file is deleted here: the backup paths go back to the caller.
std::vector<std::string> delete_device(Connection& conn, const std::string& serial) {
  std::vector<std::string> files;
  // The paths are read first, because the rows that hold them are deleted below.
  for (const auto& row : conn.query("SELECT file_path FROM backup WHERE device_serial=?", {serial})) {
    files.push_back(device_text(row, "file_path"));
  }
  // connect() turns foreign keys on, so rows that name the device are detached or deleted before
  // the device row itself.
  conn.execute("UPDATE attendance SET device_serial=NULL WHERE device_serial=?", {serial});
  conn.execute("DELETE FROM template WHERE device_serial=?", {serial});
  conn.execute("DELETE FROM event WHERE device_serial=?", {serial});
  conn.execute("DELETE FROM backup WHERE device_serial=?", {serial});
  conn.execute("DELETE FROM device WHERE serial=?", {serial});
  return files;
}

}  // namespace talvo::app::storage
