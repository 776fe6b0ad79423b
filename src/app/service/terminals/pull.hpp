// The terminal driver: the one adapter between the server and a ZK-protocol terminal.
// It opens and closes the protocol client's session and turns the terminal's slot-keyed
// user table into operations keyed by PIN; everything else passes straight through.
#pragma once

#include "app/service/terminals/device_port.hpp"
#include "zk/base.hpp"
#include "zk/user.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace talvo::app::service::terminals {

// The driver's own failures (a PIN missing on the terminal, a card that is no number, an
// operation without a session), outside the protocol client's ZKError family. Each comes
// before anything is written to the terminal.
class DriverError : public std::runtime_error {
 public:
  explicit DriverError(const std::string& message) : std::runtime_error(message) {}
};

// The terminal reached is not the one asked for: it reports another serial.
class SerialMismatch : public DriverError {
 public:
  using DriverError::DriverError;
};

// A comm key as the server stores it (text) or a caller gives it (integer).
using CommKey = std::variant<std::int64_t, std::string>;

// The integer comm key of a key text: a non-empty run of ASCII digits gives its value
// modulo 2^32 (the client uses only the low 32 bits); anything else (empty, a sign, a blank,
// a letter, a decimal point) gives 0. Never throws.
std::uint32_t comm_key_value(std::string_view text) noexcept;
std::uint32_t comm_key_value(const CommKey& key) noexcept;
// The text form of a key: an integer's decimal digits, a text unchanged.
std::string comm_key_text(const CommKey& key);

// Bytes of the name field of a terminal's user record: 24 in the 72-byte record, 8 in the
// 28-byte one.
inline constexpr std::size_t NAME_BYTES = 24;
inline constexpr std::size_t SHORT_NAME_BYTES = 8;

// The name as a terminal's field of `field_bytes` bytes holds it: cut, never inside a
// character, then trimmed.
std::string name_as_held(const std::string& name, std::size_t field_bytes = NAME_BYTES);

// Fingerprint templates to upload: (finger index, template bytes).
using FingerList = std::vector<std::pair<int, std::string>>;

class PullDriver : public service::terminals::DevicePort {
 public:
  static constexpr int DEFAULT_PORT = 4370;
  static constexpr double DEFAULT_TIMEOUT = 8.0;

  // Makes the protocol client (TCP, no ping before connecting); sends nothing.
  // `timeout` (seconds) bounds the session's connect and every wait for a reply.
  explicit PullDriver(std::string ip, int port = DEFAULT_PORT, const CommKey& password = std::int64_t{0},
                      double timeout = DEFAULT_TIMEOUT);
  ~PullDriver() override;
  PullDriver(const PullDriver&) = delete;
  PullDriver& operator=(const PullDriver&) = delete;

  // Opens the session. A failure (ZKErrorResponse "Unauthenticated" for a refused key,
  // ZKNetworkError when unreachable) passes on unchanged and leaves no session.
  PullDriver& connect() override;
  bool connected() const noexcept { return conn_ != nullptr; }
  // The connected client while a session is open, else null: for client operations the
  // driver does not wrap (counters, lock state, further option reads).
  zk::ZK* _conn() const noexcept { return conn_; }
  // The integer comm key the client was built with.
  std::uint32_t comm_key() const noexcept { return key_; }

  // "serial", "name", "model", "firmware", "platform", "mac", "fp_version", "network":
  // ten requests, in this order ("model" is the device name read once more).
  nlohmann::ordered_json get_info() override;
  // SerialMismatch naming both serials unless the terminal reports `serial`; `reported` is
  // the serial when the caller has read it already (one request otherwise).
  void expect_serial(const std::string& serial, const std::optional<std::string>& reported = std::nullopt);
  std::vector<zk::User> get_users();
  std::vector<zk::Attendance> get_attendance();
  // The punch log read but not decoded, and its decoding punch by punch (see zk::ZK).
  zk::ZK::RawPunchLog read_attendance_log();
  std::size_t decode_attendance_log(zk::ZK::RawPunchLog&& log, const std::function<void(zk::Attendance&&)>& each);
  // The punch count from one short counters request; the last count read in this session
  // when the reply carries no counters.
  int get_record_count();
  std::vector<zk::Finger> get_templates();

  // Uploads templates for the user with this PIN (the last one when several share it),
  // together with the user record, in one bulk write. An empty list returns 0 and sends
  // nothing. DriverError "user <pin> not present on device" when the PIN is missing.
  int set_user_templates(const std::string& pin, const FingerList& fingers);
  // Creates or updates the user with this PIN (the first one when several share it); a new
  // user takes the slot after the highest one. No password keeps the stored one, "" clears
  // it. The group is always written empty. DriverError for a card that is no whole number and
  // for a user table that came back empty while the terminal counts users (nothing written).
  void set_user(const std::string& pin, const std::string& name, const std::string& card = "",
                int privilege = 0, const std::optional<std::string>& password = std::nullopt);
  // The same write for a user record kept elsewhere (a backup archive) that must arrive as
  // it was kept: the privilege keeps its disabled bit (only a user type the terminal does not
  // know becomes an ordinary user) and the group is written as given.
  void set_user_record(const std::string& pin, const std::string& name, const std::string& card, int privilege,
                       const std::optional<std::string>& password, const std::string& group);
  // Enrols finger 0 of the user with this PIN; true when the terminal stored it.
  // DriverError "user <pin> is not on the device yet" when the PIN is missing.
  bool enroll_user(const std::string& pin);
  bool cancel_capture();
  // Deletes the user with this PIN (and so its templates); a missing PIN is no error.
  void delete_user(const std::string& pin);

  zk::DateTime get_time();
  void set_time(const zk::DateTime& dt);
  void restart();
  void poweroff();
  void clear_attendance();
  void clear_data();
  void enable_device();
  void disable_device();
  void unlock(int seconds = 3);

  // Ends the session if one is open. The session is dropped even when the terminal
  // refuses the end; that refusal then passes on.
  void disconnect() override;

 private:
  zk::ZK& session();  // DriverError when no session is open
  std::optional<zk::User> first_user(const std::string& pin);

  std::uint32_t key_;
  std::unique_ptr<zk::ZK> zk_;
  zk::ZK* conn_ = nullptr;
};

}  // namespace talvo::app::service::terminals
