// What the enrolment route does with one employee on its terminals: a fingerprint enrolment,
// a cancelled capture, or a change of card, password or PIN.
#pragma once

#include "app/service/employees/enrolment.hpp"
#include "app/service/employees/refusals.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace talvo::app::service::employees {

// One request: its kind ("finger", "cancel", "clear_card", "clear_password", "card",
// "password", "pin"), the value it carries, and the terminal chosen ("": the employee's own).
struct EnrollRequest {
  std::string type;
  std::string value;
  std::string device_serial;
};

// Carries the request out on every target, in target order, and gives the reply: for a
// change of several terminals {"ok", "result" | "error", "results"} (and "changed" for a
// PIN). Throws Refusal for an employee outside `scope` or unknown, no target, an unknown kind
// and a value the kind cannot take. A fingerprint outcome goes to `on_outcome` later.
nlohmann::ordered_json enroll(std::int64_t user_id, const Scope& scope, const EnrollRequest& request,
                              const OnEvents& on_outcome);

}  // namespace talvo::app::service::employees
