// File replies: validators, conditional requests, byte ranges, the download name header,
// replies streamed from memory and the hook that runs when a reply is done with.
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

using namespace talvo::web;
using talvo::test::HttpClient;
using talvo::test::TestServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A folder of its own for the files of one test, removed with it.
class FileDir {
 public:
  FileDir() {
    std::string tmpl = (fs::temp_directory_path() / "talvo-file-reply-XXXXXX").string();
    // mkdtemp writes the unique name into tmpl, so dir_ can only be set after it.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
  }
  ~FileDir() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
  // Creates or overwrites a file and gives it a fixed modification time, so that a test can
  // predict Last-Modified to the second.
  fs::path write(const std::string& name, const std::string& content, std::time_t mtime = 1700000000) {
    const fs::path p = dir_ / name;
    // The unnamed stream is closed by the end of this statement; a flush after the time has been
    // set would move it to the present.
    std::ofstream(p, std::ios::binary) << content;
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p;
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

// Counts the end hooks that ran and lets a test wait for them.
struct Ends {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  // Counting under the mutex means a waiter cannot miss a hit between testing the count and going
  // to sleep.
  void hit() {
    std::lock_guard lock(m);
    ++count;
    cv.notify_all();
  }
  // Waits for a total of n hits since the object was made, not for n further ones, so hits before
  // the call count too. Returns false when the limit passes first.
  bool wait_for(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return count >= n; });
  }
};

// Makes n bytes that cycle through a to z, so a slice cut at a wrong offset differs from the
// expected one unless the error is a multiple of 26.
std::string numbered(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

}  // namespace

