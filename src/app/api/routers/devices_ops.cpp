/*
 * Turns requests about one terminal into calls on the terminal services and sends their JSON back.
 * The handlers take the serial from the path, check the body, and hand the service whichever
 * access function from `terminals()` it needs, so fakes put there are used here too. Setting the
 * clock, sending a command and cloning first turn away callers limited to departments. Services
 * that refuse by throwing are called inside `answered`, which makes the reply from the exception.
 */
#include "app/api/routers/devices_ops.hpp"

#include "app/api/body_fields.hpp"
#include "app/service/terminals/clock.hpp"
#include "app/service/terminals/info_panel.hpp"
#include "app/service/terminals/operations.hpp"
#include "base/text.hpp"

#include <cmath>

namespace talvo::app::api::routers::devices {

namespace svc = talvo::app::service;
using nlohmann::ordered_json;
using web::json;
using web::Request;
using web::Response;

namespace {

Response reply(const ordered_json& value) { return Response::json(value); }

// The unlock time of a command body: 3 when absent or not a whole number; none when it is a
// whole number outside 0 to 3600 (never wrapped into the terminal's unsigned tenths).
std::optional<int> unlock_seconds(const json& body) {
  auto it = body.find("seconds");
  if (it == body.end()) return 3;
  const json& v = *it;
  // Booleans count as numbers: true is 1 second, false is 0.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // The JSON parser stores non-negative whole numbers as unsigned, so 5 lands here and -5 in the
  // next branch. The range is tested at 64 bits before narrowing: 4294967297 is refused, where a
  // cast to int first would make it 1.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n <= 3600 ? std::optional<int>(static_cast<int>(n)) : std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n >= 0 && n <= 3600 ? std::optional<int>(static_cast<int>(n)) : std::nullopt;
  }
  if (v.is_number_float()) {
    // The fraction is cut before the range test, so 3600.9 passes as 3600 and -0.5 as 0. Infinity
    // gets past the NaN test and fails the range.
    const double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return 3;
    return d >= 0 && d <= 3600 ? std::optional<int>(static_cast<int>(d)) : std::nullopt;
  }
  if (v.is_string()) {
    const std::string s(base::trim(v.get<std::string>()));
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size()) return 3;
    for (std::size_t k = i; k < s.size(); ++k) {
      if (s[k] < '0' || s[k] > '9') return 3;
    }
    const bool negative = s[0] == '-';
    // Leading zeros go first so that the length says something about the size: "0005" becomes "5"
    // and "000" becomes "0".
    std::size_t first = s.find_first_not_of('0', i);
    const std::string digits = first == std::string::npos ? "0" : s.substr(first);
    // Five digits or more are at least 10000, so they are refused here, before `std::stoi` could
    // throw on a number too long for int.
    if (digits.size() > 4) return std::nullopt;
    const int n = std::stoi(digits);
    // "-0" still counts as 0; "-5" is out of range.
    if (negative && n != 0) return std::nullopt;
    return n <= 3600 ? std::optional<int>(n) : std::nullopt;
  }
  return 3;
}

}  // namespace

// ---- information panels and status ----------------------------------------------------------

Response device_info(Request& req) {
  const std::string& serial = req.param("serial");
  return answered([&] { return reply(svc::terminals::info_panel(serial, terminals().session_timeout)); });
}

Response device_status(Request& req) {
  const std::string& serial = req.param("serial");
  return reply(svc::terminals::terminal_status(serial, terminals().probe));
}

// ---- operations -----------------------------------------------------------------------------

Response set_clock(Request& req) {
  if (auto no = whole_terminal_refusal(req)) return *no;
  const std::string& serial = req.param("serial");
  const json body = body_object(req, false);
  // The time is parsed before the session is asked for, so an unreadable text is refused without
  // reaching for the terminal.
  const auto dt = svc::terminals::clock_time(body_text(body, "time"));
  if (!dt) return refuse("time must be ISO (YYYY-MM-DDTHH:MM[:SS])");
  return reply(terminals().device_op(serial, [dt = *dt](svc::terminals::PullDriver& d) {
    return svc::terminals::set_terminal_clock(d, dt);
  }));
}

Response device_command(Request& req) {
  if (auto no = whole_terminal_refusal(req)) return *no;
  const std::string& serial = req.param("serial");
  const json body = body_object(req, true);
  std::string cmd;
  // A `cmd` that is no string is looked up by its JSON text, so 5 becomes "5".
  if (auto it = body.find("cmd"); it != body.end() && !it->is_null()) cmd = it->is_string() ? it->get<std::string>() : it->dump();
  if (cmd == "clear_data" && body_text(body, "confirm") != "CLEAR_ALL") {
    return refuse("send confirm='CLEAR_ALL' to wipe all users + templates from device");
  }
  const auto seconds = unlock_seconds(body);
  const auto op = svc::terminals::terminal_command(cmd);
  if (!op) return refuse("unknown command '" + cmd + "'");
  if (cmd == "unlock" && !seconds) return refuse("seconds must be between 0 and 3600");
  // Only unlock is refused for a bad `seconds`. Another command sent with 9999 reaches this line
  // without a value and runs with 3.
  const int s = seconds.value_or(3);
  return reply(terminals().device_op(serial, [op = *op, s](svc::terminals::PullDriver& d) { return op(d, s); }));
}

Response full_sync(Request& req) {
  const std::string& serial = req.param("serial");
  return answered([&] { return reply(svc::terminals::full_sync(serial, terminals().full_pull)); });
}

Response clone_device(Request& req) {
  if (auto no = whole_terminal_refusal(req)) return *no;
  const json body = body_object(req, true);
  const std::string source(base::trim(body_text(body, "source")));
  std::vector<std::string> targets;
  if (auto it = body.find("targets"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) throw web::HttpError(422, std::string("targets: Input should be a valid list"));
    for (const auto& item : *it) {
      // Numbers are taken by their JSON text, blank entries are dropped, and a list of blanks
      // alone is refused below as having no target.
      std::string s(base::trim(item.is_string() ? item.get<std::string>() : item.dump()));
      if (!s.empty()) targets.push_back(s);
    }
  }
  if (source.empty()) return refuse("source device required");
  if (targets.empty()) return refuse("at least one target device required");
  // One copy serves the whole clone, so `device_op` and the time-out come from the same access
  // set.
  const Terminals t = terminals();
  return answered([&] {
    const auto results = svc::terminals::clone_users(source, targets, t.device_op, t.session_timeout);
    return reply(ordered_json{{"ok", true}, {"results", results}});
  });
}

Response wake(Request& req) {
  const std::string& serial = req.param("serial");
  return answered([&] { return reply(svc::terminals::wake_terminal(serial, terminals().wake_sender)); });
}

}  // namespace talvo::app::api::routers::devices
