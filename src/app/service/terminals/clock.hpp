// The time a terminal's clock is set to: a wall-clock time given as ISO 8601 text, or the
// server's local time.
#pragma once

#include "app/service/terminals/pull.hpp"
#include "zk/codec.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace talvo::app::service::terminals {

// A wall-clock time as an ISO 8601 text gives it: the terminal's clock takes these fields.
struct WallClock {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
// "YYYY-MM-DD", then optionally "T" or a blank and "HH", ":MM", ":SS" and a fraction, then
// optionally a zone ("Z", "+HH", "+HH:MM", "+HHMM"), which is read and ignored. Calendar and
// clock ranges are checked. None for anything else; never throws.
std::optional<WallClock> _read_iso_time(std::string_view text);

// The time for a terminal's clock: the server's local time now when `text` is empty, else the
// time the text gives; none when it is no ISO time.
std::optional<zk::DateTime> clock_time(const std::string& text);

// Sets the connected terminal's clock and reads it back: the time as "YYYY-MM-DDTHH:MM:SS".
nlohmann::ordered_json set_terminal_clock(PullDriver& driver, const zk::DateTime& dt);

}  // namespace talvo::app::service::terminals
