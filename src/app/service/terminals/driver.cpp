#include "app/service/terminals/driver.hpp"

#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/terminals/pull.hpp"
#include "app/storage/devices.hpp"
#include "base/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace talvo::app::service::terminals {

// ---- terminal locks ----------------------------------------------------------------

std::mutex& DeviceLocks::of(const std::string& serial) {
  std::lock_guard<std::mutex> lk(table_mutex_);
  auto& slot = locks_[serial];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

bool DeviceLocks::contains(const std::string& serial) const {
  std::lock_guard<std::mutex> lk(table_mutex_);
  return locks_.count(serial) != 0;
}

std::size_t DeviceLocks::size() const {
  std::lock_guard<std::mutex> lk(table_mutex_);
  return locks_.size();
}

DeviceLocks& dev_locks() {
  static DeviceLocks& table = *new DeviceLocks();  // sync threads may still use it at exit
  return table;
}

namespace {
#ifndef NDEBUG
// Serials whose lock this thread holds through a DeviceLockHolder.
thread_local std::set<std::string> held_here;
#endif
}  // namespace

DeviceLockHolder::DeviceLockHolder(const std::string& serial) : serial_(serial), mutex_(dev_locks().of(serial)) {
#ifndef NDEBUG
  if (held_here.count(serial_)) {
    std::fprintf(stderr, "terminal lock of '%s' asked for again by the thread that holds it\n", serial_.c_str());
    std::abort();
  }
#endif
  mutex_.lock();
#ifndef NDEBUG
  held_here.insert(serial_);
#endif
}

DeviceLockHolder::~DeviceLockHolder() {
#ifndef NDEBUG
  held_here.erase(serial_);
#endif
  mutex_.unlock();
}

// ---- locked sessions ------------------------------------------------------------------

DeviceOpResult device_op(const std::string& serial, const std::string& db_path, const DeviceOp& fn,
                         double timeout) {
  std::optional<storage::DeviceRecord> row;
  {
    auto conn = storage::connect(db_path);
    row = storage::get_device(conn, serial);
  }  // closed before the lock is taken: no connection is held while a terminal is contacted
  if (!row) return DeviceOpResult{{"ok", false}, {"error", "unknown device"}};

  const std::string ip = row->has("ip") ? (*row)["ip"].value_or<std::string>("") : std::string();
  const int port = row->has("port") ? static_cast<int>((*row)["port"].value_or<std::int64_t>(4370)) : 4370;
  const std::string key = row->has("password") ? (*row)["password"].value_or<std::string>("") : std::string();

  auto failure = [](const std::string& text) { return DeviceOpResult{{"ok", false}, {"error", text}}; };

  DeviceLockHolder hold(serial);
  std::unique_ptr<service::terminals::PullDriver> driver;
  try {
    driver = std::make_unique<service::terminals::PullDriver>(ip, port, key.empty() ? service::terminals::CommKey{std::int64_t{0}}
                                                                         : service::terminals::CommKey{key},
                                                   timeout);
    driver->connect();
  } catch (const std::exception& e) {
    return failure(e.what());
  } catch (...) {
    return failure("");
  }
  DeviceOpResult reply;
  try {
    nlohmann::ordered_json result = fn(*driver);
    reply = DeviceOpResult{{"ok", true}, {"result", std::move(result)}};
  } catch (const std::exception& e) {
    reply = failure(e.what());
  } catch (...) {
    reply = failure("");
  }
  try {
    driver->disconnect();
  } catch (...) {
    // The work is done; a terminal that does not acknowledge the end changes nothing.
  }
  return reply;
}

// ---- folders and firmware ---------------------------------------------------------------

namespace {

std::filesystem::path install_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::filesystem::current_path();
  return exe.parent_path();
}

}  // namespace

std::pair<std::filesystem::path, std::filesystem::path> _dirs() {
  const auto base = install_dir() / "data";
  std::filesystem::path backups = BACKUP_DIR.empty() ? base / "backups" : BACKUP_DIR;
  std::filesystem::path firmware = FIRMWARE_DIR.empty() ? base / "firmware" : FIRMWARE_DIR;
  return {std::move(backups), std::move(firmware)};
}

std::optional<std::string> firmware_file_name(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last.size() >= 2 && last[1] == ':' &&
      ((last[0] >= 'A' && last[0] <= 'Z') || (last[0] >= 'a' && last[0] <= 'z')))
    last.remove_prefix(2);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  for (unsigned char c : last)
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  return std::string(last);
}