// The tag is taken from a first plain reply and then fed back in the conditional requests, so the
// test does not depend on how a tag is built.
TEST(FileReply, ValidatorsAndConditionalRequests) {
  FileDir dir;
  const std::string content = numbered(3000);
  dir.write("a.pdf", content, 1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  App app;
  app.enable_gzip();
  // The handler refers to dir, which is declared before the server and therefore outlives it.
  app.router().get("/f/{name}", [&](Request& req) { return Response::send_file(dir.path() / req.param("name")); });
  TestServer srv(app);
  HttpClient c(srv.port());

  const auto first = c.get("/f/a.pdf");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, content);
  EXPECT_EQ(first.header("Content-Length"), "3000");
  EXPECT_EQ(first.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(first.header("Accept-Ranges"), "bytes");
  const std::string etag = first.header("ETag").value_or("");
  // A leading quote also rules out a weak tag here, which would begin with W/.
  ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;

  // In the case where the tag wins, the date alone would give 304, so the 200 shows that the date
  // is ignored once If-None-Match is present. The earlier date lies one second before the file's
  // time, the smallest step an HTTP date can express.
  struct Case {
    const char* what;
    talvo::test::HeaderList headers;
    int status;
  } cases[] = {
      {"same tag", {{"If-None-Match", etag}}, 304},
      {"weak form of the tag", {{"If-None-Match", "W/" + etag}}, 304},
      {"tag among others", {{"If-None-Match", "\"x\", " + etag}}, 304},
      {"any tag", {{"If-None-Match", "*"}}, 304},
      {"another tag", {{"If-None-Match", "\"other\""}}, 200},
      {"tag wins over date", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 200},
      {"same date", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 304},
      {"later date", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304},
      {"earlier date", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200},
      {"unreadable date", {{"If-Modified-Since", "yesterday"}}, 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto r = c.request("GET", "/f/a.pdf", k.headers);
    EXPECT_EQ(r.status, k.status);
    if (k.status == 304) {
      EXPECT_TRUE(r.body.empty());
      // The 304 repeats the tag, so the client can tell which stored copy is still good.
      EXPECT_EQ(r.header("ETag"), etag);
      EXPECT_FALSE(r.header("Content-Length").has_value());
    } else {
      EXPECT_EQ(r.body, content);
    }
  }
  // A compressed copy carries the tag as a weak one, and still answers the tag with 304.
  const auto gz = c.request("GET", "/f/a.pdf", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
  // The compressed bytes differ from the stored ones, so the strong tag would be untrue for them.
  // If-None-Match compares weakly, which is why the W/ form still matches in the next request.
  EXPECT_EQ(gz.header("ETag"), "W/" + etag);
  EXPECT_EQ(c.request("GET", "/f/a.pdf", {{"Accept-Encoding", "gzip"}, {"If-None-Match", "W/" + etag}}).status, 304);

  // A new content gets a new tag: the old one no longer matches.
  dir.write("a.pdf", numbered(3001), 1700000100);
  // Both the length, 3001 instead of 3000, and the modification time, 100 seconds later, have
  // changed by now.
  const auto changed = c.request("GET", "/f/a.pdf", {{"If-None-Match", etag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.header("ETag"), etag);
}

// Each range is asked of the same 5000-byte file, whose last valid offset is 4999. A satisfiable
// range gives 206, one that selects no byte gives 416, and one that is malformed, in another unit
// or in several parts is ignored and gives the whole file.
TEST(FileReply, SingleByteRanges) {
  FileDir dir;
  const std::string content = numbered(5000);
  dir.write("r.bin", content);
  App app;
  app.enable_gzip();
  app.router().get("/r", [&](Request&) { return Response::send_file(dir.path() / "r.bin"); });
  TestServer srv(app);
  HttpClient c(srv.port());
  const std::string etag = c.get("/r").header("ETag").value_or("");
  const std::string date = c.get("/r").header("Last-Modified").value_or("");

  // A suffix counts from the end: bytes=-10 starts at 5000 - 10 = 4990. An end past the file is
  // cut to 4999, so bytes=4995-9000 yields 5 bytes, and a suffix longer than the file yields all
  // of it, still as 206. In the 416 rows first and length are not looked at.
  struct Case {
    std::string range;
    int status;
    std::string content_range;  // empty: none
    std::size_t first, length;  // the body's slice of the file
  } cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/5000", 0, 100},
      {"bytes=4990-", 206, "bytes 4990-4999/5000", 4990, 10},
      {"bytes=-10", 206, "bytes 4990-4999/5000", 4990, 10},
      {"bytes=4995-9000", 206, "bytes 4995-4999/5000", 4995, 5},
      {"bytes=-9000", 206, "bytes 0-4999/5000", 0, 5000},
      {"Bytes=7-7", 206, "bytes 7-7/5000", 7, 1},
      {"bytes=5000-", 416, "bytes */5000", 0, 0},
      {"bytes=99999999999999999999999-", 416, "bytes */5000", 0, 0},
      {"bytes=-0", 416, "bytes */5000", 0, 0},
      {"bytes=0-1,5-6", 200, "", 0, 5000},
      {"items=0-1", 200, "", 0, 5000},
      {"bytes=5-1", 200, "", 0, 5000},
      {"bytes=abc", 200, "", 0, 5000},
      {"bytes=", 200, "", 0, 5000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.range);
    // A client that accepts gzip still gets a range as the stored bytes.
    const auto r = c.request("GET", "/r", {{"Range", k.range}, {"Accept-Encoding", "gzip"}});
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.header("Content-Range").value_or(""), k.content_range);
    if (k.status == 416) continue;
    if (k.status == 200) {
      // With the range ignored, this is an ordinary whole reply to a client that accepts gzip, so
      // the body must be unpacked before it is compared.
      EXPECT_EQ(r.header("Content-Encoding"), "gzip");
      EXPECT_EQ(gzip_decompress(r.body), content);
      continue;
    }
    // Content-Range counts offsets in the stored file, which would not fit a compressed body.
    EXPECT_FALSE(r.header("Content-Encoding").has_value());
    EXPECT_EQ(r.header("Content-Length"), std::to_string(k.length));
    EXPECT_EQ(r.body, content.substr(k.first, k.length));
  }

  // If-Range: the range only while the file is still the one the client has.
  EXPECT_EQ(c.request("GET", "/r", {{"Range", "bytes=0-9"}, {"If-Range", etag}}).status, 206);
  EXPECT_EQ(c.request("GET", "/r", {{"Range", "bytes=0-9"}, {"If-Range", date}}).status, 206);
  // A validator that no longer matches drops the range instead of failing the request, so the
  // client gets a full copy to replace its old one.
  const auto stale = c.request("GET", "/r", {{"Range", "bytes=0-9"}, {"If-Range", "\"stale\""}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, content);
  // HEAD tells the whole length; a range applies to GET only.
  const auto head = c.request("HEAD", "/r", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "5000");
}

// A name of plain characters yields filename alone. A name with spaces or characters that need
// replacing also gets filename*, which carries the exact UTF-8 bytes percent-encoded. The
// replacement works per character, not per byte: the five Cyrillic letters take ten bytes but
// become five underscores.
TEST(FileReply, ContentDispositionOfADownloadName) {
  struct Case {
    std::string name;
    std::string type;
    std::string value;
    std::string plain_name = "";
  } cases[] = {
      {"timesheet-2024-03-01-2024-03-31-v3.xlsx", "attachment",
       "attachment; filename=\"timesheet-2024-03-01-2024-03-31-v3.xlsx\""},
      {"a.pdf", "inline", "inline; filename=\"a.pdf\""},
      {"my report.xlsx", "attachment", "attachment; filename=\"my report.xlsx\"; filename*=UTF-8''my%20report.xlsx"},
      {"Zeiterfassung M\xC3\xA4rz.pdf", "attachment",
       "attachment; filename=\"Zeiterfassung M_rz.pdf\"; filename*=UTF-8''Zeiterfassung%20M%C3%A4rz.pdf"},
      {"\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.csv", "attachment",
       "attachment; filename=\"_____.csv\"; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.csv"},
      {"a\"b\\c%.csv", "attachment", "attachment; filename=\"a_b_c_.csv\"; filename*=UTF-8''a%22b%5Cc%25.csv"},
      {"line\r\nX-Injected: y", "attachment",
       "attachment; filename=\"line__X-Injected: y\"; filename*=UTF-8''line%0D%0AX-Injected%3A%20y"},
      {"", "attachment", "attachment"},
      // A plain name given for the stand-in: used only where a stand-in is needed, made safe too.
      {"\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.csv", "attachment",
       "attachment; filename=\"report_7.csv\"; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.csv", "report_7.csv"},
      {"2024.csv", "attachment", "attachment; filename=\"2024.csv\"", "report_7.csv"},
      {"\xC3\xA4.csv", "attachment", "attachment; filename=\"a_b_.csv\"; filename*=UTF-8''%C3%A4.csv", "a\"b\n.csv"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string v = content_disposition(k.name, k.type, k.plain_name);
    EXPECT_EQ(v, k.value);
    // A raw line break would end the header, and the rest of the name would be read as a header of
    // its own.
    EXPECT_EQ(v.find_first_of("\r\n"), std::string::npos);
  }
}

TEST(FileReply, StreamedFromMemoryWithoutLength) {
  const std::string data = numbered(200000);
  App app;
  app.router().get("/s", [&](Request&) { return Response::streamed(data, "application/zip", 4096); });
  app.router().get("/empty", [&](Request&) { return Response::streamed("", "application/zip"); });
  TestServer srv(app);
  HttpClient c(srv.port());
  const auto r = c.get("/s");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/zip");
  // Without a length, the chunked framing is what tells the client where the body ends.
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r.header("Content-Length").has_value());
  EXPECT_EQ(r.body, data);
  // An empty stream must still be closed properly, or the client would wait for more.
  const auto e = c.get("/empty");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, "");
}

// One counter serves all three replies, so the waits below expect totals of 1, 2 and 3: a file, a
// text held in memory and a stream that is cut off.
TEST(FileReply, EndHookRunsOnceWhenTheReplyIsDoneWith) {
  FileDir dir;
  const fs::path snapshot = dir.write("snapshot.db", numbered(5000));
  Ends ends;
  App app;
  // The handler hands out a temporary file and removes it once it has gone out.
  app.router().get("/snapshot", [&](Request&) {
    Response r = Response::send_file(snapshot);
    r.on_end([&] {
      std::error_code ec;
      fs::remove(snapshot, ec);
      // Counted after the removal, so that once the wait returns the file is known to be gone.
      ends.hit();
    });
    return r;
  });
  app.router().get("/memory", [&](Request&) {
    Response r = Response::text("small");
    r.on_end([&] { ends.hit(); });
    return r;
  });
  // A stream that never ends: only the client going away ends it.
  app.router().get("/endless", [&](Request&) {
    Response r;
    r.headers.set("Content-Type", "application/octet-stream");
    // It returns a value on every call and never an empty optional, so the stream has no end of
    // its own.
    r.stream = []() -> std::optional<std::string> { return std::string(65536, 'e'); };
    r.on_end([&] { ends.hit(); });
    return r;
  });
  TestServer srv(app);
  HttpClient c(srv.port());

  const auto got = c.get("/snapshot");
  EXPECT_EQ(got.body.size(), 5000u);
  // The client can have the whole body before the server has run the hook, so the test waits
  // before it looks for the file.
  ASSERT_TRUE(ends.wait_for(1));
  EXPECT_FALSE(fs::exists(snapshot));
  EXPECT_EQ(c.get("/memory").body, "small");
  ASSERT_TRUE(ends.wait_for(2));

  // A client that reads a little of the endless stream and hangs up.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(srv.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string ask = "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));
  char buf[4096];
  // Receiving at least one byte proves that the stream had started before the connection is
  // closed.
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
  EXPECT_TRUE(ends.wait_for(3)) << "the hook of an abandoned stream runs";
  // The wait is also content with more than three hits; the exact count catches a hook that has
  // run twice.
  EXPECT_EQ(ends.count, 3);
}

TEST(FileReply, EndHookOfAReplacedReplyRunsToo) {
  Ends ends;
  App app;
  app.add_middleware([](Request& req, const Next& next) {
    // The hook belongs to this reply, which is destroyed when the middleware returns.
    Response inner = next(req);
    return Response::text("replaced", 503);  // the handler's reply is dropped here
  });
  app.router().get("/x", [&](Request&) {
    Response r = Response::text("original");
    r.on_end([&] { ends.hit(); });
    return r;
  });
  // The request goes straight to the app without a server or socket, so no sending can trigger the
  // hook.
  Request req;
  req.method = "GET";
  req.target = req.path = "/x";
  const Response res = app.handle(req);
  EXPECT_EQ(res.status, 503);
  EXPECT_TRUE(ends.wait_for(1, 1s));
}
