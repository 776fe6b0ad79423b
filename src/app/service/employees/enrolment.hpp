// Fingerprint enrolment of one employee on a terminal: the background dialogue with the
// terminal, the threads that run it, and the waits tests shorten.
#pragma once

#include "app/service/terminals/driver.hpp"
#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvo::app::service::employees {

// Receives the outcome of an enrolment as events of a type ("enroll"), for the live feed.
using OnEvents = std::function<void(const nlohmann::ordered_json& events, const std::string& type)>;

// The background enrolment of `pin` on terminal `serial`: at most two attempts, the outcome
// written as an "enroll" event row and handed to `on_outcome`.
void _enroll_finger_bg(const std::string& serial, const std::string& pin, const OnEvents& on_outcome = {});

// Runs _enroll_finger_bg in a thread of its own; enrolments that have ended are joined on the way.
void start_enrolment(const std::string& serial, const std::string& pin, OnEvents on_outcome);

// Waits for every background enrolment started so far. The server calls it when it stops;
// each enrolment ends by the terminal dialogue's own deadline, so the wait is bounded.
void join_enrolments();

// The pause before another attempt at an unreachable terminal (3 s) and the time the
// enrolment route gives the terminal's port to accept a connection (3 s). Tests shorten them.
struct EnrollWaits {
  std::chrono::milliseconds retry_wait{3000};
  double port_timeout = 3.0;
};
void set_enroll_waits(const EnrollWaits& waits);

// One enrolment attempt: the session's reply ({"ok", "result"} or {"ok", "error"}). By default
// a locked session running the terminal's enrolment dialogue; tests put a stand-in here, and
// an empty function restores the default.
using EnrollAttempt = std::function<nlohmann::ordered_json(const std::string& serial, const std::string& pin)>;
void set_enroll_attempt(EnrollAttempt attempt);

// How the terminals know the employee.
struct TerminalIdentity {
  std::string pin, name, card;
  int privilege = 0;
};
TerminalIdentity identity_of(const storage::Row& user);

// Writes the employee onto a terminal with this card and, when given, this password (none
// keeps the one the terminal has).
terminals::DeviceOp write_terminal_user(const TerminalIdentity& who, const std::string& card,
                                        const std::optional<std::string>& password);

// Starts a fingerprint enrolment on the first target: the employee goes onto every target first
// when it was never pushed. The reply: {"ok": true, "waiting": true}, or the reply of the push
// that failed. Throws Refusal for a terminal that is unknown, offline or unreachable.
nlohmann::ordered_json enroll_finger(std::int64_t user_id, const storage::Row& user, const TerminalIdentity& who,
                                     const std::vector<std::string>& targets, OnEvents on_outcome);

}  // namespace talvo::app::service::employees
