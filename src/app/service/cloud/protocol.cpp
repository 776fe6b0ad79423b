/*
 * Sends a push through an Opener and turns its outcome into true or false for the caller and, on
 * failure, into rows of the setting table. push_encoded checks the size and sends the body,
 * parse_reply and retry_after read the answer, and handle_response decides by status code, calling
 * backoff where a later retry makes sense. The state that outlives a call is in the settings: the
 * current back-off step is read back and doubled by the next failure. The remaining functions are
 * small text, header and time helpers around that path.
 */
#include "app/service/cloud/protocol.hpp"

#include "app/runtime/logs.hpp"
#include "base/json_text.hpp"
#include "app/storage/settings.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <limits>
#include <random>
#include <typeinfo>

namespace talvo::app::service::cloud {

namespace {

// Looked up at each use rather than held in a static, so logging is not touched while the program
// loads.
auto log() { return talvo::app::runtime::log("connector"); }

// The deepest nesting of arrays and objects read in a receiver's reply; a reply nested deeper
// reads as unreadable.
constexpr std::size_t MAX_REPLY_DEPTH = 64;

// A 2xx reply whose JSON is not an object.
struct ReplyShapeError : std::runtime_error {
  // A type of its own so that failure_kind can name it "reply"; that word, not this message, is
  // what gets recorded.
  ReplyShapeError() : std::runtime_error("the receiver's reply is not a JSON object") {}
};

// Null, zero and an empty array or object read as false, so the receiver's `ok` need not be a
// strict boolean: 1 passes as well as true.
bool truthy(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return v.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return !v.empty();
    default:
      return false;
  }
}

// Compares by value across JSON number types: 5 and 5.0 both match 5, while the text "5" and true
// match nothing.
bool equals_number(const nlohmann::json& v, std::int64_t expected) {
  if (v.is_number_integer()) return v.get<std::int64_t>() == expected;
  if (v.is_number_unsigned()) return expected >= 0 && v.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  if (v.is_number_float()) return v.get<double>() == static_cast<double>(expected);
  return false;
}

// A whole number from text: optional blanks and sign, digits; saturates instead of overflowing.
std::optional<std::int64_t> whole_number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A sign with nothing after it is not a number.
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once v reaches a tenth of the maximum, further digits are still checked but no longer added.
    // The result is then merely very large, and negating it cannot overflow either.
    if (v < std::numeric_limits<std::int64_t>::max() / 10) v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// The 429 body's `retry_after` as whole seconds (a fraction cut toward zero); 0 when unusable.
std::int64_t body_retry_after(const nlohmann::json& data) {
  // parse_reply hands on whatever valid JSON came, so a 429 body may be an array or a plain value.
  if (!data.is_object()) return 0;
  auto it = data.find("retry_after");
  if (it == data.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1ull << 62));
  if (it->is_number_float()) {
    const double d = std::trunc(it->get<double>());
    if (!std::isfinite(d)) return 0;
    // Converting a double outside the range of int64 is undefined, so huge values are cut to 2^62
    // in either direction first. An ordinary 2.9 becomes 2, and 0.5 becomes 0, which the caller
    // treats as no wait given.
    return d > 4e18 ? (std::int64_t{1} << 62) : d < -4e18 ? -(std::int64_t{1} << 62) : static_cast<std::int64_t>(d);
  }
  if (it->is_string()) return whole_number(it->get<std::string>()).value_or(0);
  return 0;
}

// For log lines: a missing key shows as None, while a key present with a null value shows as null.
std::string shown(const nlohmann::json& data, const char* key) {
  if (!data.is_object()) return "None";
  auto it = data.find(key);
  return it == data.end() ? "None" : it->dump();
}

}  // namespace

// Built on first use and shared from then on; the reference stays valid until the program ends.
const Options& default_options() {
  static const Options o;
  return o;
}

// Wall-clock time, because backoff stores the result as an absolute moment, and a steady clock's
// reading would mean nothing after a reboot.
double epoch_now() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

std::string get_setting(storage::Connection& conn, const std::string& key, const std::string& fallback) {
  auto row = conn.query_one("SELECT value FROM setting WHERE key=?", {key});
  if (!row) return fallback;
  // A row holding NULL reads as empty text, not as the fallback, which stands for a missing row
  // alone.
  return (*row)[0].is_null() ? std::string() : (*row)[0].as_text();
}

void set_setting(storage::Connection& conn, const std::string& key, const std::string& value) {
  storage::set_setting(conn, key, value);
}

std::string trim_base_url(const std::string& url) {
  // Blanks and trailing "/" alternately, until neither is left ("http://h/ / " reads as "http://h").
  std::string s = url;
  for (;;) {
    const std::size_t before = s.size();
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    // Nothing but blanks is left, or nothing at all; this also keeps npos out of the substr below.
    if (first == std::string::npos) return {};
    s = s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.size() == before) return s;
  }
}

