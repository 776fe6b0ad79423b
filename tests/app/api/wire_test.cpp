// The shipped application over the wire: what a client elsewhere on the network can and
// cannot do to a fresh install in the default local-only mode.
#include "app/storage/credentials.hpp"
#include "wire_fixture.hpp"

#include <gtest/gtest.h>

namespace talvo::test {
namespace {

using namespace std::chrono_literals;

std::string bootstrap_request(const std::string& extra_headers = {}) {
  const std::string body = R"({"username":"mallory","password":"secret99"})";
  return "POST /api/auth/bootstrap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

long long operators() {
  auto c = app::storage::connect(app::api::config::DB.string());
  return app::storage::operator_count(c);
}

TEST_F(WireTest, APeerThatResetsAtOnceIsNeverTakenForALocalClient) {
  start();
  const std::string from = peer_address();
  for (int i = 0; i < 25; ++i) {
    RawPeer p(from, port());
    ASSERT_TRUE(p.send(bootstrap_request()));
    p.reset();
  }
  // The same request from there, read to the end: the network gate's refusal.
  RawPeer p(from, port());
  ASSERT_TRUE(p.send(bootstrap_request()));
  const std::string reply = p.read_until("}", 5s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 403", 0), 0u) << reply;
  EXPECT_NE(reply.find(R"({"error":"network access disabled"})"), std::string::npos) << reply;

  HttpClient local(port());
  auto status = local.get("/api/auth/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.json()["initialized"], false);
  EXPECT_EQ(operators(), 0);
}

}  // namespace
}  // namespace talvo::test
