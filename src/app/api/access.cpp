/*
 * Decides who a request comes from and what it may reach. A session token is parsed and checked
 * for age first. The server secret used as a token is answered at once, while any other token
 * needs an operator row whose password hash reproduces its signature. Answers from rows, refusals
 * included, are kept in one mutex-guarded cache that holds only while the database path, file
 * identity and row generation stay the same. The resulting identity travels in the request state,
 * where the department scoping reads it. Security-PIN proofs are a separate signed text, checked
 * without the database.
 */
#include "app/api/access.hpp"
#include "app/api/session_cache.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"

#include "app/runtime/paths.hpp"
#include "app/storage/credentials.hpp"
#include "app/storage/db.hpp"
#include "app/storage/kept.hpp"
#include "app/storage/settings.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace talvo::app::api {

namespace st = talvo::app::storage;

namespace {

// Plain text comparison with no notion of path segments: a prefix without a closing slash also
// matches longer names that begin with it.
bool starts_with_any(std::string_view path, const auto& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return path.starts_with(p); });
}

std::int64_t now_whole() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Keeps the fraction of a second, so ages are measured finely although issue times are written in
// whole seconds.
double now_exact() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string session_signature(std::string_view secret, std::string_view name, std::int64_t issued,
                              std::string_view password_hash) {
  std::string msg;
  msg.append(SESSION_LABEL).append(name).append(":").append(std::to_string(issued)).append(":");
  // Mixing in a tag of the password hash ties the token to the current password: once the stored
  // hash changes, signatures made before no longer match.
  msg.append(password_tag(password_hash));
  return base::hmac_sha256_hex(secret, msg);
}

std::string proof_signature(std::string_view secret, std::string_view name, std::int64_t issued) {
  std::string msg;
  msg.append(PIN_LABEL).append(name).append(":").append(std::to_string(issued));
  return base::hmac_sha256_hex(secret, msg);
}

std::string db_path() { return runtime::DB.string(); }

}  // namespace

// Exact match, unlike the prefix tests below: a longer path under a public one is not public.
bool is_public_api(std::string_view path) {
  return std::find(PUBLIC_API.begin(), PUBLIC_API.end(), path) != PUBLIC_API.end();
}
bool is_admin_only(std::string_view path) { return starts_with_any(path, ADMIN_ONLY_PREFIXES); }
bool is_pin_protected(std::string_view path) { return starts_with_any(path, PIN_PROTECTED_PREFIXES); }

void attach_identity(web::Request& req, Identity id) { req.state[IDENTITY_STATE_KEY] = std::move(id); }

const Identity* request_identity(const web::Request& req) {
  const auto it = req.state.find(IDENTITY_STATE_KEY);
  if (it == req.state.end()) return nullptr;
  // The pointer form of any_cast gives null on another type instead of throwing. The result points
  // into the request's state, so it must not be used after that entry is replaced or the request
  // is gone.
  return std::any_cast<Identity>(&it->second);
}

// ---- server secret ---------------------------------------------------------------------

std::string load_or_create(const std::string& path) {
  auto conn = st::connect(path);
  const auto settings = st::get_settings(conn);
  const auto it = settings.find(std::string(TOKEN_KEY));
  std::string secret = it == settings.end() ? std::string() : it->second;
  // A stored empty value counts as missing, because _read_token refuses every token under an empty
  // secret. The new one is saved before it is returned, so later calls read the same secret.
  if (secret.empty()) {
    secret = base::random_hex(16);
    st::set_setting(conn, std::string(TOKEN_KEY), secret);
  }
  return secret;
}

std::string load_or_create() { return load_or_create(db_path()); }

// ---- session tokens ----------------------------------------------------------------------

std::string password_tag(std::string_view password_hash) { return base::sha256_hex(password_hash).substr(0, 16); }

std::string make_session(std::string_view username, std::string_view secret, std::string_view password_hash,
                         std::optional<std::int64_t> issued) {
  const std::int64_t at = issued.value_or(now_whole());
  std::string token(username);
  // The token reads name:issued:signature. For "ann" issued at 1000 it starts with "ann:1000:",
  // and _read_token takes it apart in that order.
  token.append(":").append(std::to_string(at)).append(":").append(session_signature(secret, username, at, password_hash));
  return token;
}

std::string make_session(std::string_view username, std::string_view secret) {
  auto conn = st::connect(db_path());
  const auto op = st::get_operator(conn, username);
  conn.close();
  if (!op) throw std::runtime_error("no such operator");
  return make_session(username, secret, op->password_hash);
}

