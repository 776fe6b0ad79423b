/*
 * Tests password hashing, operator accounts, recovery codes and department scopes. The hashing
 * tests call pure functions with fixed text, while the others run against a seeded SQLite file
 * that the fixture makes afresh for each test. Test bodies open their own connections to that
 * file, so results can also be checked from a second connection or raced from several threads.
 * Writes made with plain SQL need an explicit commit, whereas the account functions are expected
 * to commit for themselves.
 */
#include "app/storage/credentials.hpp"
#include "app/storage/db.hpp"
#include "app/storage/schema.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

namespace st = talvo::app::storage;
namespace fs = std::filesystem;

namespace {

// Computed independently with Python's hashlib.pbkdf2_hmac('sha256', 'pässwörd'.encode(),
// b'0123456789abcdef0123456789abcdef', 200000).hex().
constexpr const char* kSalt = "0123456789abcdef0123456789abcdef";
// The stored form is 32 salt digits, a '$' at index 32 and 64 digest digits, 97 characters in all.
// The salt goes into the derivation as its text, not decoded to 16 bytes.
constexpr const char* kKnownHash =
    "0123456789abcdef0123456789abcdef$7693ef5a8f938623ca2d42976f5b0fa9bd7499414a4f594db925c3217d5e2c99";

// An empty string passes too, so callers check the length first.
bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class CredentialStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // create_directories accepts a folder that already exists, so only the random name keeps test
    // processes running at once from sharing a database.
    dir_ = fs::temp_directory_path() / ("talvo-cred-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    path_ = (dir_ / "app.db").string();
    // This connection closes when SetUp returns, so the tests rely on the seeded tables being in
    // the file rather than in a pending transaction.
    auto c = st::connect(path_);
    st::seed(c);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a folder that cannot be removed does not fail the
    // test.
    fs::remove_all(dir_, ec);
  }
  st::Connection open() { return st::connect(path_); }

  fs::path dir_;
  std::string path_;
};

}  // namespace

TEST(PasswordHash, MatchesIndependentlyComputedPbkdf2) {
  EXPECT_EQ(st::hash_password("pässwörd", kSalt), kKnownHash);
  EXPECT_TRUE(st::verify_password("pässwörd", kKnownHash));
  // Only one letter differs, a plain "a" for "ä", so this fails if non-ASCII bytes are dropped or
  // folded before hashing.
  EXPECT_FALSE(st::verify_password("passwörd", kKnownHash));
}

TEST(PasswordHash, FreshSaltEachTimeAndBothVerify) {
  const auto a = st::hash_password("secret1");
  const auto b = st::hash_password("secret1");
  EXPECT_NE(a, b);
  for (const auto& h : {a, b}) {
    // These two must stop the test on failure: h[32] and substr(33) below need a string of at
    // least 33 characters.
    ASSERT_EQ(h.size(), 97u);
    ASSERT_EQ(h[32], '$');
    EXPECT_TRUE(is_lower_hex(h.substr(0, 32)));
    EXPECT_TRUE(is_lower_hex(h.substr(33)));
    EXPECT_TRUE(st::verify_password("secret1", h));
  }
}