HeaderList request_headers(const std::string& token, bool push) {
  HeaderList h;
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  h.emplace_back("X-Connector-Protocol", PROTOCOL_HEADER);
  // Without this, curl would label a body given through CURLOPT_POSTFIELDS as form data.
  if (push) h.emplace_back("Content-Type", "application/json");
  return h;
}

std::string encode_body(const ordered_json& payload) { return base::compact_ascii_json(payload); }

std::string site_of_url(const std::string& url) {
  static const std::string mark = "/v1/sites/";
  const auto at = url.find(mark);
  if (at == std::string::npos) return "?";
  const auto start = at + mark.size();
  const auto end = url.find('/', start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

nlohmann::json parse_reply(const HttpResponse& res) {
  // The opener drops the body of an overlong reply, so a 2xx of that kind arrives here as an empty
  // object and is later judged an incomplete acceptance.
  if (!res.body_complete || res.body.empty()) return nlohmann::json::object();
  // Parts of the reply are written out for the log and the error text, which recurses as deep
  // as the reply nests: a reply nested deeper than any receiver sends is not read.
  if (base::json_depth(res.body) > MAX_REPLY_DEPTH) return nlohmann::json::object();
  // With exceptions turned off, bad JSON comes back as a discarded value, which must be replaced
  // before anyone reads it.
  auto v = nlohmann::json::parse(res.body, nullptr, false);
  if (v.is_discarded()) return nlohmann::json::object();
  return v;
}

// Relies on the exception's dynamic type, so callers must catch by reference; a copy sliced to
// std::exception would end up as "runtime".
std::string failure_kind(const std::exception& e) {
  if (dynamic_cast<const storage::DbError*>(&e)) return "database";
  if (dynamic_cast<const ReplyShapeError*>(&e)) return "reply";
  if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "json";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "memory";
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "filesystem";
  return "runtime";
}

std::int64_t retry_after(const HeaderList& headers) {
  for (const auto& [k, v] : headers) {
    // Eleven is the length of "retry-after"; checking it first keeps the index below inside the
    // literal.
    if (k.size() != 11) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) same = std::tolower(static_cast<unsigned char>(k[i])) == "retry-after"[i];
    if (!same) continue;
    const auto n = whole_number(v);
    // The first matching header decides. The HTTP-date form does not read as a whole number and so
    // gives 0, leaving the choice to the 429 handling.
    return n && *n > 0 ? *n : 0;
  }
  return 0;
}

std::string sanitized(int code, const nlohmann::json& body) {
  if (body.is_object() && !body.empty()) {
    auto err = body.find("error");
    if (err != body.end() && err->is_object()) {
      auto c = err->find("code");
      std::string code_text;
      // A text code is used bare and other types as JSON: 422 with {"error":{"code":"bad_site"}}
      // gives "422 bad_site".
      if (c != err->end()) code_text = c->is_string() ? c->get<std::string>() : c->dump();
      return std::to_string(code) + " " + code_text;
    }
  }
  return std::to_string(code);
}

void backoff(storage::Connection& conn, std::optional<std::int64_t> seconds) {
  std::int64_t step = 0;
  if (seconds) {
    step = *seconds;
  } else {
    // A stored step that does not read as a number counts as none.
    std::int64_t p = whole_number(get_setting(conn, "cloud_backoff_s")).value_or(0);
    // A wait imposed by a 429 is stored too and may be far above the ceiling; clamping brings it
    // back into the schedule and keeps the doubling from overflowing.
    p = std::clamp<std::int64_t>(p, 0, BACKOFF_CEILING);
    // From nothing stored the steps run 2, 4, 8 and so on to 256, then stay at 300.
    step = std::min(std::max(BACKOFF_FLOOR, 2 * p), BACKOFF_CEILING);
  }
  // One generator per thread, seeded once, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const double r = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  // Jitter only lengthens the wait, by less than a quarter and in whole seconds: a step of 300
  // gains 0 to 74, while steps of 2 and 4 gain nothing.
  const auto jitter = static_cast<std::int64_t>(static_cast<double>(step) * r * JITTER_FRACTION);
  // The step is stored without its jitter so that the next doubling starts from the plain value:
  // after an imposed wait of 30 the next step is 60.
  cloud::set_setting(conn, "cloud_backoff_s", std::to_string(step));
  cloud::set_setting(conn, "cloud_connector_state", "backoff");
  cloud::set_setting(conn, "cloud_next_attempt_at", fmt::format("{:.6f}", epoch_now() + static_cast<double>(step + jitter)));
}

bool handle_response(storage::Connection& conn, int code, const nlohmann::json& data, const std::string& site_id,
                     std::int64_t expected, std::int64_t retry_after_s) {
  if (code >= 200 && code <= 299) {
    // push_encoded catches this and records it as an unexpected error of kind "reply".
    if (!data.is_object()) throw ReplyShapeError();
    const auto ok = data.find("ok");
    const auto acc = data.find("accepted");
    // A partial acceptance is a failure of the whole push: 499 accepted of 500 expected returns
    // false.
    if (ok != data.end() && truthy(*ok) && acc != data.end() && equals_number(*acc, expected)) {
      log()->debug("push site {}: {} accepted={}", site_id, code, acc->dump());
      // Acceptance writes no settings here; an earlier error, state or back-off step is left as it
      // was.
      return true;
    }
    log()->warn("push site {}: {} incomplete accepted={} expected={}", site_id, code, shown(data, "accepted"), expected);
    // Neither the connector state nor the back-off changes here, unlike after a 429 or a server
    // error.
    cloud::set_setting(conn, "cloud_connector_error", "incomplete acceptance");
    return false;
  }
  const std::string text = sanitized(code, data);
  log()->warn("push site {}: {}", site_id, text);
  if (code == 401) {
    cloud::set_setting(conn, "cloud_connector_state", "paused_auth");
    cloud::set_setting(conn, "cloud_connector_error", "authentication rejected");
  } else if (code == 403) {
    cloud::set_setting(conn, "cloud_connector_state", "paused_auth");
    cloud::set_setting(conn, "cloud_connector_error", text);
  } else if (code == 426) {
    cloud::set_setting(conn, "cloud_connector_state", "paused_protocol");
    cloud::set_setting(conn, "cloud_connector_error", "protocol mismatch");
  } else if (code == 429) {
    // The header wins over the body. With no header and a body asking for 0.5, the wait becomes 0
    // and then the default of 30.
    std::int64_t wait = retry_after_s > 0 ? retry_after_s : body_retry_after(data);
    if (wait <= 0) wait = RATE_LIMIT_DEFAULT;
    if (wait > RATE_LIMIT_MAX) {
      log()->warn("push site {}: the receiver asked to wait {} s; waiting {} s", site_id, wait, RATE_LIMIT_MAX);
      wait = RATE_LIMIT_MAX;
    }
    backoff(conn, wait);
    cloud::set_setting(conn, "cloud_connector_error", "rate limited");
  } else if (code >= 500 && code <= 599) {
    backoff(conn);
    cloud::set_setting(conn, "cloud_connector_error", "server error " + std::to_string(code));
  } else {
    // Other codes, including redirects, which the opener does not follow, leave only an error
    // text: no pause and no back-off.
    cloud::set_setting(conn, "cloud_connector_error", text);
  }
  return false;
}

bool push_url(storage::Connection& conn, const Opener& opener, const std::string& url, const std::string& token,
              const ordered_json& payload, std::int64_t expected, std::chrono::milliseconds timeout) {
  return push_encoded(conn, opener, url, token, encode_body(payload), expected, timeout);
}

bool push_encoded(storage::Connection& conn, const Opener& opener, const std::string& url, const std::string& token,
                  const std::string& body, std::int64_t expected, std::chrono::milliseconds timeout) {
  // Measured on the encoded bytes, where a non-ASCII character takes at least six. Exactly 2097152
  // bytes still goes out; one more is refused before anything is sent.
  if (body.size() > MAX_BODY_BYTES) {
    cloud::set_setting(conn, "cloud_connector_error", "payload too large");
    return false;
  }
  HttpResponse res;
  try {
    // curl reads the body in place without copying it, so it must stay unchanged until the call
    // returns.
    res = opener.request("PUT", url, request_headers(token, true), &body, timeout);
  } catch (const NetworkError& e) {
    backoff(conn);
    cloud::set_setting(conn, "cloud_connector_error", "network error: " + e.kind());
    return false;
  } catch (const Cancelled&) {
    // This handler must stand before the one for std::exception, from which Cancelled derives, or
    // a shutdown would be recorded as an error.
    throw;  // the caller stops: nothing is known of this push, nothing is recorded
  } catch (const std::exception& e) {
    cloud::set_setting(conn, "cloud_connector_error", "unexpected error: " + failure_kind(e));
    return false;
  }
  const nlohmann::json data = parse_reply(res);
  const std::int64_t wait = retry_after(res.headers);
  if (res.status >= 200 && res.status <= 299) {
    try {
      return handle_response(conn, res.status, data, site_of_url(url), expected, wait);
    } catch (const std::exception& e) {
      cloud::set_setting(conn, "cloud_connector_error", "unexpected error: " + failure_kind(e));
      return false;
    }
  }
  // Outside the try on purpose of the contract: a settings write that fails while a refusal is
  // handled reaches the caller.
  return handle_response(conn, res.status, data, site_of_url(url), expected, wait);
}

}  // namespace talvo::app::service::cloud
