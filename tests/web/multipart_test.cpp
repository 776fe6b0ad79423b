// The streaming multipart parser, alone and behind the server.
#include "support/http_client.hpp"
#include "web/multipart.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace talvo::web;
using talvo::test::build_multipart;
using talvo::test::FormField;
using talvo::test::HttpClient;
using talvo::test::TestServer;
namespace fs = std::filesystem;

namespace {

// Checks the multipart parser twice: first by feeding it byte strings directly, then through
// uploads sent over real connections to a test server. The direct tests drive feed, finish and
// take_parts in that order and compare parts, error statuses and temp files. The UploadServer
// fixture registers an upload route that describes its parts as JSON, a plain route and a
// middleware that marks replies, so the client side can judge parsing, limits and clean-up. Tests
// that count temp files work in a directory made by fresh_dir, so that files_in sees nothing else.
const std::string kBoundary = "XyZ-boundary";

// Packs the awkward but valid forms into one body: text before and after the boundaries, a data
// line that starts with two dashes, blanks after a boundary, a lower-case header name, escaped
// quotes in a filename and an empty part. The line break just before a boundary belongs to the
// boundary, not to the data.
std::string sample_body() {
  return "preamble to ignore\r\n"
         "--XyZ-boundary\r\n"
         "Content-Disposition: form-data; name=\"note\"\r\n"
         "\r\n"
         "hello\r\n--not-the-boundary\r\n"
         "--XyZ-boundary  \r\n"
         "content-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".csv\"\r\n"
         "Content-Type: text/csv\r\n"
         "\r\n"
         "pin,name\r\n1,Ann\r\n"
         "--XyZ-boundary\r\n"
         "Content-Disposition: form-data; name=\"empty\"\r\n"
         "\r\n"
         "\r\n"
         "--XyZ-boundary--\r\n"
         "epilogue";
}

// The process id keeps parallel test processes apart. Within one process the same name gives the
// same path, and whatever an earlier use left there is deleted first, so two live users must not
// share a name.
fs::path fresh_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("talvo-web-test-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Counts direct entries only and does not descend. The directory must exist, since the iterator
// throws otherwise.
std::size_t files_in(const fs::path& d) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
}

}  // namespace

TEST(Multipart, ParsesTheSameAtEveryChunkSize) {
  const std::string body = sample_body();
  // The first step feeds the body in one piece; step 1 splits every boundary, line break and
  // header across calls, so state carried between feeds is tested at each byte.
  for (std::size_t step : {body.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{16}}) {
    SCOPED_TRACE(step);
    MultipartParser p(kBoundary, {});
    for (std::size_t i = 0; i < body.size(); i += step) ASSERT_TRUE(p.feed(std::string_view(body).substr(i, step)));
    ASSERT_TRUE(p.finish()) << p.error();
    auto parts = p.take_parts();
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "note");
    EXPECT_FALSE(parts[0].filename);
    EXPECT_EQ(parts[0].data, "hello\r\n--not-the-boundary");
    EXPECT_EQ(parts[1].name, "file");
    EXPECT_EQ(parts[1].filename, "a \"b\".csv");
    EXPECT_EQ(parts[1].content_type, "text/csv");
    EXPECT_EQ(parts[1].read_all(), "pin,name\r\n1,Ann");
    // The 15 bytes are 8 for "pin,name", 2 for the inner line break and 5 for "1,Ann"; the line
    // break before the boundary is not counted.
    EXPECT_EQ(parts[1].size, 15u);
    EXPECT_EQ(parts[2].data, "");
  }
}

TEST(Multipart, RefusesMalformedBodies) {
  struct Case {
    std::string what, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"no closing boundary", "--XyZ-boundary\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc", 422},
      {"no boundary at all", "just text", 422},
      {"junk after boundary", "--XyZ-boundary!!\r\n\r\n--XyZ-boundary--", 422},
      {"header without colon", "--XyZ-boundary\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ-boundary--", 422},
      {"no disposition", "--XyZ-boundary\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ-boundary--", 422},
      {"not form-data", "--XyZ-boundary\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--XyZ-boundary--", 422},
      {"unclosed quote", "--XyZ-boundary\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--XyZ-boundary--", 422},
      {"headers never end", "--XyZ-boundary\r\nContent-Disposition: form-data; name=\"a\"\r\n" + std::string(20000, 'h'), 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MultipartParser p(kBoundary, {});
    // The fault may show in either step. A body that just stops, as in the first case, can only be
    // refused by finish, while finish is skipped once feed has failed.
    bool ok = p.feed(c.body) && p.finish();
    EXPECT_FALSE(ok);
    EXPECT_EQ(p.error_status(), c.status);
    EXPECT_FALSE(p.error().empty());
    EXPECT_FALSE(p.feed("more"));  // stays failed
  }
}

