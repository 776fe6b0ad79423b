// What the two files of the terminal route group share: the terminal and peer access in
// effect, the refusal of department-limited operators, the answer to the terminal services'
// refusals, and the routes of the information panels, status and operations on one terminal.
#pragma once

#include "app/api/gate.hpp"
#include "app/api/reply.hpp"
#include "app/api/routers/devices.hpp"
#include "app/service/terminals/registry.hpp"
#include "web/http.hpp"

#include <optional>

namespace talvo::app::api::routers::devices {

// The access set by set_terminals / set_peers, its empty members filled with the real services.
Terminals terminals();
Peers peers();

// Set when the caller is limited to departments: such an operator works on its employees,
// never on a terminal as a whole.
std::optional<web::Response> whole_terminal_refusal(const web::Request& req);

// Runs one call into the terminal services and answers their refusals: a keyed move with 403,
// any other with {"ok": false, "error"}.
template <class F>
web::Response answered(F&& call) {
  try {
    return call();
  } catch (const service::terminals::KeyedMoveRefusal& e) {
    return gate_error(403, e.what());
  } catch (const service::terminals::TerminalRefusal& e) {
    return refuse(e.what());
  }
}

web::Response device_info(web::Request& req);
web::Response device_status(web::Request& req);
web::Response set_clock(web::Request& req);
web::Response device_command(web::Request& req);
web::Response full_sync(web::Request& req);
web::Response clone_device(web::Request& req);
web::Response wake(web::Request& req);

}  // namespace talvo::app::api::routers::devices
