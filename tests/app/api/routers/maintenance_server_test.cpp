// The maintenance routes over a real connection: upload limits and a snapshot download that
// the client breaks off.
#include "maintenance_fixture.hpp"

#include "app/api/shell_fixture.hpp"
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace talvo::test {
namespace {

using ojson = nlohmann::ordered_json;
namespace mr = app::api::routers::maintenance;

// Runs the fixture's app behind a TestServer and talks to it over loopback, so multipart parsing,
// announced body lengths and the sending of replies are exercised as well as the routes. Two tests
// approach an upload limit from both sides of its edge. The third resets the connection in the
// middle of a snapshot download and waits for the temporary copy to go. That check depends on
// temp_count scanning the folder which the fixture set for snapshots.
class MaintenanceServer : public MaintenanceApp {
 protected:
  HeaderList admin_headers() const { return HeaderList(admin_.begin(), admin_.end()); }
  std::size_t temp_count() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp_)) ++n;
    return n;
  }
};

TEST_F(MaintenanceServer, RestoreUploadLimitIsInclusive) {
  TestServer srv(app_);
  HttpClient client(srv.port(), std::chrono::seconds(120));
  const std::string too_large = R"j({"ok":false,"error":"backup file too large (100MB max)"})j";

  // Exactly the limit. The bytes are no zip, so an error about the zip format shows that the size
  // check let the upload pass.
  std::string file(mr::RESTORE_MAX_BYTES, 'x');
  HttpReply at_limit = client.post_form("/api/restore/preview", {{"file", file, "b.zip", "application/zip"}}, admin_headers());
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_TRUE(at_limit.body.starts_with(R"({"ok":false,"error":"not a valid backup zip: )")) << at_limit.body.substr(0, 200);

  // One byte more is refused for its size, still with status 200 and the reason in the body.
  file.push_back('x');
  HttpReply over = client.post_form("/api/restore/preview", {{"file", file, "b.zip", "application/zip"}}, admin_headers());
  EXPECT_EQ(over.status, 200);
  EXPECT_EQ(over.body, too_large);
  // Clearing alone keeps the capacity; shrink_to_fit asks for the large buffer to be given back
  // before the test goes on.
  file.clear();
  file.shrink_to_fit();

  // A body announced past the form's limit is answered from its head, unread.
  HttpClient raw_client(srv.port(), std::chrono::seconds(10));
  // The head announces 900000000 bytes but none follow, so a server that waited for the body would
  // not answer. The token is the only entry in admin_, hence index 0.
  std::string head = "POST /api/restore/preview HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Admin-Token: " + admin_[0].second +
                     "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 900000000\r\n\r\n";
  const std::string answer = raw_client.raw_exchange(head);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
  EXPECT_NE(answer.find(too_large), std::string::npos);
  // Neither the accepted size with bad content nor the two oversized uploads may leave a preview
  // behind.
  EXPECT_EQ(app::service::maintenance::restore_staging().size(), 0u);
}

TEST_F(MaintenanceServer, FirmwareUploadLimitIsInclusive) {
  TestServer srv(app_);
  HttpClient client(srv.port(), std::chrono::seconds(120));
  // The oversized upload goes first, because the accepted one below uses the same name and would
  // make the check for a missing file meaningless.
  std::string file(app::service::maintenance::FIRMWARE_MAX_BYTES + 1, 'f');
  HttpReply over = client.post_form("/api/firmware", {{"file", file, "X1-2.bin", ""}}, admin_headers());
  EXPECT_EQ(over.body, R"j({"ok":false,"error":"firmware file too large (50MB max)"})j");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "firmware" / "X1-2.bin"));
  file.pop_back();
  HttpReply at_limit = client.post_form("/api/firmware", {{"file", file, "X1-2.bin", ""}}, admin_headers());
  // Id 1 also shows that the refused upload left no row in the table.
  EXPECT_EQ(at_limit.body, R"({"ok":true,"id":1,"name":"X1-2.bin"})");
  EXPECT_EQ(std::filesystem::file_size(dir_ / "firmware" / "X1-2.bin"), file.size());
}

TEST_F(MaintenanceServer, SnapshotCopyGoesWhenTheClientBreaksOff) {
  {
    auto c = open();
    c.execute("CREATE TABLE bulk (b BLOB)");
    // 32 blobs of 1048576 random bytes make 32 MiB, far more than the 64 KiB read below, so most
    // of the reply is still unread when the client leaves.
    for (int i = 0; i < 32; ++i) c.execute("INSERT INTO bulk (b) VALUES (randomblob(1048576))");
    c.commit();
  }
  TestServer srv(app_);
  const auto pin = with_pin("adm");
  // A plain socket is used because the test must decide how the connection is closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(srv.port());
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = "GET /api/database/snapshot HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Admin-Token: " +
                              pin[0].second + "\r\nX-Security-PIN: " + pin[1].second + "\r\n\r\n";
  // MSG_NOSIGNAL makes a broken connection an error return instead of a SIGPIPE that would end the
  // test program.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[8192];
  while (got.size() < 65536) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the server closed early and a negative value an error; either one stops the test
    // instead of looping forever.
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
  EXPECT_EQ(temp_count(), 1u);  // the copy is still being sent
  // Lingering switched on with a time of zero makes close reset the connection and drop pending
  // data, instead of ending it in the orderly way.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  // The server learns of the reset on its own thread of work, so the removal is polled for up to
  // 20 seconds, not expected at once.
  EXPECT_TRUE(wait_for([&] { return temp_count() == 0; }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace talvo::test