TEST(Multipart, SizeCapAndPartCount) {
  MultipartParser::Options o;
  o.max_total = 100;
  MultipartParser p(kBoundary, o);
  // These 100 bytes hold no boundary, so the cap counts all bytes fed and not just part data.
  // Exactly 100 is accepted; the next byte is refused.
  EXPECT_TRUE(p.feed(std::string(100, 'x')));
  EXPECT_FALSE(p.feed("y"));
  EXPECT_EQ(p.error_status(), 413);

  MultipartParser::Options few;
  few.max_parts = 2;
  MultipartParser q(kBoundary, few);
  auto [ctype, body] = build_multipart({{"a", "1"}, {"b", "2"}, {"c", "3"}}, kBoundary);
  // The third part exceeds max_parts, which is reported as 413 like the size cap, although the
  // body itself is well formed.
  EXPECT_FALSE(q.feed(body) && q.finish());
  EXPECT_EQ(q.error_status(), 413);
}

TEST(Multipart, LargePartsSpillToTempFilesRemovedWithTheHolder) {
  fs::path dir = fresh_dir("spill");
  MultipartParser::Options o;
  o.spill_threshold = 1000;
  o.temp_dir = dir;
  std::string big(5000, 'z');
  // Distinct first and last bytes let the comparison with read_all notice ends that were lost or
  // misplaced among the uniform filler.
  big[0] = 'A';
  big[4999] = 'Q';
  auto [ctype, body] = build_multipart({{"small", std::string(1000, 's')}, {"big", big, "big.bin", "application/octet-stream"}}, kBoundary);
  // Declared outside the block so that it outlives the parser and can take over the temp files.
  TempFiles held;
  {
    MultipartParser p(kBoundary, o);
    // Steps of 333 bytes make the big part cross the threshold over several feeds, so data
    // received before the spill must end up in the file ahead of the rest.
    for (std::size_t i = 0; i < body.size(); i += 333) ASSERT_TRUE(p.feed(std::string_view(body).substr(i, 333)));
    ASSERT_TRUE(p.finish());
    auto parts = p.take_parts();
    ASSERT_EQ(parts.size(), 2u);
    // A part of exactly spill_threshold bytes, here 1000, stays in memory; only a larger one goes
    // to a file and then leaves data empty.
    EXPECT_FALSE(parts[0].temp_path);
    EXPECT_EQ(parts[0].data.size(), 1000u);
    ASSERT_TRUE(parts[1].temp_path);
    EXPECT_TRUE(parts[1].data.empty());
    EXPECT_EQ(parts[1].size, 5000u);
    EXPECT_EQ(parts[1].read_all(), big);
    // Ownership of the files moves to held. Without this call the parser's destructor would remove
    // the spilled file at the end of the block, and the count of 1 below would fail.
    held = p.release_temp_files();
  }
  EXPECT_EQ(files_in(dir), 1u);
  held.remove_all();
  EXPECT_EQ(files_in(dir), 0u);

  // A parser dropped half-way leaves nothing behind.
  {
    MultipartParser p(kBoundary, o);
    // Leaving off the last 100 bytes cuts into the big part's data, long after its first 1000
    // bytes, so the destructor has a temp file to remove.
    ASSERT_TRUE(p.feed(std::string_view(body).substr(0, body.size() - 100)));
  }
  EXPECT_EQ(files_in(dir), 0u);
  fs::remove_all(dir);
}

// The media type is matched without regard to case and a quoted boundary may contain a blank. An
// empty value is refused, and so is one of 71 characters, one more than the MIME standard allows.
TEST(Multipart, BoundaryFromContentType) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b\""), "a b");
  EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary="), std::nullopt);
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'b')), std::nullopt);
  EXPECT_EQ(multipart_boundary("application/json"), std::nullopt);
}

// ---- Behind the server -------------------------------------------------------------------

class UploadServer : public ::testing::Test {
 protected:
  // The directory comes first because the options name it, and the routes and middleware are in
  // place before the server is created from the app.
  void SetUp() override {
    dir_ = fresh_dir("upload");
    app_.router().upload("POST", "/api/upload", [this](Request& req) {
      json parts = json::array();
      for (const auto& p : req.form) {
        if (p.temp_path) {
          spilled_ = *p.temp_path;
          // Existence is checked inside the handler because the file lives only as long as the
          // request; the test reads the result after the reply has arrived.
          spilled_existed_ = fs::exists(*p.temp_path);
        }
        parts.push_back({{"name", p.name},
                         {"filename", p.filename ? json(*p.filename) : json(nullptr)},
                         {"size", p.size},
                         {"spilled", p.temp_path.has_value()},
                         {"head", p.read_all().substr(0, 8)}});
      }
      return Response::json(json{{"parts", parts}});
    });
    app_.router().post("/api/plain", [](Request& req) { return Response::text(std::to_string(req.body.size())); });
    app_.add_middleware([](Request& req, const Next& next) {
      Response r = next(req);
      r.headers.set("X-Layer", "seen");
      return r;
    });
    ServerOptions o;
    // The upload cap is 65536 bytes, the cap for other bodies 1024, and parts above 4096 bytes
    // spill to dir_.
    o.upload_limit = 64 * 1024;
    o.body_limit = 1024;
    o.upload_spill_threshold = 4096;
    o.upload_dir = dir_;
    server_ = std::make_unique<TestServer>(app_, o);
  }
  // The server goes first, so no request can still be using the directory when it is deleted.
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  App app_;
  fs::path dir_;
  std::unique_ptr<TestServer> server_;
  fs::path spilled_;
  bool spilled_existed_ = false;
};

