// Report dates and numbers from outside texts: a period's bounds, punch times, shift times
// and figures. Input: lines; the first three are the period name and its two bounds, and every
// line (and the whole input) goes through each reader. What reads as a date, a time or a
// number writes back to a text that reads as the same again; a period is always two dates.
#include "app/service/reports/numbers.hpp"
#include "app/service/reports/period.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace rep = talvo::app::service::reports;

namespace {

void read_text(std::string_view s) {
  if (auto d = rep::read_iso_date(s)) {
    if (rep::iso_text(*d) != s) std::abort();
  }
  const std::string iso = rep::_iso(s);
  if (!iso.empty() && !rep::read_iso_date(iso)) std::abort();

  const auto dt = rep::read_date_time(s);
  if (rep::_parse_dt(s) != dt.value_or(rep::EARLIEST_DT)) std::abort();
  if (dt && !rep::read_iso_date(s.substr(0, 10))) std::abort();
  (void)rep::_time_of_day(s);
  (void)rep::_hm_min(s);

  if (auto n = rep::read_whole(s)) {
    if (rep::read_whole(std::to_string(*n)) != n) std::abort();
  }
  if (auto x = rep::read_decimal(s)) {
    const auto back = rep::read_decimal(rep::repr_double(*x));
    if (!back || (std::isnan(*x) ? !std::isnan(*back) : *back != *x)) std::abort();
    for (int places : {0, 2, 17}) {
      const double r = rep::round_to(*x, places);
      if (std::isfinite(*x) && (!std::isfinite(r) || std::fabs(r - *x) > std::fabs(*x) * 1e-15 + std::pow(10.0, -places)))
        std::abort();
      if (std::isfinite(*x) && rep::read_decimal(rep::fixed_text(*x, places)) != r) std::abort();
    }
    try {
      (void)rep::round_whole(*x);
      (void)rep::trunc_whole(*x);
    } catch (const rep::ReportDataError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    const std::size_t nl = in.find('\n', pos);
    lines.push_back(in.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  lines.resize(std::max<std::size_t>(lines.size(), 3));

  static const rep::TodayOverride today("2026-03-29");
  try {
    const auto [from, to] = rep::resolve_period(lines[0], lines[1], lines[2]);
    if (!rep::read_iso_date(from) || !rep::read_iso_date(to)) std::abort();
  } catch (const rep::PeriodRefusal&) {
    // a period that names no report is refused; any other failure stays a crash
  }

  read_text(in);
  for (auto line : lines) read_text(line);
  return 0;
}
