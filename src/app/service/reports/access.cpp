#include "app/service/reports/access.hpp"

#include "app/service/reports/period.hpp"
#include "app/storage/devices.hpp"
#include "app/text.hpp"

#include <unordered_set>

namespace talvo::app::service::reports {

std::vector<Json> _rows(storage::Connection& db, std::string_view query, const storage::Params& args) {
  std::vector<Json> out;
  auto st = db.prepare(query);
  st.bind_all(args);
  while (st.step()) out.push_back(st.row().to_json());
  return out;
}

std::set<std::string> _holidays(storage::Connection& db) {
  const auto s = storage::get_settings(db);
  auto it = s.find("holidays");
  std::set<std::string> out;
  if (it == s.end()) return out;
  std::string_view rest = it->second;
  while (true) {
    const auto comma = rest.find(',');
    const auto item = trim(rest.substr(0, comma));
    if (!item.empty()) out.emplace(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Pins _canonical_pins(storage::Connection& db, const Pins& pins) {
  if (pins.empty()) return pins;
  std::string sql =
      "SELECT u.pin AS own, COALESCE(p.pin, u.pin) AS canon FROM user u "
      "LEFT JOIN user p ON p.id = u.linked_to WHERE u.pin IN (";
  storage::Params args;
  for (std::size_t i = 0; i < pins.size(); ++i) {
    sql += i ? ",?" : "?";
    args.emplace_back(pins[i]);
  }
  sql += ")";
  Pins out;
  std::unordered_set<std::string> seen, matched;
  auto st = db.prepare(sql);
  st.bind_all(args);
  while (st.step()) {
    auto row = st.row();
    matched.insert(row[0].as_text());
    std::string canon = row[1].as_text();
    if (seen.insert(canon).second) out.push_back(std::move(canon));
  }
  // Selected PINs without an employee record still select their own punches.
  for (const auto& p : pins)
    if (!matched.count(p) && seen.insert(p).second) out.push_back(p);
  return out;
}

std::pair<std::string, storage::Params> _period_where(const std::string& from_d, const std::string& to_d) {
  return {" AND date(a.timestamp) BETWEEN ? AND ? AND date(a.timestamp) != '1970-01-01'",
          {from_d, to_d}};
}

namespace {

storage::Statement punch_statement(storage::Connection& db, const std::string& from_d,
                                   const std::string& to_d, const Pins& user_pins,
                                   const std::string& device_serial, int lookaround_days) {
  std::string lo = from_d, hi = to_d;
  if (lookaround_days > 0) {
    auto f = read_iso_date(from_d), t = read_iso_date(to_d);
    if (f && t) {
      lo = iso_text(*f - std::chrono::days{lookaround_days});
      hi = iso_text(*t + std::chrono::days{lookaround_days});
    }
  }
  auto [where, args] = _period_where(lo, hi);
  if (!device_serial.empty()) {
    where += " AND a.device_serial=?";
    args.emplace_back(device_serial);
  }
  if (!user_pins.empty()) {
    const Pins canon = _canonical_pins(db, user_pins);
    where += " AND COALESCE(p.pin, a.pin) IN (";
    for (std::size_t i = 0; i < canon.size(); ++i) {
      where += i ? ",?" : "?";
      args.emplace_back(canon[i]);
    }
    where += ")";
  }
  const std::string sql =
      "SELECT COALESCE(p.pin, a.pin) AS pin, COALESCE(p.name, u.name) AS name, "
      "COALESCE(pd.name, d.name) AS department, a.timestamp AS timestamp, "
      "a.verify_method AS verify_method, a.punch_type AS punch_type "
      "FROM attendance a "
      "LEFT JOIN user u ON u.pin = a.pin "
      "LEFT JOIN user p ON p.id = u.linked_to "
      "LEFT JOIN department d ON d.id = u.dept_id "
      "LEFT JOIN department pd ON pd.id = p.dept_id "
      "WHERE 1=1" +
      where + " ORDER BY a.timestamp ASC";
  auto st = db.prepare(sql);
  st.bind_all(args);
  return st;
}

}  // namespace

ReportRows fetch_attendance(storage::Connection& db, const std::string& from_d, const std::string& to_d,
                            const Pins& user_pins, const std::string& device_serial,
                            int lookaround_days) {
  auto st = punch_statement(db, from_d, to_d, user_pins, device_serial, lookaround_days);
  ReportRows out;
  while (st.step()) out.push_back(st.row().to_json());
  return out;
}

namespace detail {

std::vector<Punch> punches(storage::Connection& db, const std::string& from_d, const std::string& to_d,
                           const Pins& user_pins, const std::string& device_serial,
                           int lookaround_days) {
  auto st = punch_statement(db, from_d, to_d, user_pins, device_serial, lookaround_days);
  std::vector<Punch> out;
  while (st.step()) {
    auto row = st.row();
    Punch p;
    p.pin = row[0].is_null() ? std::string() : row[0].as_text();
    if (!row[1].is_null()) p.name = row[1].as_text();
    p.timestamp = row[3].as_text();
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace detail

}  // namespace talvo::app::service::reports