TEST_F(UploadServer, NormalAndSpilledUploads) {
  HttpClient c(server_->port());
  std::string big(20000, 'b');
  auto res = c.post_form("/api/upload", {{"note", "hi"}, {"file", "PK\x03\x04" + big, "backup.zip", "application/zip"}});
  ASSERT_EQ(res.status, 200) << res.body;
  json parts = res.json()["parts"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (json{{"name", "note"}, {"filename", nullptr}, {"size", 2}, {"spilled", false}, {"head", "hi"}}));
  EXPECT_EQ(parts[1]["filename"], "backup.zip");
  // The 4 signature bytes plus 20000 filler bytes, well above the 4096 at which parts spill.
  EXPECT_EQ(parts[1]["size"], 20004);
  EXPECT_EQ(parts[1]["spilled"], true);
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one:
  // "\x04bbbb" would be read as a single escape.
  EXPECT_EQ(parts[1]["head"], std::string("PK\x03\x04") + "bbbb");
  EXPECT_TRUE(spilled_existed_);
  // The temp file is gone once the request is over (the reply is written after it is dropped
  // or just before; the next request on the same connection comes after).
  c.get("/api/none");
  EXPECT_FALSE(fs::exists(spilled_));
  EXPECT_EQ(files_in(dir_), 0u);
}

TEST_F(UploadServer, OversizeAndMalformedUploadsAnswerInsideTheChain) {
  struct Case {
    std::string what, content_type, body;
    int status;
  };
  // 70 * 1024 is 71680 bytes, above the upload cap of 65536 before any multipart headers are
  // added.
  auto [ctype, huge] = build_multipart({{"f", std::string(70 * 1024, 'x'), "f.bin"}});
  const std::vector<Case> cases = {
      {"upload over the cap", ctype, huge, 413},
      {"plain body over its cap", "application/json", std::string(2000, ' '), 413},
      {"no boundary", "multipart/form-data", "--x\r\n", 422},
      {"broken body", "multipart/form-data; boundary=zz", "--zz\r\nno colon here\r\n\r\nx\r\n--zz--\r\n", 422},
      {"truncated body", "multipart/form-data; boundary=zz", "--zz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own connection, so a refusal that ends the connection cannot disturb the
    // next case.
    HttpClient client(server_->port());
    auto res = client.request("POST", c.what == "plain body over its cap" ? "/api/plain" : "/api/upload",
                              {{"Content-Type", c.content_type}}, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_TRUE(res.json().contains("detail")) << res.body;
    // The header comes from the middleware, so its presence shows that the refusal was produced
    // inside the chain and not ahead of it.
    EXPECT_EQ(res.header("X-Layer"), "seen");
  }
  EXPECT_EQ(files_in(dir_), 0u);
  // A body within the limits still goes through.
  HttpClient ok(server_->port());
  // Exactly 1024 bytes is still allowed; the cap is inclusive.
  EXPECT_EQ(ok.request("POST", "/api/plain", {{"Content-Type", "application/json"}}, std::string(1024, ' ')).body, "1024");
}

TEST_F(UploadServer, ChunkedUploadOverTheCapIsCutOff) {
  // No Content-Length: the cap is enforced while reading.
  HttpClient c(server_->port());
  std::string head = "POST /api/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                     "Content-Type: multipart/form-data; boundary=zz\r\n\r\n";
  std::string chunk(32 * 1024, 'q');
  std::string body;
  char size_line[32];
  // Chunk sizes are written in hex: 32768 becomes "8000".
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  // Three chunks make 98304 bytes, and no zero-size chunk follows, so the request never ends. The
  // reply can only come if the server stops reading once the cap is passed.
  for (int i = 0; i < 3; ++i) body += size_line + chunk + "\r\n";
  std::string opening = "--zz\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n";
  // The buffer can be reused because the loop above has already copied the earlier size line into
  // body.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", opening.size());
  std::string reply = c.raw_exchange(head + size_line + opening + "\r\n" + body);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test on
  // the raw reply.
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply.substr(0, 200);
}
