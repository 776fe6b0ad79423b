// The device service: the one way to reach a registered terminal, its backups and firmware files.
#pragma once

#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace talvo::app::service::terminals {
class PullDriver;
}

namespace talvo::app::service::terminals {

// Folder for backup archives; empty until the configuration sets it at load.
// Created, with its parents, when the first archive is written.
inline std::filesystem::path& BACKUP_DIR = *new std::filesystem::path();  // never destroyed
// Folder for firmware files; set the same way, created when the first file is stored.
inline std::filesystem::path& FIRMWARE_DIR = *new std::filesystem::path();

// Deletes every backup archive (file and row) whose row is older than
// `backup_retention_days` days and commits on `conn`, leaving it open. The age test is
// SQLite's `datetime('now', '-N days')` in UTC, so "0" keeps what was recorded within the
// current second and a negative N removes nothing. A missing setting counts as 30, a value
// that is not a whole number too (with a WARNING). A recorded file already gone is no error;
// a file that cannot be deleted, or a database error, reaches the caller.
void prune_backups(storage::Connection& conn);

// ---- terminal locks ----------------------------------------------------------------

// One plain (not re-entrant) lock per terminal serial, made on first use and kept for the
// life of the process. Every session with a registered terminal (device_op, a sync round,
// the information panel, a full sync) holds it from before connect until after disconnect;
// discovery probes take none. Code holding a terminal's lock never asks for it again (so
// never calls device_op for that terminal); in test builds such a second request aborts
// with a message instead of hanging.
class DeviceLocks {
 public:
  // The lock of the serial (the text exactly as given), made when missing: look-up and
  // insertion are one step, so two threads asking for a new serial get the same lock.
  std::mutex& of(const std::string& serial);
  bool contains(const std::string& serial) const;
  std::size_t size() const;

 private:
  mutable std::mutex table_mutex_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

// The process's lock table (never destroyed).
DeviceLocks& dev_locks();

// Holds one terminal's lock for its scope: for code that runs its own session with a
// registered terminal (a sync round, the wipe). Blocks without a time limit.
class DeviceLockHolder {
 public:
  explicit DeviceLockHolder(const std::string& serial);
  ~DeviceLockHolder();
  DeviceLockHolder(const DeviceLockHolder&) = delete;
  DeviceLockHolder& operator=(const DeviceLockHolder&) = delete;

 private:
  std::string serial_;
  std::mutex& mutex_;
};

// ---- locked sessions ------------------------------------------------------------------

// {"ok": true, "result": value} or {"ok": false, "error": text}, in this key order.
using DeviceOpResult = nlohmann::ordered_json;
// The work done inside a session; returns the value for "result" (null for nothing).
using DeviceOp = std::function<nlohmann::ordered_json(service::terminals::PullDriver&)>;

// Runs `fn` in a session with the registered terminal `serial`: reads the terminal row
// (closing the database connection before anything else), takes the terminal's lock,
// connects a driver with the row's address, port and comm key (0 when none), runs `fn`,
// disconnects (a failing disconnect is ignored) and releases the lock.
// An unknown serial gives {"ok": false, "error": "unknown device"} without lock or traffic.
// Any failure of the session gives "ok" false with the failure's message ("" when it has
// none). A database error while reading the row reaches the caller.
// `timeout` is the driver's time-out; callers leave the default.
DeviceOpResult device_op(const std::string& serial, const std::string& db_path, const DeviceOp& fn,
                         double timeout = 8.0);

// ---- folders and firmware ---------------------------------------------------------------

// (backup folder, firmware folder): BACKUP_DIR and FIRMWARE_DIR when set, otherwise
// "backups" and "firmware" in the folder "data" beside the program. Worked out at every
// call; creates nothing.
std::pair<std::filesystem::path, std::filesystem::path> _dirs();

// The file name a firmware upload is stored under: the last component of `name` (after the
// last "/" or "\"), without a leading drive prefix ("C:"). None when that names no file:
// empty, ".", "..", or holding a control character (NUL included).
std::optional<std::string> firmware_file_name(std::string_view name);

// The name a firmware file is written under before it takes its place: "." FIRMWARE_TEMP_PREFIX
// and six characters, in the firmware folder itself. A file of this shape that outlives its
// upload (the process was killed) is a leftover.
inline constexpr std::string_view FIRMWARE_TEMP_PREFIX = ".firmware-";

// An uploaded firmware file written whole and flushed to disk under a temporary name in the
// firmware folder, not yet in place. A file of the same name stays as it is until place();
// dropped without place(), the temporary file is removed.
class StagedFirmware {
 public:
  StagedFirmware(std::string name, std::filesystem::path temp, std::filesystem::path target);
  StagedFirmware(StagedFirmware&& other) noexcept;
  StagedFirmware& operator=(StagedFirmware&&) = delete;
  ~StagedFirmware();

  const std::string& name() const { return name_; }             // the stored name
  const std::filesystem::path& target() const { return target_; }  // where it goes
  // Renames the file over `target()` in one step and flushes the folder. A failure leaves
  // the old file in place and keeps the errno in its std::system_error.
  void place();

 private:
  std::string name_;
  std::filesystem::path temp_, target_;
};

// Writes an uploaded firmware file under a temporary name in the firmware folder (created
// when missing) and flushes it. std::invalid_argument for a name that names no file (nothing
// written); a folder or file that cannot be written throws std::system_error with the errno
// (ENOSPC for a full disk, EROFS or EACCES for a folder that cannot be written) and leaves
// no temporary file.
StagedFirmware stage_firmware(std::string_view name, std::string_view content);

// stage_firmware() and place(): the file of the same name is replaced only by a complete
// copy. Returns {"ok": true, "file": stored name, "name": stored name}.
nlohmann::ordered_json add_firmware(std::string_view name, std::string_view content);

// ---- wake-on-LAN -------------------------------------------------------------------------

// Sends the magic packet (6 x 0xFF, then the MAC 16 times: 102 bytes) once by UDP to port 9
// of the /24 broadcast of `ip` (its first three dotted parts and "255"), or to
// 255.255.255.255 when `ip` is empty. `mac`: 12 hexadecimal digits once "-" and ":" are
// removed. Returns {"ok": true, "sent_to": "<destination>:9", "mac": normalised MAC}, or
// {"ok": false, "error": "no usable MAC on record (probe first)"} without sending when the
// MAC is not 12 characters long. A 12-character MAC with a non-hex character throws
// std::invalid_argument, a socket failure std::system_error; nothing is sent then.
nlohmann::ordered_json wake_on_lan(std::string_view mac, std::string_view ip = "");

// Sends one datagram (broadcasting allowed) to dest:port; a failure throws.
using DatagramSender = std::function<void(const std::string& dest, int port, const std::string& bytes)>;
// The same, handing the packet to `send` instead of a socket of its own.
nlohmann::ordered_json wake_on_lan(std::string_view mac, std::string_view ip, const DatagramSender& send);

}  // namespace talvo::app::service::terminals