TEST(PasswordHash, MalformedStoredValuesNeverMatch) {
  std::string upper = kKnownHash;
  // Starting at 33 leaves the salt and '$' alone. The digest keeps its numeric value but not its
  // text, so a match must be on the exact lower-case digits.
  for (std::size_t i = 33; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  const std::string digest_only = std::string(kKnownHash).substr(33);
  // In order: nothing at all, no separator, an empty salt, an upper-case digest, an empty digest,
  // and a right digest with one digit too many. Each must give false rather than throw.
  for (const std::string& stored : {std::string(), digest_only, "$" + digest_only, upper,
                                    std::string(kSalt) + "$", std::string(kKnownHash) + "0"}) {
    EXPECT_FALSE(st::verify_password("pässwörd", stored)) << stored;
  }
}

TEST(RecoveryCodeHash, IsSha256OfTheText) {
  // No salt takes part, so equal text gives an equal hash and a code can be looked up by it.
  // Changing this result would make codes already stored unusable.
  EXPECT_EQ(st::_code_hash("ABCDEF0123"), "3419d586bcb059c424e7d67eca7ecca2b1e94bc920e97d8d86551a0c661579df");
}

TEST_F(CredentialStore, OperatorLifecycle) {
  auto c = open();
  EXPECT_EQ(st::operator_count(c), 0);
  // The role is left out here, and the check for "admin" below pins that default.
  st::create_operator(c, "anna", "first-pass");
  st::create_operator(c, "ben", "second-pass", "viewer");
  EXPECT_EQ(st::operator_count(c), 2);

  const auto anna = st::get_operator(c, "anna");
  ASSERT_TRUE(anna);
  EXPECT_EQ(anna->role, "admin");
  EXPECT_EQ(anna->active, 1);
  EXPECT_FALSE(anna->dept_ids);
  EXPECT_FALSE(anna->created_at.empty());
  EXPECT_TRUE(st::verify_password("first-pass", anna->password_hash));
  EXPECT_FALSE(st::get_operator(c, "Anna"));  // names match case-sensitively

  const auto list = st::list_operators(c);
  ASSERT_EQ(list.size(), 2u);
  // The first 13 characters are the brace, the key and the opening quote of its value, so this
  // pins username as the first member without relying on the order of the list.
  EXPECT_EQ(st::to_json(list[0]).dump().substr(0, 13), R"({"username":")");

  EXPECT_THROW(st::create_operator(c, "anna", "again-pass"), st::DbError);
  // Ends any transaction the refused insert left open, so that the password change below does not
  // become part of it.
  c.rollback();

  EXPECT_TRUE(st::set_operator_password(c, "anna", "new-pass"));
  const auto after = st::get_operator(c, "anna");
  EXPECT_TRUE(st::verify_password("new-pass", after->password_hash));
  EXPECT_FALSE(st::verify_password("first-pass", after->password_hash));
  EXPECT_FALSE(st::set_operator_password(c, "nobody", "x-pass"));

  EXPECT_TRUE(st::delete_operator(c, "ben"));
  // The result tells whether a row was removed, so a repeated delete gives false rather than an
  // error.
  EXPECT_FALSE(st::delete_operator(c, "ben"));
  EXPECT_EQ(st::operator_count(c), 1);

  // Every write was committed: another connection sees it.
  auto other = open();
  EXPECT_TRUE(st::verify_password("new-pass", st::get_operator(other, "anna")->password_hash));
  EXPECT_FALSE(st::get_operator(other, "ben"));
}

TEST_F(CredentialStore, RecoveryCodes) {
  auto c = open();
  const auto first = st::new_recovery_codes(c);
  ASSERT_EQ(first.size(), 10u);
  // A set drops duplicates, so a size of 10 means that all the codes differ.
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), 10u);
  for (const auto& code : first) {
    EXPECT_EQ(code.size(), 10u);
    EXPECT_EQ(code.find_first_not_of("0123456789ABCDEF"), std::string::npos) << code;
  }
  EXPECT_EQ(c.query_one("SELECT COUNT(*) FROM recovery_code WHERE used=0")->get<int>(std::size_t{0}), 10);
  // Only hashes are stored.
  EXPECT_FALSE(c.query_one("SELECT 1 FROM recovery_code WHERE code_hash=?", {st::Value(first[0])}));

  std::string lower = first[0];
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
  // Lower case and outer spaces are forgiven when a code is typed in; the same code in its exact
  // form is then refused because it is used up.
  EXPECT_TRUE(st::consume_recovery_code(c, "  " + lower + " "));
  EXPECT_FALSE(st::consume_recovery_code(c, first[0]));
  // This code is still unused, so only the inner space can cause the refusal: spaces are trimmed
  // at the ends but not removed from the middle.
  EXPECT_FALSE(st::consume_recovery_code(c, first[1].substr(0, 5) + " " + first[1].substr(5)));
  EXPECT_FALSE(st::consume_recovery_code(c, ""));

  const auto second = st::new_recovery_codes(c);
  // The count takes in used rows as well, so 10 rather than 20 shows that a new set replaces the
  // old one. first[2] was never consumed, which means its refusal below comes from that
  // replacement.
  EXPECT_EQ(c.query_one("SELECT COUNT(*) FROM recovery_code")->get<int>(std::size_t{0}), 10);
  EXPECT_FALSE(st::consume_recovery_code(c, first[2]));
  EXPECT_TRUE(st::consume_recovery_code(c, second[2]));
}

