/*
 * Turns operations keyed by PIN into calls on a protocol client that addresses users by slot
 * number. connect() has to succeed first: it points conn_ at the owned client, and session() hands
 * that client to the operations or throws while conn_ is null. Operations on a single user read
 * the user table to find the PIN's slot, then write, enrol or delete with it. The driver remembers
 * no slot between calls, so each lookup costs a table read. disconnect() clears conn_, after which
 * session() throws again.
 */
#include "app/service/terminals/pull.hpp"

#include "base/text.hpp"
#include "zk/codec.hpp"

#include <algorithm>
#include <map>

namespace talvo::app::service::terminals {

std::uint32_t comm_key_value(std::string_view text) noexcept {
  if (text.empty()) return 0;
  std::uint32_t value = 0;  // wraps: the value modulo 2^32
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    // Unsigned arithmetic makes the wrap well defined: "4294967297" gives 1.
    value = value * 10U + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

std::uint32_t comm_key_value(const CommKey& key) noexcept {
  // A negative integer gives 0, just as a text with a minus sign does; a larger one keeps its low
  // 32 bits, so both forms of a key agree.
  if (const auto* n = std::get_if<std::int64_t>(&key)) return *n < 0 ? 0 : static_cast<std::uint32_t>(*n);
  return comm_key_value(std::string_view(std::get<std::string>(key)));
}

std::string name_as_held(const std::string& name, std::size_t field_bytes) {
  // The cut comes before the trim, so a blank that becomes the last character through cutting is
  // removed too.
  return std::string(base::trim(zk::encode_text(name, "UTF-8", field_bytes)));
}

std::string comm_key_text(const CommKey& key) {
  if (const auto* n = std::get_if<std::int64_t>(&key)) return std::to_string(*n);
  return std::get<std::string>(key);
}

// key_ must stay declared before zk_: members are initialised in declaration order, and the client
// is built from key_.
PullDriver::PullDriver(std::string ip, int port, const CommKey& password, double timeout)
    : key_(comm_key_value(password)),
      zk_(std::make_unique<zk::ZK>(std::move(ip), port, timeout, static_cast<std::int64_t>(key_),
                                   /*force_udp=*/false, /*ommit_ping=*/true)) {}

PullDriver::~PullDriver() = default;

zk::ZK& PullDriver::session() {
  if (!conn_) throw DriverError("no open session with the terminal");
  return *conn_;
}

PullDriver& PullDriver::connect() {
  zk_->connect();
  // Set only after the client's connect() returns, so a first attempt that throws leaves conn_
  // null and session() keeps refusing.
  conn_ = zk_.get();
  return *this;
}

nlohmann::ordered_json PullDriver::get_info() {
  zk::ZK& c = session();
  nlohmann::ordered_json info;
  info["serial"] = c.get_serialnumber();
  info["name"] = c.get_device_name();
  info["model"] = c.get_device_name();
  info["firmware"] = c.get_firmware_version();
  info["platform"] = c.get_platform();
  info["mac"] = c.get_mac();
  info["fp_version"] = c.get_fp_version();
  const auto net = c.get_network_params();
  // A parameter missing from the reply becomes an empty text, so "network" has its three members
  // in either case.
  auto part = [&net](const char* k) {
    auto it = net.find(k);
    return it == net.end() ? std::string() : it->second;
  };
  info["network"] = {{"ip", part("ip")}, {"mask", part("mask")}, {"gateway", part("gateway")}};
  return info;
}

void PullDriver::expect_serial(const std::string& serial, const std::optional<std::string>& reported) {
  // Asked for even when the caller supplies the serial, so the check throws without an open
  // session.
  zk::ZK& c = session();
  const std::string there = reported ? *reported : c.get_serialnumber();
  if (there != serial)
    throw SerialMismatch("the terminal at " + c.helper.ip + " reports serial " + there + ", not " + serial);
}

std::vector<zk::User> PullDriver::get_users() { return session().get_users(); }

std::vector<zk::Attendance> PullDriver::get_attendance() { return session().get_attendance(); }

zk::ZK::RawPunchLog PullDriver::read_attendance_log() { return session().read_attendance_log(); }

std::size_t PullDriver::decode_attendance_log(zk::ZK::RawPunchLog&& log,
                                              const std::function<void(zk::Attendance&&)>& each) {
  return session().decode_attendance_log(std::move(log), each);
}

int PullDriver::get_record_count() {
  zk::ZK& c = session();
  c.read_sizes();
  return c.records;
}

std::vector<zk::Finger> PullDriver::get_templates() { return session().get_templates(); }

std::optional<zk::User> PullDriver::first_user(const std::string& pin) {
  for (auto& u : session().get_users())
    if (u.user_id == pin) return std::move(u);
  return std::nullopt;
}

int PullDriver::set_user_templates(const std::string& pin, const FingerList& fingers) {
  // Comes before session(), so an empty list returns 0 even with no session open.
  if (fingers.empty()) return 0;
  zk::ZK& c = session();
  std::map<std::string, zk::User> by_pin;  // a later user of the same PIN wins
  for (auto& u : c.get_users()) by_pin.insert_or_assign(u.user_id, std::move(u));
  auto it = by_pin.find(pin);
  if (it == by_pin.end()) throw DriverError("user " + pin + " not present on device");
  std::vector<zk::Finger> list;
  list.reserve(fingers.size());
  // Templates are tied to the slot number (uid) found for the PIN, not to the PIN itself.
  for (const auto& [fid, bytes] : fingers) list.emplace_back(it->second.uid, fid, 1, bytes);
  c.save_user_template(it->second, list);
  return static_cast<int>(list.size());
}

namespace {

// An empty card means 0. A parse failure is turned into DriverError so callers see the driver's
// own error type, and the upper bound 4294967295 is the largest unsigned 32-bit value.
std::int64_t card_number(const std::string& card) {
  if (card.empty()) return 0;
  long long n = 0;
  try {
    n = zk::parse_int(card);
  } catch (const std::exception&) {
    throw DriverError("card number is not a whole number: " + card);
  }
  if (n < 0 || n > 0xFFFFFFFFLL) throw DriverError("card number out of range: " + card);
  return n;
}

}  // namespace

void PullDriver::set_user(const std::string& pin, const std::string& name, const std::string& card, int privilege,
                          const std::optional<std::string>& password) {
  zk::ZK& c = session();
  int slot = 1;
  std::string old_password;
  const std::vector<zk::User> users = c.get_users();
  // A table that came back empty while the terminal counts users hides which slots are
  // taken: a new slot now could be one of them.
  if (users.empty() && c.users > 0) throw DriverError("the terminal counts users but its user table came back empty");
  const auto found = std::find_if(users.begin(), users.end(), [&](const zk::User& u) { return u.user_id == pin; });
  if (found != users.end()) {
    // An existing user keeps its slot, so the write updates that record instead of adding a second
    // one with the same PIN.
    slot = found->uid;
    old_password = found->password;
  } else {
    c.read_sizes();
    slot = c.next_uid > 0 ? c.next_uid : 1;
  }
  // An absent password falls back to the stored one, which is empty for a new user; a given "" is
  // used as it is and clears it.
  const std::string pw = password ? *password : old_password;
  // Converted before the write, so a bad card throws while the terminal's record is still
  // unchanged.
  const std::int64_t card_no = card_number(card);
  // Only the four user types a terminal knows are written; anything else (a disabled flag
  // included) becomes an ordinary user.
  const bool known = privilege == 0 || privilege == 2 || privilege == 6 || privilege == 14;
  // Privilege 14 is written as 14, while 3 or 15 is written as 0.
  c.set_user(slot, name, known ? privilege : 0, pw, /*group_id=*/"", pin, card_no);
}

void PullDriver::set_user_record(const std::string& pin, const std::string& name, const std::string& card,
                                 int privilege, const std::optional<std::string>& password, const std::string& group) {
  zk::ZK& c = session();
  int slot = 1;
  std::string old_password;
  if (auto found = first_user(pin)) {
    slot = found->uid;
    old_password = found->password;
  } else {
    c.read_sizes();
    slot = c.next_uid > 0 ? c.next_uid : 1;
  }
  const std::int64_t card_no = card_number(card);
  // Unlike set_user, this leaves the choice of privilege to writable_privilege and passes the
  // caller's group on.
  c.set_user(slot, name, zk::writable_privilege(privilege), password ? *password : old_password, group, pin, card_no);
}

bool PullDriver::enroll_user(const std::string& pin) {
  zk::ZK& c = session();
  auto found = first_user(pin);
  if (!found) throw DriverError("user " + pin + " is not on the device yet");
  // The client gets both keys: the slot from the table and the PIN the caller gave.
  return c.enroll_user(found->uid, 0, pin);
}

bool PullDriver::cancel_capture() { return session().cancel_capture(); }

void PullDriver::delete_user(const std::string& pin) {
  zk::ZK& c = session();
  auto found = first_user(pin);
  // A missing PIN ends here after the table read, with no delete request; a missing session has
  // already thrown above.
  if (!found) return;
  c.delete_user(found->uid);
}

zk::DateTime PullDriver::get_time() { return session().get_time(); }
void PullDriver::set_time(const zk::DateTime& dt) { session().set_time(dt); }
void PullDriver::restart() { session().restart(); }
void PullDriver::poweroff() { session().poweroff(); }
void PullDriver::clear_attendance() { session().clear_attendance(); }
void PullDriver::clear_data() { session().clear_data(); }
void PullDriver::enable_device() { session().enable_device(); }
void PullDriver::disable_device() { session().disable_device(); }
void PullDriver::unlock(int seconds) { session().unlock(seconds); }

void PullDriver::disconnect() {
  if (!conn_) return;
  zk::ZK* c = conn_;
  // Cleared before the client call, so the driver counts as disconnected even if that call throws,
  // and a second disconnect() returns at once. The client object itself stays owned by zk_.
  conn_ = nullptr;
  c->disconnect();
}

}  // namespace talvo::app::service::terminals
