// The middleware chain every request passes, outermost first:
//   NetGate (connection hook) → gzip → audit_requests → require_session →
//   read_only_barrier → security_headers → CORS → routes.
#pragma once

#include "web/http.hpp"

#include <array>
#include <string>
#include <string_view>

namespace talvo::app::api {

// ---- network gate -----------------------------------------------------------------------

// The refusal body: exactly 35 bytes.
inline constexpr std::string_view NET_REFUSAL_BODY = R"({"error":"network access disabled"})";

// Admits or refuses a request or websocket handshake by the client's address.
class NetGate {
 public:
  web::GateDecision operator()(const web::Request& req) const;
  // The 403 reply with only content-type and content-length.
  static web::Response refusal();
  // 403 {"error":"host not allowed"}: a client that did not name the server by one of its
  // own names.
  static web::Response host_refusal();
};

// ---- layers ---------------------------------------------------------------------------------

// The minimum-version barrier: 403 {"ok":false,"error":...} for non-public API paths
// while the application state holds a breach.
web::Response read_only_barrier(web::Request& req, const web::Next& next);

// The eight security headers, set on every reply that passes this layer.
web::Response security_headers(web::Request& req, const web::Next& next);
inline constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "img-src 'self' data: blob:; connect-src 'self' ws: wss:; frame-src 'self' blob:; object-src 'none';";

// Cross-origin rules for the development origins.
inline constexpr std::array<std::string_view, 4> CORS_ORIGINS = {
    "http://localhost:3060", "http://127.0.0.1:3060", "http://localhost:5173", "http://127.0.0.1:5173"};
web::Response cors(web::Request& req, const web::Next& next);

// Where the request gate joins the chain (position 4).
void add_request_gate(web::App& app);
// Where the audit recorder joins the chain (position 3).
void add_audit_recorder(web::App& app);

// Registers the layers inside the routes' reach: CORS, security headers, barrier,
// request gate, audit recorder (each new one outside the previous).
void install_inner_layers(web::App& app);
// Registers compression and, outermost, the network gate.
void install_outer_layers(web::App& app);

}  // namespace talvo::app::api