std::optional<TokenClaim> _read_token(std::string_view token, std::string_view secret, double now) {
  // Without a server secret no token can be checked.
  if (token.empty() || secret.empty()) return std::nullopt;
  // The server secret itself serves as a token. It has no issue time, so it skips the age limit
  // below, and the flag tells _signature_ok that there is no signature to compare.
  if (base::constant_time_equal(token, secret)) {
    return TokenClaim{std::string(SHARED_OPERATOR), 0, {}, true};
  }
  const auto parts = base::split(token, ':', 2);
  if (parts.size() < 3) return std::nullopt;
  const auto issued = base::parse_int(parts[1]);
  if (!issued) return std::nullopt;
  // A token aged exactly SESSION_TTL still passes. The signature is not checked here, so a
  // returned claim proves nothing until _signature_ok has agreed.
  if (now - static_cast<double>(*issued) > static_cast<double>(SESSION_TTL)) return std::nullopt;
  return TokenClaim{std::string(parts[0]), *issued, std::string(parts[2]), false};
}

bool _signature_ok(const TokenClaim& claim, std::string_view secret, std::string_view password_hash) {
  if (claim.server_secret) return true;
  return base::constant_time_equal(session_signature(secret, claim.name, claim.issued, password_hash), claim.signature);
}

std::optional<std::string> _verify_token(std::string_view token, std::string_view secret,
                                         std::string_view password_hash, std::optional<double> now) {
  // Uses the password hash the caller supplies and touches neither database nor cache, so it
  // cannot tell whether the operator is still active.
  const auto claim = _read_token(token, secret, now.value_or(now_exact()));
  if (!claim || !_signature_ok(*claim, secret, password_hash)) return std::nullopt;
  return claim->name;
}

std::optional<std::string> resolve(std::string_view token, std::string_view secret) {
  const auto id = resolve_scope(token, secret);
  if (!id) return std::nullopt;
  return id->operator_name;
}

namespace {

// What the operator rows said of the tokens seen lately: the identity, or none for a token
// that no active operator's row confirms (see session_cache.hpp).
struct SessionCache {
  std::mutex m;
  std::string path;
  st::FileIdentity file;
  // The path, file and generation describe the whole map, not single entries: when one of them
  // differs, every answer in it is out of date.
  std::uint64_t generation = 0;
  // By secret and token: the signature depends on both.
  std::unordered_map<std::string, std::optional<Identity>> known;
};

constexpr std::size_t SESSION_CACHE_MAX = 1024;

SessionCache& session_cache() {
  static auto* cache = new SessionCache;  // outlives every thread that may still ask
  return *cache;
}

std::string cache_key(std::string_view secret, std::string_view token) {
  std::string key(secret);
  key.push_back('\n');
  key.append(token);
  return key;
}

// The stamp a cached answer is checked against, taken before the row is read.
struct SessionStamp {
  std::string path;
  std::optional<st::FileIdentity> file;
  std::uint64_t generation = 0;
};

// Must be taken before the row is read. If the row changes in between, the answer is filed under
// the older generation and the next lookup misses; a stamp taken afterwards would make the old
// answer look current.
SessionStamp session_stamp() { return {db_path(), st::file_identity(db_path()), st::operator_row_generation()}; }

// Two levels of optional: an empty outer one means nothing is known and the row must be read,
// while an outer one holding an empty inner one is a remembered refusal.
std::optional<std::optional<Identity>> cached_answer(const SessionStamp& stamp, const std::string& key) {
  if (!stamp.file) return std::nullopt;
  SessionCache& c = session_cache();
  std::lock_guard lock(c.m);
  if (c.path != stamp.path || c.file != *stamp.file || c.generation != stamp.generation) return std::nullopt;
  const auto it = c.known.find(key);
  if (it == c.known.end()) return std::nullopt;
  return it->second;
}

void remember_answer(const SessionStamp& stamp, const std::string& key, const std::optional<Identity>& answer) {
  if (!stamp.file) return;
  SessionCache& c = session_cache();
  std::lock_guard lock(c.m);
  // A changed stamp or a full map drops all entries at once; with 1024 kept, the next answer
  // stored starts a new map. A slower thread may set an older stamp here, which only makes lookups
  // with the newer stamp miss.
  if (c.path != stamp.path || c.file != *stamp.file || c.generation != stamp.generation ||
      c.known.size() >= SESSION_CACHE_MAX) {
    c.known.clear();
    c.path = stamp.path;
    c.file = *stamp.file;
    c.generation = stamp.generation;
  }
  c.known[key] = answer;
}

// The identity the operator's row gives a token whose format and age are good.
std::optional<Identity> identity_from_row(const TokenClaim& claim, std::string_view secret) {
  std::optional<st::Row> row;
  {
    auto conn = st::connect(db_path());
    row = conn.query_one("SELECT role, dept_ids, password_hash FROM operator WHERE username=? AND active=1",
                         {st::Value(claim.name)});
  }
  if (!row) return std::nullopt;
  // The signature can only be checked now, since it depends on the hash in the row.
  if (!_signature_ok(claim, secret, row->value_or<std::string>("password_hash", ""))) return std::nullopt;

  Identity id;
  id.operator_name = claim.name;
  id.role = row->value_or<std::string>("role", "");
  const auto stored = row->get<std::optional<std::string>>("dept_ids");
  // An admin is never narrowed, even if the column holds departments. Leaving dept_ids unset means
  // no department limit in scoped_pins.
  if (id.role != "admin" && stored && !stored->empty()) id.dept_ids = st::parse_dept_ids(*stored);
  return id;
}

}  // namespace

