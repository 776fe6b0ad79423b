// Automatic daily printing of the attendance summary: the background thread, its schedule,
// the print job (also run by the test print) and the printer list.
#pragma once

#include "app/storage/settings.hpp"
#include "platform/printers.hpp"
#include "platform/stop_event.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::service::printing {

// The local wall-clock time now, to the second.
using LocalClock = std::function<std::chrono::local_seconds()>;

// Replaces the clock; an empty function restores the machine's local time. For tests.
void set_clock(LocalClock clock);
// Replaces the print service; null restores the system's. For tests.
void set_print_service(std::shared_ptr<platform::PrintService> service);

// How often the thread looks at the settings.
inline constexpr std::chrono::seconds PASS_INTERVAL{60};
// Attempts of the automatic print a day gets before it is given up until the next day.
inline constexpr int MAX_ATTEMPTS = 3;

// Body of the "auto-print" thread: one pass at once, then one pass after each wait of
// `interval`, until the stop event is set. A failure inside a pass is logged and never
// ends the thread.
void auto_print_loop(std::string db_path, std::shared_ptr<platform::StopEvent> stop_event,
                     std::chrono::milliseconds interval = PASS_INTERVAL);

// One pass of the thread: reads the settings and, when printing is on and a print is due,
// prints and notes the attempt. A failure to read the settings reaches the caller.
void _pass(const std::string& db_path);

// True when the automatic print is due now: the local time is at or after
// `auto_print_time` on one of the `auto_print_days`, and today has neither been printed
// nor used up its attempts. A time that does not read as HH:MM is never due (a warning says
// so, once a day for each such value).
bool _should_print(const storage::Settings& settings);

// What became of a print job: accepted by the print service, or why not, in the words the
// log gives.
struct PrintOutcome {
  bool accepted = false;
  std::string error;
  explicit operator bool() const { return accepted; }
};

// Prints today's attendance summary. `printer`, `pins_raw` and `device_serial` that are none
// are taken from the settings; a PIN list that names nobody prints nothing. Accepted when the
// print service took the job. Never throws; every failure is logged and its reason returned.
// It neither marks the day printed nor counts an attempt: that is the schedule's business.
PrintOutcome _do_print(const std::string& db_path, const std::optional<std::string>& printer = std::nullopt,
               const std::optional<std::string>& pins_raw = std::nullopt,
               const std::optional<std::string>& device_serial = std::nullopt);

// Hands the PDF file to the print service: the named printer, or the default one when the
// name is empty. True when the service accepted it; a refusal is logged.
bool _print_file(const std::string& pdf_path, const std::string& printer = "");

// The names of the printers the print service knows; empty when none can be read.
std::vector<std::string> list_printers();

// A configured print time as minutes past midnight: after trimming, an hour of one or two
// digits (0 to 23), ":" and a minute of two digits (00 to 59). None otherwise.
std::optional<int> read_print_time(std::string_view text);

// The automatic print's record of the current day (only that day is kept).
struct DayRecord {
  std::string day;  // YYYY-MM-DD; empty before the first look
  bool printed = false;
  int failures = 0;
};
DayRecord day_record();
// Forgets the day's record. For tests.
void _reset_day_record();

}  // namespace talvo::app::service::printing
