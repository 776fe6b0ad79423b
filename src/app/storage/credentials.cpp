/*
 * Stores and checks operator accounts, their password hashes, one-time recovery codes and
 * department scopes through a connection the caller supplies. Passwords go through one PBKDF2
 * routine for both hashing and verifying, and recovery codes are kept only as SHA-256 digests.
 * Functions that change an operator row commit first and then raise a process-wide generation
 * number, which session holders can compare with the one they remember. A second process-wide
 * counter records PBKDF2 runs. Department scopes travel as JSON text, where NULL means no limit
 * and an empty list means no department at all.
 */
#include "app/storage/credentials.hpp"

#include "base/crypto.hpp"
#include "base/text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace talvo::app::storage {

using base::to_hex;
using base::trim;

namespace {

// A decimal whole number with an optional sign and surrounding blanks.
std::optional<std::int64_t> parse_whole(std::string_view s) {
  return base::parse_int(base::trim(s));
}

}  // namespace

// ---- password hashes ----------------------------------------------------------------

namespace {
// Relaxed ordering is enough here: the number is a plain tally and no other data is published
// through it.
std::atomic<std::uint64_t> g_digests{0};
}  // namespace

std::uint64_t password_digests_computed() { return g_digests.load(std::memory_order_relaxed); }

// The salt goes into PBKDF2 as its text characters, not as bytes decoded from hex, so verification
// must pass back exactly the text stored before the dollar sign. The iteration count is not part
// of the result, so changing PBKDF2_ITERATIONS stops existing hashes from matching.
std::string hash_password(std::string_view password, std::string_view salt) {
  std::string s = salt.empty() ? base::random_hex(16) : std::string(salt);
  g_digests.fetch_add(1, std::memory_order_relaxed);
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()),
                        PBKDF2_ITERATIONS, EVP_sha256(), sizeof out, out) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return s + "$" + base::to_hex(out, sizeof out);
}

// Splits the stored value at its first dollar sign, hashes the entered password with that salt and
// compares only the digest parts. A value without a dollar sign or with an empty salt returns
// before any digest is computed, so it does not raise the digest counter.
bool verify_password(std::string_view password, std::string_view stored) {
  const auto dollar = stored.find('$');
  if (dollar == std::string_view::npos) return false;
  const std::string_view salt = stored.substr(0, dollar);
  const std::string_view digest = stored.substr(dollar + 1);
  // An empty salt part would mean a fresh random salt: such a value never matches.
  if (salt.empty()) return false;
  const std::string computed = hash_password(password, salt);
  return base::constant_time_equal(std::string_view(computed).substr(computed.find('$') + 1), digest);
}

// ---- operators ---------------------------------------------------------------------------

nlohmann::ordered_json to_json(const OperatorSummary& op) {
  nlohmann::ordered_json j;
  j["username"] = op.username;
  j["role"] = op.role;
  j["active"] = op.active;
  j["created_at"] = op.created_at;
  return j;
}

std::int64_t operator_count(Connection& conn) {
  auto row = conn.query_one("SELECT COUNT(*) FROM operator WHERE active=1");
  return row ? row->get<std::int64_t>(std::size_t{0}) : 0;
}

std::vector<OperatorSummary> list_operators(Connection& conn) {
  std::vector<OperatorSummary> out;
  for (const auto& r :
       conn.query("SELECT username, role, active, created_at FROM operator ORDER BY created_at ASC")) {
    OperatorSummary op;
    op.username = r.value_or<std::string>("username", "");
    op.role = r.value_or<std::string>("role", "");
    op.active = r.value_or<std::int64_t>("active", 0);
    op.created_at = r.value_or<std::string>("created_at", "");
    out.push_back(std::move(op));
  }
  return out;
}

// dept_ids stays optional, unlike the other columns, because NULL (no limit) must remain distinct
// from a stored text such as "[]" (no department).
std::optional<OperatorRow> get_operator(Connection& conn, std::string_view username) {
  auto r = conn.query_one(
      "SELECT username, password_hash, role, active, created_at, dept_ids FROM operator WHERE username=?",
      {Value(username)});
  if (!r) return std::nullopt;
  OperatorRow op;
  op.username = r->value_or<std::string>("username", "");
  op.password_hash = r->value_or<std::string>("password_hash", "");
  op.role = r->value_or<std::string>("role", "");
  op.active = r->value_or<std::int64_t>("active", 0);
  op.created_at = r->value_or<std::string>("created_at", "");
  op.dept_ids = r->get<std::optional<std::string>>("dept_ids");
  return op;
}

namespace {
std::atomic<std::uint64_t> g_operator_generation{0};
// Call this after the commit. If the number rose earlier, a reader could see it, reload the old
// row and then believe it was up to date.
void operators_changed() { g_operator_generation.fetch_add(1, std::memory_order_acq_rel); }
}  // namespace

std::uint64_t operator_generation() { return g_operator_generation.load(std::memory_order_acquire); }

void create_operator(Connection& conn, std::string_view username, std::string_view password, std::string_view role,
                     const std::optional<DeptIds>& dept_ids) {
  // The row and its department scope in one statement: a crash can never leave a scoped
  // operator without its scope (which would read as no limit at all).
  conn.execute("INSERT INTO operator (username, password_hash, role, active, dept_ids) VALUES (?, ?, ?, 1, ?)",
               {Value(username), Value(hash_password(password)), Value(role),
                dept_ids ? Value(dept_ids_text(*dept_ids)) : Value(nullptr)});
  conn.commit();
  operators_changed();
}

