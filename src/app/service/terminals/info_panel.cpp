/*
 * Reads a terminal's panel over a live session, keeps a copy on the terminal's row, and falls back
 * to the kept copy when the session fails. The row is read first and the snapshot is built from it
 * before any traffic; then the session runs under the terminal's lock, and its result is stored
 * while that lock is still held. Commands a terminal does not answer turn into nulls, so only a
 * failure of the session itself leads to the fallback. The status call is separate: it asks the
 * given probe function and adds the stored counts.
 */
#include "app/service/terminals/info_panel.hpp"

#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/terminals/driver.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/server_db.hpp"
#include "zk/base.hpp"

#include <ctime>
#include <string_view>

namespace talvo::app::service::terminals {

namespace st = talvo::app::storage;
using nlohmann::ordered_json;

namespace {

// Local time to the second with no zone offset. localtime_r fills the caller's own struct, so
// threads formatting at the same time do not share a buffer.
std::string local_now_iso() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// One read of the connected client; null when that read fails, so one command a terminal
// does not support never spoils the rest of the panel.
template <class F>
ordered_json safe(F&& read) {
  try {
    return read();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// Address and port are taken from the row, the rest from the terminal.
ordered_json pull_device_info(PullDriver& driver, const st::Row& dev) {
  zk::ZK& c = *driver._conn();
  // Called for its effect on the client: it fills the counters that the capacity block copies
  // next, so it has to come first. The returned value is dropped, and a failure leaves the
  // counters as they were.
  safe([&] { return ordered_json(c.read_sizes()); });
  ordered_json capacity{{"users", c.users},   {"users_cap", c.users_cap},     {"fingers", c.fingers},
                        {"fingers_cap", c.fingers_cap}, {"faces", c.faces}, {"faces_cap", c.faces_cap},
                        {"cards", c.cards}, {"records", c.records},         {"rec_cap", c.rec_cap}};
  ordered_json device{{"serial", safe([&] { return ordered_json(c.get_serialnumber()); })},
                      {"name", safe([&] { return ordered_json(c.get_device_name()); })},
                      {"platform", safe([&] { return ordered_json(c.get_platform()); })},
                      {"mac", safe([&] { return ordered_json(c.get_mac()); })},
                      {"ip", dev["ip"].to_json()},
                      {"port", dev["port"].to_json()}};
  // Elements of a braced list are evaluated left to right, so the commands go out in the order
  // written. A terminal that reports no face version gives 0, while a failed read of it gives
  // null.
  ordered_json firmware{{"kernel_version", safe([&] { return ordered_json(c.get_firmware_version()); })},
                        {"mcu_version", nullptr},
                        {"sensor_version", nullptr},
                        {"pcb_version", nullptr},
                        {"fp_version", safe([&] { return ordered_json(c.get_fp_version()); })},
                        {"face_version", safe([&] { return ordered_json(c.get_face_version().value_or(0)); })},
                        {"platform", safe([&] { return ordered_json(c.get_platform()); })}};
  ordered_json time = safe([&] { return ordered_json(c.get_time().str()); });
  // Starts as an object, so a terminal with no parameters gives {} and only a failed read gives
  // null.
  ordered_json net = safe([&] {
    ordered_json n = ordered_json::object();
    for (const auto& [k, v] : c.get_network_params()) n[k] = v;
    return n;
  });
  // The lock state last: on some firmware it unsettles the session.
  ordered_json lock = safe([&] { return ordered_json(c.get_lock_state()); });
  // A failed clock read becomes the text "None", while the other two fields stay null.
  ordered_json clock{{"device_time", time.is_null() ? ordered_json("None") : time}, {"net", net}, {"lock_state", lock}};
  return ordered_json{{"ok", true},         {"capacity", capacity}, {"device", device},
                      {"firmware", firmware}, {"clock", clock},     {"unreachable", false}};
}

std::optional<ordered_json> _info_snapshot(const st::Row& dev) {
  const std::string stored = st::device_text(dev, "info_json");
  if (!stored.empty()) {
    // Parsing with exceptions off turns damaged text into a discarded value, which is no object,
    // so the snapshot is then built from the row's columns instead.
    auto j = ordered_json::parse(stored, nullptr, false);
    if (j.is_object()) return j;
  }
  if (st::device_text(dev, "last_seen").empty()) return std::nullopt;
  // A column the row does not carry becomes null instead of an error.
  auto col = [&](std::string_view k) { return dev.has(k) ? dev[k].to_json() : ordered_json(nullptr); };
  // Same groups as a live panel, but capacity and clock are null as a whole because no column here
  // supplies them. The time last seen stands in for the time of reading.
  return ordered_json{
      {"device",
       {{"serial", col("serial")}, {"name", col("name")}, {"platform", col("platform")}, {"mac", col("mac")},
        {"ip", col("ip")}, {"port", col("port")}}},
      {"firmware",
       {{"kernel_version", col("firmware")}, {"fp_version", col("fp_version")}, {"platform", col("platform")},
        {"mcu_version", nullptr}, {"sensor_version", nullptr}, {"pcb_version", nullptr}, {"face_version", nullptr}}},
      {"capacity", nullptr},
      {"clock", nullptr},
      {"cached_at", col("last_seen")}};
}

void _remember_info(const std::string& serial, const ordered_json& payload) {
  try {
    // Works on a copy, so "cached_at" reaches the stored text but not the live reply.
    ordered_json snap = payload;
    snap["cached_at"] = local_now_iso();
    auto conn = st::connect_server_db();
    st::set_device_info(conn, serial, snap.dump());
    conn.commit();
  } catch (const std::exception& e) {
    runtime::log("api.devices")->warn("device info cache write failed for {}: {}", serial, e.what());
  }
}

namespace {

// Reads and keeps the panel in a session of its own; none with the failure's text when the
// session fails.
std::optional<ordered_json> read_panel(const st::Row& row, const std::string& serial, double timeout,
                                       std::string& failure) {
  // Declared before the driver and so destroyed after it: the lock outlasts the whole session.
  DeviceLockHolder lock(serial);
  PullDriver driver(st::device_text(row, "ip"), static_cast<int>(row.value_or<std::int64_t>("port", 4370)),
                    stored_comm_key(st::device_text(row, "password")), timeout);
  try {
    driver.connect();
    ordered_json payload = pull_device_info(driver, row);
    _remember_info(serial, payload);
    // The panel is already read and stored, so a failing disconnect must not turn it into a
    // failure.
    try {
      driver.disconnect();
    } catch (const std::exception&) {
    }
    return payload;
  } catch (const std::exception& e) {
    // Copied out here because the exception's text does not outlive the handler.
    failure = e.what();
  }
  // Also reached when connect itself failed; the first failure's text is the one reported.
  try {
    driver.disconnect();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

ordered_json info_panel(const std::string& serial, double timeout) {
  std::optional<st::Row> row;
  {
    // The inner scope closes the database connection before the wait for the terminal's lock and
    // the slow session.
    auto conn = st::connect_server_db();
    row = st::get_device(conn, serial);
  }
  if (!row) throw TerminalRefusal("device not found");
  const auto snapshot = _info_snapshot(*row);
  std::string failure;
  if (auto payload = read_panel(*row, serial, timeout, failure)) return *payload;
  if (!snapshot) throw TerminalRefusal(failure);
  // A cached reply always says the terminal is out of reach.
  ordered_json cached = *snapshot;
  // A stored panel already carries "ok" and "unreachable" from its live reading, so these
  // assignments overwrite the old values; a snapshot built from columns gains them here.
  cached["ok"] = true;
  cached["cached"] = true;
  cached["error"] = failure;
  cached["unreachable"] = true;
  return cached;
}

ordered_json terminal_status(const std::string& serial, const ProbeFn& probe) {
  std::optional<st::Row> row;
  ordered_json counts;
  {
    // Both reads share one connection, closed before the probe goes out on the network.
    auto conn = st::connect_server_db();
    row = st::get_device(conn, serial);
    counts = st::device_counts(conn, serial);
  }
  std::optional<ordered_json> hit;
  // An unknown serial is not probed: the reply then has "ok" false and a null "info", next to
  // whatever counts the storage gives.
  if (row) {
    hit = probe(st::device_text(*row, "ip"), static_cast<int>(row->value_or<std::int64_t>("port", 4370)),
                st::device_text(*row, "password"), {});
  }
  return ordered_json{{"ok", hit.has_value()},
                      {"info", hit ? st::mask_device(*hit) : ordered_json(nullptr)},
                      {"counts", counts}};
}

}  // namespace talvo::app::service::terminals