std::optional<std::optional<Identity>> cached_scope(std::string_view token, std::string_view secret,
                                                    std::optional<double> now) {
  const auto claim = _read_token(token, secret, now.value_or(now_exact()));
  // A definite refusal, wrapped so that the outer optional is set. Only the cache lookup below can
  // return an empty outer one, which tells the caller that resolve_scope has to read the database.
  if (!claim || claim->name.empty()) return std::optional<Identity>();
  if (claim->server_secret) return std::optional<Identity>(Identity{std::string(SHARED_OPERATOR), "admin", std::nullopt, true});
  return cached_answer(session_stamp(), cache_key(secret, token));
}

std::optional<Identity> resolve_scope(std::string_view token, std::string_view secret, std::optional<double> now) {
  // The age is checked on each call before the cache is asked, so a remembered identity cannot
  // outlive its token.
  const auto claim = _read_token(token, secret, now.value_or(now_exact()));
  if (!claim || claim->name.empty()) return std::nullopt;
  if (claim->server_secret) return Identity{std::string(SHARED_OPERATOR), "admin", std::nullopt, true};

  const SessionStamp stamp = session_stamp();
  const std::string key = cache_key(secret, token);
  if (auto known = cached_answer(stamp, key)) return std::move(*known);
  auto id = identity_from_row(*claim, secret);
  remember_answer(stamp, key, id);
  return id;
}

std::optional<std::vector<std::string>> scoped_pins(const web::Request& req) {
  const Identity* id = request_identity(req);
  // No value means no department limit applies, also when the request carries no identity. An
  // empty list is different: there is a limit and no user falls within it.
  if (!id || !id->dept_ids) return std::nullopt;
  std::string sql = "SELECT pin FROM user WHERE dept_id IN (";
  st::Params params;
  for (std::size_t i = 0; i < id->dept_ids->size(); ++i) {
    // One placeholder per department, with the ids bound separately: departments 3, 5 and 8 give
    // "IN (?,?,?)".
    sql += i ? ",?" : "?";
    params.emplace_back(static_cast<long long>((*id->dept_ids)[i]));
  }
  sql += ")";
  auto conn = st::connect(db_path());
  std::vector<std::string> pins;
  for (const auto& r : conn.query(sql, params)) pins.push_back(r.value_or<std::string>("pin", ""));
  return pins;
}

// ---- security-PIN proofs -------------------------------------------------------------------

std::string make_pin_proof(std::string_view secret, std::string_view username, std::int64_t ttl,
                           std::optional<std::int64_t> issued) {
  const std::int64_t at = issued.value_or(now_whole());
  std::string proof(username);
  // The proof reads name:issued:signature:ttl, so "ann" issued at 1000 for 300 seconds starts with
  // "ann:1000:" and ends with ":300".
  proof.append(":").append(std::to_string(at)).append(":").append(proof_signature(secret, username, at));
  proof.append(":").append(std::to_string(ttl));
  return proof;
}

bool check_pin_proof(std::string_view token, std::string_view secret, std::string_view username,
                     std::optional<double> now) {
  if (secret.empty()) return false;
  try {
    const auto parts = base::split(token, ':', 3);
    if (parts.size() < 4) return false;
    const auto issued = base::parse_int(parts[1]);
    const auto ttl = base::parse_int(parts[3]);
    if (!issued || !ttl) return false;
    // A proof counts only for the operator it was made for, so one issued to another name is
    // refused before its signature is looked at.
    if (parts[0] != username) return false;
    const double age = now.value_or(now_exact()) - static_cast<double>(*issued);
    // The smaller limit wins: the proof's own ttl can shorten its life but never stretch it past
    // PIN_TTL. With a ttl of 60, an age of 60 passes and 60.5 does not.
    if (age > static_cast<double>(std::min(*ttl, PIN_TTL))) return false;
    return base::constant_time_equal(proof_signature(secret, parts[0], *issued), parts[2]);
  } catch (...) {
    // Any exception while reading the proof counts as a refusal, so callers only have to handle
    // true or false.
    return false;
  }
}

}  // namespace talvo::app::api