void create_operator(Connection& conn, std::string_view username, std::string_view password, std::string_view role) {
  // Passing no scope stores NULL, so an operator made this way has no department limit.
  create_operator(conn, username, password, role, std::nullopt);
}

bool set_operator_password(Connection& conn, std::string_view username, std::string_view password) {
  // The lookup comes before the hashing, so an unknown name costs no PBKDF2 run and leaves the
  // generation unchanged.
  if (!conn.query_one("SELECT 1 FROM operator WHERE username=?", {Value(username)})) return false;
  conn.execute("UPDATE operator SET password_hash=? WHERE username=?",
               {Value(hash_password(password)), Value(username)});
  conn.commit();
  operators_changed();
  return true;
}

bool delete_operator(Connection& conn, std::string_view username) {
  if (!conn.query_one("SELECT 1 FROM operator WHERE username=?", {Value(username)})) return false;
  conn.execute("DELETE FROM operator WHERE username=?", {Value(username)});
  conn.commit();
  operators_changed();
  return true;
}

// ---- recovery codes -------------------------------------------------------------------------

std::string _code_hash(std::string_view code) { return base::sha256_hex(code); }

// The old set is deleted and the new one inserted before a single commit. With a count of zero or
// less the loop makes nothing but the delete still runs, leaving no codes. Only hashes are stored,
// so the returned list is the caller's one chance to show the plain codes.
std::vector<std::string> new_recovery_codes(Connection& conn, int count) {
  std::vector<std::string> codes;
  codes.reserve(static_cast<std::size_t>(std::max(count, 0)));
  while (static_cast<int>(codes.size()) < count) {
    // Upper case matters because consume_recovery_code upper-cases the entry before hashing, and
    // the hash differs between cases.
    std::string code = base::upper(base::random_hex(5));
    // The codes of one set are distinct (their hash is the table's key).
    if (std::find(codes.begin(), codes.end(), code) != codes.end()) continue;
    codes.push_back(std::move(code));
  }
  conn.execute("DELETE FROM recovery_code");
  for (const auto& c : codes) {
    conn.execute("INSERT INTO recovery_code (code_hash, used) VALUES (?, 0)", {Value(_code_hash(c))});
  }
  conn.commit();
  return codes;
}

bool consume_recovery_code(Connection& conn, std::string_view code) {
  const std::string entered = _code_hash(base::upper(base::trim(code)));
  for (const auto& r : conn.query("SELECT code_hash FROM recovery_code WHERE used=0")) {
    const std::string stored = r.value_or<std::string>("code_hash", "");
    if (!base::constant_time_equal(entered, stored)) continue;
    // The repeated used=0 condition settles a race: if another consumer marked the code after the
    // query above read it, no row changes and this call reports failure.
    const int changed = conn.execute("UPDATE recovery_code SET used=1 WHERE code_hash=? AND used=0", {Value(stored)});
    if (changed == 0) {
      conn.rollback();
      return false;
    }
    conn.commit();
    return true;
  }
  return false;
}

// ---- department scope -------------------------------------------------------------------------

DeptIds parse_dept_ids(std::string_view stored) {
  const auto parsed = nlohmann::json::parse(stored, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  DeptIds ids;
  for (const auto& el : parsed) {
    if (el.is_number_integer()) {
      // A larger unsigned value would turn into a negative id when read as a signed 64-bit number.
      if (el.is_number_unsigned() && el.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return {};
      ids.push_back(el.get<std::int64_t>());
    } else if (el.is_number_float()) {
      const double d = std::trunc(el.get<double>());
      // The bounds lie just inside the signed 64-bit range (about 9.223e18), which keeps the cast
      // below defined. The negated form also rejects NaN, for which both comparisons are false.
      if (!(d >= -9.2e18 && d <= 9.2e18)) return {};
      ids.push_back(static_cast<std::int64_t>(d));
    } else if (el.is_string()) {
      const auto v = parse_whole(el.get_ref<const std::string&>());
      if (!v) return {};
      ids.push_back(*v);
    } else {
      return {};
    }
  }
  return ids;
}

// The two empty-looking results are opposites: nullopt means no limit, an empty list means no
// department. Callers must not merge them.
std::optional<DeptIds> get_operator_dept_ids(Connection& conn, std::string_view username) {
  if (username.empty()) return std::nullopt;
  // "<shared>" has no operator row, so it reads as no limit below; a row that
  // happens to carry that name is an ordinary operator and reads as stored.
  auto r = conn.query_one("SELECT role, dept_ids FROM operator WHERE username=?", {Value(username)});
  if (!r) return std::nullopt;
  // The role is checked before the scope, so a scope stored for an administrator stays in the row
  // but has no effect.
  if (r->value_or<std::string>("role", "") == "admin") return std::nullopt;
  const auto text = r->get<std::optional<std::string>>("dept_ids");
  if (!text || text->empty()) return std::nullopt;
  return parse_dept_ids(*text);
}

// An empty list becomes "[]", which is not an empty text, so get_operator_dept_ids reads it back
// as no department rather than as no limit.
std::string dept_ids_text(const DeptIds& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ids[i]);
  }
  out += "]";
  return out;
}

bool set_operator_dept_ids(Connection& conn, std::string_view username, const std::optional<DeptIds>& dept_ids) {
  if (!conn.query_one("SELECT 1 FROM operator WHERE username=?", {Value(username)})) return false;
  conn.execute("UPDATE operator SET dept_ids=? WHERE username=?",
               {dept_ids ? Value(dept_ids_text(*dept_ids)) : Value(nullptr), Value(username)});
  conn.commit();
  operators_changed();
  return true;
}

}  // namespace talvo::app::storage