TEST_F(CredentialStore, ConcurrentConsumersOfOneCodeGetOneSuccess) {
  std::string code;
  {
    auto c = open();
    code = st::new_recovery_codes(c, 1).at(0);
  }
  std::atomic<int> wins{0};
  std::vector<st::Connection> conns;
  // All connections are opened before any thread starts, because the threads hold references into
  // this vector and growing it could move the elements.
  for (int i = 0; i < 4; ++i) conns.push_back(open());
  std::vector<std::thread> threads;
  for (auto& conn : conns) {
    threads.emplace_back([&] {
      if (st::consume_recovery_code(conn, code)) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  // Looking a code up and marking it used in separate, unguarded steps could let two threads both
  // succeed, and the count would then exceed one.
  EXPECT_EQ(wins.load(), 1);
}

TEST_F(CredentialStore, DepartmentScopeReading) {
  auto c = open();
  st::create_operator(c, "boss", "boss-pass", "admin");
  st::create_operator(c, "mgr", "mgr-pass", "manager");
  c.execute("INSERT INTO operator (username, password_hash, role) VALUES ('<shared>', 'x$y', 'viewer')");
  c.commit();

  // The two optionals mean different things when empty: in stored it is SQL NULL, in expected it
  // is "no limit". An expected list with no elements is the opposite, a scope that covers no
  // department.
  struct Case {
    const char* user;
    std::optional<std::string> stored;
    std::optional<st::DeptIds> expected;
  };
  // Numbers are cut towards zero and numeric text is converted, so 2.9 gives 2 and "7" gives 7.
  // One bad element empties the whole list instead of being skipped: [1, "x"] gives no
  // departments, not just 1. Unreadable text thus narrows the scope to nothing, while NULL and
  // empty text leave it unlimited.
  const std::vector<Case> cases = {
      {"boss", "[1]", std::nullopt},                  // administrators are never limited
      {"mgr", std::nullopt, std::nullopt},            // NULL
      {"mgr", "", std::nullopt},                      // empty text
      {"mgr", "[3, 5]", st::DeptIds{3, 5}},
      {"mgr", "[2.9, \"7\", -1]", st::DeptIds{2, 7, -1}},
      {"mgr", "[]", st::DeptIds{}},
      {"mgr", "{}", st::DeptIds{}},                   // not a list
      {"mgr", "not json", st::DeptIds{}},
      {"mgr", "[1, \"x\"]", st::DeptIds{}},           // element that cannot be converted
      {"mgr", "[1, null]", st::DeptIds{}},
      {"<shared>", "[4]", st::DeptIds{4}},            // a row of that name is an ordinary operator
      {"nobody", std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    // Each case overwrites the value left by the one before. For "nobody" no row matches, so that
    // case tests the lookup of a missing operator.
    c.execute("UPDATE operator SET dept_ids=? WHERE username=?", {st::Value(tc.stored), st::Value(tc.user)});
    c.commit();
    EXPECT_EQ(st::get_operator_dept_ids(c, tc.user), tc.expected) << tc.user << " " << tc.stored.value_or("NULL");
  }
  EXPECT_EQ(st::get_operator_dept_ids(c, ""), std::nullopt);
}

TEST_F(CredentialStore, DepartmentScopeWriting) {
  auto c = open();
  st::create_operator(c, "mgr", "mgr-pass", "manager");
  EXPECT_TRUE(st::set_operator_dept_ids(c, "mgr", st::DeptIds{1, 2}));
  EXPECT_EQ(c.query_one("SELECT dept_ids FROM operator WHERE username='mgr'")->get<std::string>(std::size_t{0}),
            "[1, 2]");
  // An empty list must be stored as a list, not as NULL, or an operator limited to no department
  // would read back as unlimited.
  EXPECT_TRUE(st::set_operator_dept_ids(c, "mgr", st::DeptIds{}));
  EXPECT_EQ(st::get_operator_dept_ids(c, "mgr"), st::DeptIds{});
  EXPECT_TRUE(st::set_operator_dept_ids(c, "mgr", std::nullopt));
  EXPECT_TRUE(c.query_one("SELECT dept_ids FROM operator WHERE username='mgr'")->is_null(std::size_t{0}));
  EXPECT_FALSE(st::set_operator_dept_ids(c, "nobody", st::DeptIds{1}));
}
