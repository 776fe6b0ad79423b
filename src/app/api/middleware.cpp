#include "app/api/middleware.hpp"

#include "app/api/audit.hpp"
#include "app/api/access.hpp"
#include "app/api/gate.hpp"
#include "app/api/app_state.hpp"
#include "app/api/version.hpp"
#include "app/api/storage_faults.hpp"
#include "app/service/policy/network.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cctype>

namespace talvo::app::api {

// ---- network gate -------------------------------------------------------------------------

web::Response NetGate::refusal() {
  web::Response r;
  r.status = 403;
  r.headers.set("content-type", "application/json");
  r.headers.set("content-length", std::to_string(NET_REFUSAL_BODY.size()));
  r.body = std::string(NET_REFUSAL_BODY);
  return r;
}

web::Response NetGate::host_refusal() {
  web::Response r;
  r.status = 403;
  r.headers.set("content-type", "application/json");
  r.body = R"({"error":"host not allowed"})";
  r.headers.set("content-length", std::to_string(r.body.size()));
  return r;
}

web::GateDecision NetGate::operator()(const web::Request& req) const {
  web::GateDecision d;
  if (!service::policy::net_allowed(req.client_host)) {
    d.admit = false;
    d.refusal = refusal();
    d.ws_close_code = 1008;
    return d;
  }
  // A page served under some other name that resolves to this machine (DNS rebinding) would
  // count as same-origin here: every client must name the server by one of its own names.
  if (!service::policy::host_allowed(req.header("Host"), req.client_host)) {
    d.admit = false;
    d.refusal = host_refusal();
    d.ws_close_code = 1008;
  }
  return d;
}

// ---- minimum-version barrier ---------------------------------------------------------------

web::Response read_only_barrier(web::Request& req, const web::Next& next) {
  const AppState& st = app_state();
  if (!st.breach()) return next(req);
  if (!req.path.starts_with("/api") || is_public_api(req.path)) return next(req);
  const std::string wanted = st.min_version.empty() ? "latest" : st.min_version;
  nlohmann::ordered_json body;
  body["ok"] = false;
  body["error"] = std::string("Version ") + VERSION + " is no longer supported — upgrade to " + wanted;
  return web::Response::json(body, 403);
}

// ---- security headers -------------------------------------------------------------------------

namespace {

// The eight headers in their order, made once.
const std::vector<std::pair<std::string, std::string>> SECURITY_HEADERS = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "same-origin"},
    {"X-XSS-Protection", "0"},
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=(), usb=()"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Content-Security-Policy", CONTENT_SECURITY_POLICY},
};

}  // namespace

web::Response security_headers(web::Request& req, const web::Next& next) {
  web::Response r = next(req);
  for (const auto& [name, value] : SECURITY_HEADERS) r.headers.set(name, value);
  return r;
}

// ---- CORS ------------------------------------------------------------------------------------------

namespace {

bool origin_allowed(const std::string& origin) {
  return std::find(CORS_ORIGINS.begin(), CORS_ORIGINS.end(), origin) != CORS_ORIGINS.end();
}

void add_vary_origin(web::Response& r) {
  auto vary = r.headers.get("Vary");
  if (!vary || vary->empty()) {
    r.headers.set("Vary", "Origin");
  } else if (vary->find("Origin") == std::string::npos) {
    r.headers.set("Vary", *vary + ", Origin");
  }
}

// "scheme://host:port" with the scheme's default port left out, lower case.
std::string normal_origin(std::string origin) {
  origin = base::lower(origin);
  if (origin.starts_with("http://") && origin.ends_with(":80")) origin.resize(origin.size() - 3);
  else if (origin.starts_with("https://") && origin.ends_with(":443")) origin.resize(origin.size() - 4);
  return origin;
}

// The origin a page served by this server has: the scheme, host and port of the request.
bool same_origin(const web::Request& req, const std::string& origin) {
  const auto host = req.header("Host");
  if (!host || host->empty()) return false;
  const std::string mine = normal_origin("http://" + *host);
  return normal_origin(origin) == mine;
}

bool state_changing(const std::string& method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

}  // namespace

web::Response cors(web::Request& req, const web::Next& next) {
  const auto origin = req.header("Origin");
  if (!origin) return next(req);
  // A page of another site may not make this server change anything, whatever the body says.
  if (state_changing(req.method) && !origin_allowed(*origin) && !same_origin(req, *origin)) {
    return web::Response::json(nlohmann::json{{"detail", "Cross-site request refused"}}, 403);
  }

  const bool preflight = req.method == "OPTIONS" && req.header("Access-Control-Request-Method").has_value();
  if (preflight) {
    if (!origin_allowed(*origin)) {
      web::Response r = web::Response::text("Disallowed CORS origin", 400);
      add_vary_origin(r);
      return r;
    }
    web::Response r = web::Response::text("OK", 200);
    r.headers.set("Access-Control-Allow-Origin", *origin);
    r.headers.set("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    r.headers.set("Access-Control-Max-Age", "600");
    if (auto wanted = req.header("Access-Control-Request-Headers"); wanted && !wanted->empty()) {
      r.headers.set("Access-Control-Allow-Headers", *wanted);  // every request header is allowed
    }
    add_vary_origin(r);
    return r;
  }

  web::Response r = next(req);
  if (origin_allowed(*origin)) {
    r.headers.set("Access-Control-Allow-Origin", *origin);
    add_vary_origin(r);
  }
  return r;
}

// ---- assembling the chain ---------------------------------------------------------------------------

void add_request_gate(web::App& app) {
  // The request gate (session, role, security PIN) joins here, between the audit
  // recorder and the minimum-version barrier.
  app.add_middleware(require_session);
}

void add_audit_recorder(web::App& app) {
  // The audit recorder joins here, just inside compression, so the refusals of the
  // request gate and the barrier are recorded with their status.
  app.add_middleware(audit_requests);
}

void install_inner_layers(web::App& app) {
  // Innermost: storage faults of the routes become their 503 refusal, which the layers
  // outside then treat like any route's reply.
  app.add_middleware(storage_faults);
  app.add_middleware(cors);
  app.add_middleware(security_headers);
  app.add_middleware(read_only_barrier);
  add_request_gate(app);
  add_audit_recorder(app);
}

void install_outer_layers(web::App& app) {
  app.enable_gzip(1024);
  app.set_connection_hook(NetGate{});
  // The same rule once per connection, when it is accepted: a refused client then holds none
  // of the slots that admitted clients need.
  app.set_address_hook([](const std::string& host) -> std::optional<web::Response> {
    if (service::policy::net_allowed(host)) return std::nullopt;
    return NetGate::refusal();
  });
}

}  // namespace talvo::app::api
