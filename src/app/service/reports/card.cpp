/*
 * Reduces an employee's period to one code per calendar day and adds up the codes. All sources are
 * loaded first (holidays, employees, timesheet, overnight spill, salary, leave) and keyed by
 * primary PIN, so the loop over employees and days does lookups and no queries. The code picked
 * for a day feeds the tally, and the card's counts and workdays are taken from that tally, so a
 * change in how codes are chosen shifts those figures too.
 */
#include "app/service/reports/card.hpp"

#include "app/service/reports/access.hpp"
#include "app/service/reports/numbers.hpp"
#include "app/service/reports/period.hpp"
#include "app/service/reports/salary.hpp"
#include "app/service/reports/timesheet.hpp"
#include "app/service/reports/vocab.hpp"
#include "app/storage/users.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace talvo::app::service::reports {

namespace chr = std::chrono;

namespace {

// A row value as a whole number, 0 when empty or absent.
std::int64_t whole_of(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // A fraction is cut off, not rounded. Text must read as a whole number or the report fails with
  // ReportDataError, while null and booleans fall through to 0.
  if (v.is_number_float()) return trunc_whole(v.get<double>(), "minutes");
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return 0;
    if (auto w = read_whole(s)) return *w;
    throw ReportDataError("timesheet value is not a whole number: " + s);
  }
  return 0;
}

// The first match wins, so a late day with 30 minutes of overtime is "L", not "O". _card_day_code
// applies the same order to a JSON row; the two must be changed together.
std::string code_of(const detail::TimesheetRow& r) {
  if (r.missing_punchout) return "M";
  if (r.late) return "L";
  if (r.early) return "E";
  if (r.overtime_min > 0) return "O";
  return "P";
}

std::string dmy(Date d) {
  const chr::year_month_day ymd{d};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", static_cast<unsigned>(ymd.day()),
                static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()));
  return buf;
}

