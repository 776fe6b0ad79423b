#include "app/service/attendance/wipe.hpp"

#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/collection/punch_store.hpp"
#include "app/service/terminals/backup_archive.hpp"
#include "app/service/terminals/driver.hpp"
#include "app/service/terminals/pull.hpp"
#include "app/service/terminals/registry.hpp"
#include "app/storage/credentials.hpp"
#include "app/storage/db.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/server_db.hpp"
#include "base/json_text.hpp"
#include "zk/attendance.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace talvo::app::service::attendance {

namespace st = talvo::app::storage;
using nlohmann::ordered_json;

namespace {

constexpr const char* WIPE_PHRASE = "WIPE_ALL_ATTENDANCE";
// Checked against when no operator has the given name, so both refusals take as long.
constexpr const char* UNKNOWN_OPERATOR_HASH =
    "0123456789abcdef0123456789abcdef$0000000000000000000000000000000000000000000000000000000000000000";

terminals::CommKey comm_key_of(const st::DeviceRecord& dev) {
  return terminals::stored_comm_key(dev.has("password") ? dev["password"].value_or<std::string>("") : std::string());
}

// The reason a wipe request is turned down, or none when it may go ahead.
std::optional<std::string> refusal_of(const std::string& confirm, const std::string& username,
                                      const std::string& password) {
  if (confirm != WIPE_PHRASE) return "Confirmation phrase 'WIPE_ALL_ATTENDANCE' required";
  if (password.empty()) return "Operator password required";
  std::optional<st::OperatorRow> op;
  {
    auto conn = st::connect_server_db();
    op = st::get_operator(conn, username);
  }
  const bool valid = st::verify_password(password, op ? op->password_hash : std::string(UNKNOWN_OPERATOR_HASH));
  if (!op || !valid) return "Invalid credentials";
  return std::nullopt;
}

// One terminal of the wipe, in one session under its lock (its sync thread waits
// meanwhile): the terminal is disabled so no new punch arrives, every punch it holds that
// the database lacks is stored and committed, the archive is written from the database,
// and only then is the terminal's log cleared. A terminal whose log cannot be read is
// archived from the database and left as it is. True when its log was cleared.
// Archive and database errors end the session and reach the caller.
bool wipe_terminal(const st::DeviceRecord& dev, const std::string& db_path) {
  const std::string serial = dev["serial"].as_text();
  const std::string ip = dev.has("ip") ? dev["ip"].value_or<std::string>("") : std::string();
  const int port = dev.has("port") ? static_cast<int>(dev["port"].value_or<std::int64_t>(4370)) : 4370;
  auto lg = runtime::log("api.attendance");

  terminals::DeviceLockHolder hold(serial);
  std::unique_ptr<terminals::PullDriver> driver;
  bool disabled = false;
  auto end_session = [&] {
    if (!driver) return;
    try {
      if (disabled) driver->enable_device();
    } catch (const std::exception& e) {
      lg->warn("wipe: {} could not be enabled again: {}", serial, e.what());
    }
    try {
      driver->disconnect();
    } catch (...) {
      // The session is over either way.
    }
    driver.reset();
  };

  bool read = false;
  try {
    try {
      driver = std::make_unique<terminals::PullDriver>(ip, port, comm_key_of(dev));
      driver->connect();
      driver->disable_device();
      disabled = true;
      const auto punches = driver->get_attendance();
      auto conn = st::connect(db_path);
      {
        collection::PunchWriter writer(conn, serial);
        for (const auto& a : punches) writer.insert(a);
      }
      conn.commit();
      read = true;
    } catch (const st::DbError&) {
      throw;
    } catch (const std::exception& e) {
      lg->warn("wipe: the punch log of {} could not be read; the terminal is not cleared: {}", serial, e.what());
    }
    // A terminal removed meanwhile gets no archive, so its log stays as it is.
    if (!terminals::make_backup(serial, db_path).value("ok", false) && read) {
      lg->warn("wipe: no archive of {} could be written; the terminal is not cleared", serial);
      read = false;
    }
  } catch (...) {
    end_session();
    throw;
  }

  bool cleared = false;
  if (read) {
    try {
      driver->clear_attendance();
      cleared = true;
    } catch (const std::exception& e) {
      lg->warn("wipe: clearing the punch log of {} failed: {}", serial, e.what());
    }
  }
  end_session();
  return cleared;
}

// Deletes every stored punch and journals the wipe with each terminal's result.
void wipe_database(const ordered_json& results) {
  auto conn = st::connect_server_db();
  conn.execute("DELETE FROM attendance");
  const ordered_json payload{{"action", "wipe_all_attendance"}, {"device_results", results}};
  conn.execute("INSERT INTO event (type, payload) VALUES ('wipe', ?)", {base::compact_ascii_json(payload)});
  conn.commit();
}

}  // namespace

WipeOutcome wipe_all_attendance(const std::string& confirm, const std::string& username, const std::string& password) {
  WipeOutcome out;
  out.refusal = refusal_of(confirm, username, password);
  if (out.refusal) return out;

  std::vector<st::DeviceRecord> devices;
  {
    auto conn = st::connect_server_db();
    devices = st::get_devices(conn);
  }
  const std::string db_path = runtime::DB.string();
  std::vector<std::string> failed;
  for (const auto& dev : devices) {
    const std::string serial = dev["serial"].as_text();
    const bool cleared = wipe_terminal(dev, db_path);
    out.device_results[serial] = cleared;
    if (!cleared) failed.push_back(serial);
  }
  wipe_database(out.device_results);
  auto lg = runtime::log("api.attendance");
  if (failed.empty()) {
    lg->info("WIPE_ALL_ATTENDANCE executed cleanly on DB and {} devices", devices.size());
  } else {
    std::string names;
    for (const auto& f : failed) names += (names.empty() ? "" : ", ") + f;
    lg->warn("WIPE_ALL_ATTENDANCE executed on DB; {} devices cleared, {} failed ({})", devices.size() - failed.size(),
             failed.size(), names);
  }
  return out;
}

}  // namespace talvo::app::service::attendance
