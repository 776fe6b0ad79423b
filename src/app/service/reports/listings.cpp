/*
 * Builds the employee and terminal listings by reading the lists from storage and filtering them
 * here, row by row, so the storage order is kept. Some employee columns have a fallback for rows
 * that lack them.
 */
#include "app/service/reports/listings.hpp"

#include "app/service/reports/vocab.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/users.hpp"

#include <cmath>
#include <unordered_set>

namespace talvo::app::service::reports {

namespace {

// The fallback covers an absent column; one that is present but null is passed on as it is.
Json value_or(const storage::Row& row, const char* key, Json fallback) {
  if (!row.has(key)) return fallback;
  return row[key].to_json();
}

// Null, text and numbers without a known label read as User.
std::string priv_text(const storage::Value& v) {
  std::optional<std::string_view> label;
  if (v.type() == storage::Value::Type::Integer) {
    label = priv_label(v.as_int());
  } else if (v.type() == storage::Value::Type::Real) {
    const double d = v.as_real();
    // Whole reals below 1e15 in size cast exactly: 14.0 is looked up as 14, while 14.5 becomes
    // User.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15)
      label = priv_label(static_cast<std::int64_t>(d));
  }
  return std::string(label.value_or("User"));
}

}  // namespace

ReportRows fetch_users(storage::Connection& db, const Pins& user_pins) {
  const std::unordered_set<std::string> selected(user_pins.begin(), user_pins.end());
  ReportRows out;
  for (const auto& u : storage::get_users_all(db)) {
    // A null pin counts as empty text, so a selection of real pins leaves that employee out.
    const std::string pin = u["pin"].is_null() ? std::string() : u["pin"].as_text();
    if (!selected.empty() && !selected.count(pin)) continue;
    Json r = Json::object();
    r["pin"] = u["pin"].to_json();
    r["name"] = u["name"].to_json();
    const auto& dept = u["dept_name"];
    r["department"] = dept.is_null() ? std::string() : dept.as_text();
    r["card_no"] = value_or(u, "card_no", "");
    r["privilege"] = u.has("privilege") ? priv_text(u["privilege"]) : std::string("User");
    r["enroll_status"] = value_or(u, "enroll_status", "");
    r["monthly_salary"] = value_or(u, "monthly_salary", 0);
    r["shift_start"] = value_or(u, "shift_start", "");
    out.push_back(std::move(r));
  }
  return out;
}

ReportRows fetch_devices(storage::Connection& db, const std::string& device_serial) {
  ReportRows out;
  for (const auto& d : storage::get_devices(db)) {
    // A terminal with a null serial cannot match a chosen one.
    if (!device_serial.empty() && (d["serial"].is_null() || d["serial"].as_text() != device_serial)) continue;
    Json r = Json::object();
    for (const char* k : {"serial", "name", "ip", "model", "firmware", "status", "last_seen"})
      r[k] = d[k].to_json();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace talvo::app::service::reports
