#include "app/service/terminals/clock.hpp"

#include <ctime>

namespace talvo::app::service::terminals {

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int days_in(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

zk::DateTime local_now_clock() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  zk::DateTime dt;
  dt.year = tm.tm_year + 1900;
  dt.month = tm.tm_mon + 1;
  dt.day = tm.tm_mday;
  dt.hour = tm.tm_hour;
  dt.minute = tm.tm_min;
  dt.second = tm.tm_sec;
  return dt;
}

std::string iso_text(const zk::DateTime& dt) {
  std::string s = dt.str();
  if (s.size() > 10) s[10] = 'T';
  return s;
}

}  // namespace

std::optional<WallClock> _read_iso_time(std::string_view s) {
  WallClock t;
  if (!digits(s, 0, 4, t.year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, t.month) || s[7] != '-' ||
      !digits(s, 8, 2, t.day)) {
    return std::nullopt;
  }
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in(t.year, t.month)) return std::nullopt;
  std::size_t pos = 10;
  if (pos == s.size()) return t;
  if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, t.hour) || t.hour > 23) return std::nullopt;
  pos += 2;
  if (pos < s.size() && s[pos] == ':') {
    if (!digits(s, pos + 1, 2, t.minute) || t.minute > 59) return std::nullopt;
    pos += 3;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, pos + 1, 2, t.second) || t.second > 59) return std::nullopt;
      pos += 3;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        std::size_t n = 0;
        while (pos + 1 + n < s.size() && s[pos + 1 + n] >= '0' && s[pos + 1 + n] <= '9') ++n;
        if (n == 0 || n > 9) return std::nullopt;
        pos += 1 + n;
      }
    }
  }
  if (pos == s.size()) return t;
  // A zone designator: read and ignored.
  if (s[pos] == 'Z' && pos + 1 == s.size()) return t;
  if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
  int zh = 0, zm = 0;
  if (!digits(s, pos + 1, 2, zh) || zh > 23) return std::nullopt;
  pos += 3;
  if (pos == s.size()) return t;
  if (s[pos] == ':') ++pos;
  if (!digits(s, pos, 2, zm) || zm > 59 || pos + 2 != s.size()) return std::nullopt;
  return t;
}

std::optional<zk::DateTime> clock_time(const std::string& text) {
  if (text.empty()) return local_now_clock();
  auto wall = _read_iso_time(text);
  if (!wall) return std::nullopt;
  zk::DateTime dt;
  dt.year = wall->year;
  dt.month = wall->month;
  dt.day = wall->day;
  dt.hour = wall->hour;
  dt.minute = wall->minute;
  dt.second = wall->second;
  return dt;
}

nlohmann::ordered_json set_terminal_clock(PullDriver& driver, const zk::DateTime& dt) {
  driver.set_time(dt);
  return nlohmann::ordered_json(iso_text(driver.get_time()));
}

}  // namespace talvo::app::service::terminals