// Tidies a shift range with an end missing: "09:00-" becomes "09:00", and a lone "-" becomes
// empty.
std::string strip_dashes(std::string s) {
  const auto b = s.find_first_not_of('-');
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of('-');
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string _card_day_code(const Json& row) {
  if (row.is_null()) return "A";
  auto truth = [&](const char* k) { return flag_of(row, k, false); };
  if (truth("missing_punchout")) return "M";
  if (truth("late")) return "L";
  if (truth("early")) return "E";
  if (whole_of(record_member(row, "overtime_min")) > 0) return "O";
  return "P";
}

std::string _shift_label(const Json& user) {
  const auto start = _hm_min(record_member(user, "shift_start"));
  if (!start) return "";
  // The values are minutes past midnight. Night wraps around midnight, so it is tested first:
  // 22:00 (1320) and 04:00 (240) are both Night, 08:30 (510) is Morning and 14:00 (840) Evening.
  if (*start >= 1200 || *start < 300) return "Night";
  if (*start < 720) return "Morning";
  return "Evening";
}

std::string _hhmm(double hours) {
  if (!std::isfinite(hours)) return "";
  // Rounding to whole minutes before splitting lets 7.999 hours give "08:00"; rounding the minutes
  // alone could give 60.
  const std::int64_t total = round_whole(hours * 60.0, "minutes");
  // Floor division and a non-negative remainder.
  std::int64_t h = total / 60, m = total % 60;
  // C++ division truncates towards zero, so -15 minutes arrive as hour 0 and minute -15; this
  // turns them into -1 and 45, printed "-1:45".
  if (m < 0) {
    m += 60;
    --h;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(h), static_cast<long long>(m));
  return buf;
}

std::string _hhmm(const Json& hours) {
  if (hours.is_number()) return _hhmm(hours.get<double>());
  if (hours.is_string()) {
    if (auto d = read_decimal(hours.get<std::string>())) return _hhmm(*d);
  }
  return "";
}

ReportRows fetch_attendance_card(storage::Connection& db, const std::string& from_d, const std::string& to_d,
                                 const Pins& user_pins, const std::string& device_serial) {
  const auto holidays = _holidays(db);
  // A selected linked PIN must become its primary here, because the loop below keeps primary
  // records and would otherwise find nobody for it. An empty selection stays empty and means
  // everyone.
  const Pins pins = user_pins.empty() ? user_pins : _canonical_pins(db, user_pins);
  const std::unordered_set<std::string> selected(pins.begin(), pins.end());

  std::vector<Json> users;
  for (const auto& row : storage::get_users_all(db)) {
    Json u = row.to_json();
    if (!is_primary(u)) continue;
    if (!selected.empty() && !selected.count(record_text(record_member(u, "pin")))) continue;
    users.push_back(std::move(u));
  }

  const auto ts = detail::timesheet(db, from_d, to_d, pins, device_serial);
  // Holds pointers into `ts`, which must stay alive and unchanged until the cards are built.
  std::unordered_map<std::string, std::unordered_map<std::string, const detail::TimesheetRow*>> by_pin;
  for (const auto& r : ts) by_pin[r.pin][r.date] = &r;
  const auto bleed = detail::overnight_bleed(ts);

  auto salary = fetch_salary(db, from_d, to_d, pins, device_serial);
  std::unordered_map<std::string, Json> salary_of;
  for (auto& s : salary.rows) {
    std::string pin = record_text(record_member(s, "pin"));  // before the row is moved away
    salary_of[std::move(pin)] = std::move(s);
  }

  // Keyed by primary PIN and date text, so leave entered under a linked PIN counts for the
  // primary. Should several rows share a key, the one read last stands.
  std::map<std::pair<std::string, std::string>, std::string> leaves;
  {
    auto st = db.prepare(
        "SELECT COALESCE(p.pin, l.pin) AS pin, l.date AS date, l.type AS type FROM leave l "
        "LEFT JOIN user u ON u.pin = l.pin LEFT JOIN user p ON p.id = u.linked_to "
        "WHERE l.date BETWEEN ? AND ?");
    st.bind_all({from_d, to_d});
    while (st.step()) {
      auto row = st.row();
      leaves[{row[0].as_text(), row[1].is_null() ? "" : row[1].as_text()}] =
          row[2].is_null() ? "" : row[2].as_text();
    }
  }

  const Date today_d = today();
  const std::string today_s = iso_text(today_d);
  auto start = read_iso_date(from_d), end = read_iso_date(to_d);
  // If either bound does not read as a date, the card covers today alone. A start after the end
  // gives cards with no days.
  if (!start || !end) start = end = today_d;
  std::vector<Date> all_days;
  for (Date d = *start; d <= *end; d += chr::days{1}) all_days.push_back(d);

  // PINs are compared as text, so "10" comes before "9".
  std::stable_sort(users.begin(), users.end(), [](const Json& a, const Json& b) {
    return record_text(record_member(a, "pin")) < record_text(record_member(b, "pin"));
  });

  static const std::set<std::string> no_dates;
  ReportRows out;
  for (const auto& u : users) {
    const std::string pin = record_text(record_member(u, "pin"));
    const std::string shift = _shift_label(u);
    const std::string rng = strip_dashes(record_text(record_member(u, "shift_start")) + "-" + record_text(record_member(u, "shift_end")));
    auto pit = by_pin.find(pin);
    auto bit = bleed.find(pin);
    const std::set<std::string>& spill = bit == bleed.end() ? no_dates : bit->second;

    Json days = Json::array();
    Json tally = Json::object();
    double total_hours = 0.0;
    for (Date d : all_days) {
      const std::string ds = iso_text(d);
      const detail::TimesheetRow* t = nullptr;
      if (pit != by_pin.end()) {
        auto it = pit->second.find(ds);
        if (it != pit->second.end()) t = it->second;
      }
      auto lit = leaves.find({pin, ds});
      const std::string lv = lit == leaves.end() ? std::string() : lit->second;

      std::string code;
      // The order decides what a day counts as. A future day is "-" whatever is stored for it;
      // comparing text works because ISO dates sort by date. Then punches beat leave, leave beats
      // overnight spill, and spill beats a holiday or the weekday with index 6. So leave on a
      // holiday is "LV", and a holiday with punches gets a worked code.
      if (ds > today_s) code = "-";
      else if (t) code = code_of(*t);
      else if (lit != leaves.end() && lv == "unpaid") code = "UL";
      else if (lit != leaves.end()) code = "LV";
      else if (spill.count(ds)) code = "N";
      else if (holidays.count(ds) || weekday_index(d) == 6) code = "H";
      else code = "A";

      // A day without a punch-out adds no hours to the total and shows a blank.
      const double day_hours = t && !t->missing_punchout ? t->hours : 0.0;
      total_hours += day_hours;
      tally[code] = tally.value(code, 0) + 1;

      Json day = Json::object();
      day["date"] = dmy(d);
      day["iso"] = ds;
      day["weekday"] = std::string(WEEKDAYS[weekday_index(d)]);
      day["shift"] = shift;
      day["shift_range"] = rng;
      day["in"] = t ? _time_of_day(std::string_view(t->in)) : std::string();
      day["out"] = t && !t->out.empty() ? _time_of_day(std::string_view(t->out)) : std::string();
      day["hours"] = day_hours != 0.0 ? _hhmm(day_hours) : std::string();
      // The minutes are kept whatever the code, so a day marked "L" can still show overtime.
      day["late_min"] = t ? t->late_min : 0;
      day["early_min"] = t ? t->early_min : 0;
      day["overtime_min"] = t ? t->overtime_min : 0;
      day["status"] = code;
      const CardState* st = card_state(code);
      day["label"] = st ? std::string(st->label) : code;
      days.push_back(std::move(day));
    }

    auto count = [&tally](const char* c) -> std::int64_t { return tally.value(c, std::int64_t{0}); };
    // A day has exactly one code, so a late day is not also in `present`. Leave still counts as a
    // workday while "H", "N" and "-" do not: 30 days with 4 "H", 1 "N" and 5 "-" leave 20
    // workdays.
    const std::int64_t present = count("P"), late = count("L"), early = count("E"), overtime = count("O"),
                       missing = count("M"), absent = count("A"), leave = count("LV") + count("UL"),
                       holiday = count("H"), off = count("H") + count("N") + count("-");
    Json card = Json::object();
    card["pin"] = pin;
    const std::string name = record_text(record_member(u, "name"));
    card["name"] = name.empty() ? pin : name;
    card["department"] = record_text(record_member(u, "dept_name"));
    card["shift"] = shift;
    card["shift_range"] = rng;
    // Counted before `days` is moved into the card, which leaves the local array without its
    // contents.
    const auto n_days = static_cast<std::int64_t>(days.size());
    card["days"] = std::move(days);
    card["total_hours"] = round2(total_hours);
    card["tally"] = std::move(tally);
    card["present"] = present;
    card["late"] = late;
    card["early"] = early;
    card["overtime"] = overtime;
    card["missing"] = missing;
    card["absent"] = absent;
    card["leave"] = leave;
    card["holiday"] = holiday;
    card["workdays"] = n_days - off;
    card["exempt"] = _is_exempt(u);
    auto sit = salary_of.find(pin);
    // The empty object is what makes the spreadsheet leave out the salary line.
    card["salary"] = sit == salary_of.end() ? Json::object() : sit->second;
    out.push_back(std::move(card));
  }
  return out;
}

}  // namespace talvo::app::service::reports
