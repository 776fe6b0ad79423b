// Hostile JSON bodies on the sign-in routes: refused with 422 or read with the field
// counted as missing, never a failure of the server.
#include "signin_fixture.hpp"

namespace talvo::test {
namespace {

class JsonBodyTest : public SigninApp {};

std::string nested(const std::string& open, const std::string& close, std::size_t depth, const std::string& inner = "1") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST_F(JsonBodyTest, DeepNestingHugeNumbersAndWrongTypes) {
  add_operator("root", "secret1", "admin");
  struct Case {
    std::string name;
    std::string body;
    int status;          // 422, or 200 with the fields counted as missing
  };
  const std::string missing = "username and password are required";
  const std::vector<Case> cases = {
      {"username nested 100000 lists deep", R"({"username":)" + nested("[", "]", 100000) + R"(,"password":"x"})", 422},
      {"body nested 100000 objects deep", nested(R"({"a":)", "}", 100000), 422},
      {"unclosed nesting", std::string(100000, '['), 422},
      {"password 1e400", R"({"username":"root","password":1e400})", 422},
      {"username -1e400", R"({"username":-1e400,"password":"secret1"})", 422},
      {"top-level 1e400", "1e400", 422},
      {"not JSON", "username=root", 422},
      {"username a list", R"({"username":["root"],"password":"secret1"})", 200},
      {"password an object", R"({"username":"root","password":{"p":"secret1"}})", 200},
      {"username nested 64 deep", R"({"username":)" + nested("[", "]", 63) + R"(,"password":"x"})", 200},
      {"brackets inside a text do not count", R"({"username":")" + std::string(200, '[') + R"(","password":""})", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/api/auth/login", "/api/auth/bootstrap"}) {
      SCOPED_TRACE(path);
      mono_ += 400;  // a fresh attempt window each time
      const Reply r = call("POST", path, c.body);
      EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
      if (c.status == 200 && std::string(path) == "/api/auth/login") {
        EXPECT_EQ(r.error(), missing);
      }
    }
  }
  // A text the depth scan cannot see through still parses as usual.
  EXPECT_EQ(call("POST", "/api/auth/login", R"({"username":"ro\"ot]]","password":"x"})").error(),
            "invalid username or password");
}

}  // namespace
}  // namespace talvo::test