namespace {

[[noreturn]] void fail_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void write_flushed(int fd, std::string_view bytes, const std::filesystem::path& p) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno(errno, "cannot write firmware file " + p.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) fail_errno(errno, "cannot flush firmware file " + p.string());
}

}  // namespace

StagedFirmware::StagedFirmware(std::string name, std::filesystem::path temp, std::filesystem::path target)
    : name_(std::move(name)), temp_(std::move(temp)), target_(std::move(target)) {}

StagedFirmware::StagedFirmware(StagedFirmware&& other) noexcept
    : name_(std::move(other.name_)), temp_(std::exchange(other.temp_, {})), target_(std::move(other.target_)) {}

StagedFirmware::~StagedFirmware() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void StagedFirmware::place() {
  if (temp_.empty()) throw std::logic_error("firmware file already placed");
  if (::rename(temp_.c_str(), target_.c_str()) != 0)
    fail_errno(errno, "cannot put firmware file " + target_.string() + " in place");
  temp_.clear();
  // The rename itself must reach the disk before the upload is acknowledged.
  const int dir = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail_errno(errno, "cannot flush firmware folder " + target_.parent_path().string());
  const int rc = ::fsync(dir);
  const int err = errno;
  ::close(dir);
  if (rc != 0) fail_errno(err, "cannot flush firmware folder " + target_.parent_path().string());
}

StagedFirmware stage_firmware(std::string_view name, std::string_view content) {
  const auto stored = firmware_file_name(name);
  if (!stored) throw std::invalid_argument("firmware file name names no file");
  const auto folder = _dirs().second;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) fail_errno(ec.value(), "cannot create firmware folder " + folder.string());
  std::string tmpl = (folder / (std::string(FIRMWARE_TEMP_PREFIX) + "XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) fail_errno(errno, "cannot create a firmware file in " + folder.string());
  StagedFirmware staged(*stored, tmpl, folder / *stored);  // removes the file on a failure below
  try {
    write_flushed(fd, content, tmpl);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail_errno(errno, "cannot write firmware file " + tmpl);
  return staged;
}

nlohmann::ordered_json add_firmware(std::string_view name, std::string_view content) {
  StagedFirmware staged = stage_firmware(name, content);
  staged.place();
  return nlohmann::ordered_json{{"ok", true}, {"file", staged.name()}, {"name", staged.name()}};
}

// ---- wake-on-LAN -------------------------------------------------------------------------

namespace {

}  // namespace

nlohmann::ordered_json wake_on_lan(std::string_view mac, std::string_view ip) {
  return wake_on_lan(mac, ip, [](const std::string& dest, int port, const std::string& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, dest.c_str(), &to.sin_addr) != 1)
      throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not an IPv4 address: " + dest);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "wake-on-LAN socket");
    const int one = 1;
    int rc = ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    if (rc == 0)
      rc = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                   static_cast<ssize_t>(packet.size())
               ? 0
               : -1;
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(err, std::generic_category(), "wake-on-LAN to " + dest + ":9");
  });
}

nlohmann::ordered_json wake_on_lan(std::string_view mac, std::string_view ip, const DatagramSender& send) {
  std::string norm;
  for (char c : mac)
    if (c != '-' && c != ':') norm.push_back(c);
  if (norm.size() != 12)
    return nlohmann::ordered_json{{"ok", false}, {"error", "no usable MAC on record (probe first)"}};

  std::string packet(6, '\xFF');
  std::string mac_bytes;
  for (std::size_t i = 0; i < 12; i += 2) {
    const int hi = base::hex_value(norm[i]), lo = base::hex_value(norm[i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("MAC address is not hexadecimal: " + norm);
    mac_bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  for (int i = 0; i < 16; ++i) packet += mac_bytes;

  std::string dest = "255.255.255.255";
  if (!ip.empty()) {
    // The first three dotted parts, unchecked, then ".255".
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (parts.size() < 3) {
      const auto dot = ip.find('.', from);
      parts.push_back(ip.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
      if (dot == std::string_view::npos) break;
      from = dot + 1;
    }
    dest.clear();
    for (const auto& p : parts) dest += std::string(p) + ".";
    dest += "255";
  }

  send(dest, 9, packet);
  return nlohmann::ordered_json{{"ok", true}, {"sent_to", dest + ":9"}, {"mac", norm}};
}

}  // namespace talvo::app::service::terminals
