// The preview route, the bulk delete and the bulk download of stored reports.
#include "reports_fixture.hpp"

#include "support/http_client.hpp"
#include "support/zip_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <map>

namespace talvo::test {
namespace {

namespace fs = std::filesystem;

// Reports are planted with stored(), which puts a row in the database and, when given content, a
// file in the reports folder; the tests then send requests and compare exact reply text, row
// counts and what is left on disk. Most requests go through the fixture's get, post and call,
// while the archive test starts a real server because its headers and chunked transfer are under
// test. The two helpers belong to that test: one dates a file, the other works out the time its
// archive member must show. A file has to be dated after stored() has written it and before the
// download is requested.
class ReportsBulk : public ReportsApp {
 protected:
  // Dates a file, so that its archive member shows a known time.
  static void date_file(const fs::path& p, std::time_t when) {
    // Access and modification time both get the same whole second. A failed ASSERT leaves only
    // this helper, so the calling test would run on and fail again at its date comparison.
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  static std::vector<int> local_fields(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    // ZIP keeps local time in steps of two seconds, so an odd second is rounded down: 41 becomes
    // 40. tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec - tm.tm_sec % 2};
  }
};

TEST_F(ReportsBulk, PreviewReplies) {
  // The byte order mark must not end up in the first column's name, and the quoted comma must not
  // split the cell: "Ann, A." stays one value.
  const auto csv = stored("p.csv", "\xEF\xBB\xBFPIN,Name\r\n1,\"Ann, A.\"\r\n", named("staff.csv"));
  auto r = get("/api/reports/" + std::to_string(csv) + "/preview", viewer_);
  EXPECT_EQ(r.body, R"({"ok":true,"format":"csv","cols":["PIN","Name"],"rows":[["1","Ann, A."]],"filename":"staff.csv"})");
  // The stored format is upper case and the reply's is lower case. The recorded name loses its
  // folder part, and a PDF gets neither cols nor rows.
  const auto pdf = stored("p.pdf", "%PDF", named("x/../p.pdf"), "root", std::nullopt, "PDF");
  r = get("/api/reports/" + std::to_string(pdf) + "/preview", viewer_);
  EXPECT_EQ(r.body, R"({"ok":true,"format":"pdf","filename":"p.pdf"})");
  const auto odd = stored("p.odt", "x", named("p.odt"), "root", std::nullopt, "ODT");
  EXPECT_EQ(get("/api/reports/" + std::to_string(odd) + "/preview", viewer_).error(), "unsupported preview format 'odt'");
  // The name says workbook but the bytes are CSV text, so parsing has to fail. Only the start of
  // the message is pinned.
  const auto fake = stored("p.xlsx", "pin,name\r\n", named("p.xlsx"));
  r = get("/api/reports/" + std::to_string(fake) + "/preview", viewer_);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("failed to parse XLSX: ")) << r.error();
}

TEST_F(ReportsBulk, DeleteRemovesRowsThenFiles) {
  const auto five = stored("five.csv", "5", named("five.csv"));
  const auto keep = stored("keep.csv", "k", named("keep.csv"));
  // Three ids are sent, yet the answer is 1: the repeated id counts once and the unknown 999 not
  // at all.
  const auto r = post("/api/reports/bulk-delete", {{"ids", {five, five, 999}}}, manager_);
  EXPECT_EQ(r.body, R"({"ok":true,"deleted":1})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM report WHERE id=" + std::to_string(five)), 0);
  EXPECT_FALSE(fs::exists(reports_dir() / "five.csv"));
  EXPECT_TRUE(fs::exists(reports_dir() / "keep.csv"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM report WHERE id=" + std::to_string(keep)), 1);

  // Files already gone: the rows still go, and count.
  const auto gone1 = stored("gone1.csv", std::nullopt, named("gone1.csv"));
  const auto gone2 = stored("gone2.csv", std::nullopt, named("gone2.csv"));
  EXPECT_EQ(post("/api/reports/bulk-delete", {{"ids", {gone1, gone2}}}, admin_).json["deleted"], 2);
  // The one row left is keep.csv from the first half of the test.
  EXPECT_EQ(count("SELECT COUNT(*) FROM report"), 1);
}

TEST_F(ReportsBulk, AFileThatCannotBeRemovedLeavesNoRowBehind) {
  // A report whose path is now a folder with something in it: removing it fails.
  const auto stuck = stored("stuck.csv", std::nullopt, named("stuck.csv"));
  fs::create_directories(reports_dir() / "stuck.csv" / "inside");
  const auto plain = stored("plain.csv", "p", named("plain.csv"));
  const auto r = post("/api/reports/bulk-delete", {{"ids", {stuck, plain}}}, admin_);
  // The count is of rows, so the report whose file could not be removed is included. The failure
  // must not stop the work either: plain.csv, later in the list, is still removed.
  EXPECT_EQ(r.body, R"({"ok":true,"deleted":2})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM report"), 0) << "no row points at a file that is or is not there";
  EXPECT_TRUE(fs::exists(reports_dir() / "stuck.csv" / "inside"));
  EXPECT_FALSE(fs::exists(reports_dir() / "plain.csv"));
}

TEST_F(ReportsBulk, BodiesOfTheBulkRoutes) {
  const auto id = stored("b.csv", "b", named("b.csv"));
  for (const std::string path : {"/api/reports/bulk-delete", "/api/reports/bulk-download"}) {
    SCOPED_TRACE(path);
    // An empty list, a missing member and null all get the same refusal, and a further member such
    // as "other" is ignored.
    for (const std::string body : {R"({"ids": []})", R"({})", R"({"ids": null, "other": 1})"}) {
      EXPECT_EQ(call("POST", path, body, admin_).body, R"({"ok":false,"error":"no report ids provided"})") << body;
    }
    // Nothing is converted here: text, fractions and booleans are refused even where they could be
    // read as a number. The last body holds 2^64 - 1, which does not fit a signed 64-bit id.
    for (const std::string body : {"[]", "\"x\"", R"({"ids": "1"})", R"({"ids": [1, "2"]})", R"({"ids": [1.5]})",
                                   R"({"ids": [true]})", R"({"ids": [[1]]})", R"({"ids": {"a": 1}})",
                                   R"({"ids": [18446744073709551615]})"}) {
      EXPECT_EQ(call("POST", path, body, admin_).status, 422) << body;
    }
    // One id over the limit. The ids are all unknown and all the same, so it is the length of the
    // list that is refused.
    std::vector<std::int64_t> many(1001, 999999);
    EXPECT_EQ(post(path, {{"ids", many}}, admin_).status, 422);
  }
  std::vector<std::int64_t> most(999, 999999);
  // 999 unknown ids plus this one make exactly 1000, which is still accepted. As the real id comes
  // last, a count of 1 also shows that the list was read to its end.
  most.push_back(id);
  EXPECT_EQ(post("/api/reports/bulk-delete", {{"ids", most}}, admin_).body, R"({"ok":true,"deleted":1})");
}

TEST_F(ReportsBulk, DownloadIsAZipOfTheStoredFiles) {
  const auto a = add_dept("Assembly");
  const auto b = add_dept("Bakery");
  // The manager may now see Assembly only, which is what keeps hidden-v1.csv, a Bakery report, out
  // of the archive.
  scope_manager(std::vector<std::int64_t>{a});
  std::string big(200000, '\0');
  // 13 and 256 share no factor, so every byte value occurs, zero included, and the pattern repeats
  // after 256 bytes, which leaves deflate plenty to shrink.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 % 256);
  // The recorded name differs from the name on disk on purpose: the archive member must carry the
  // disk name.
  const auto one = stored("timesheet-2024-03-01-2024-03-31-v1.xlsx", big, named("Other name.xlsx"), "root", a);
  const auto two = stored("users-2024-03-01-2024-03-31-v1.csv", "pin\r\n1\r\n", named("u.csv"), "root", a);
  const auto missing = stored("lost-v1.pdf", std::nullopt, named("lost.pdf"), "root", a);
  const auto hidden = stored("hidden-v1.csv", "secret", named("hidden.csv"), "root", b);
  // The second time is odd, so it checks the rounding to two seconds; the first is even and passes
  // through unchanged.
  const std::time_t t1 = 1710000000, t2 = 1600000001;
  date_file(reports_dir() / "timesheet-2024-03-01-2024-03-31-v1.xlsx", t1);
  date_file(reports_dir() / "users-2024-03-01-2024-03-31-v1.csv", t2);

  TestServer srv(app_);
  HttpClient c(srv.port());
  HeaderList h = manager_;
  h.emplace_back("Content-Type", "application/json");
  // Of five ids two members remain: one is sent twice but packed once, missing has no file, and
  // hidden is outside the scope.
  const auto r = c.request("POST", "/api/reports/bulk-download", h,
                           nlohmann::json{{"ids", {one, two, missing, hidden, one}}}.dump());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/zip");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=reports_bulk.zip");
  // The reply is sent in chunks, so no length is announced.
  EXPECT_FALSE(r.header("Content-Length").has_value());
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  const auto tested = unzip_test(r.body);
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
  const auto members = zip_members(r.body);
  ASSERT_EQ(members.size(), 2u);
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& m : members) by_name[m["name"].get<std::string>()] = m;
  // These checks come first because operator[] on the map would quietly add a null entry for an
  // absent name.
  ASSERT_TRUE(by_name.count("timesheet-2024-03-01-2024-03-31-v1.xlsx"));
  ASSERT_TRUE(by_name.count("users-2024-03-01-2024-03-31-v1.csv"));
  EXPECT_EQ(by_name["timesheet-2024-03-01-2024-03-31-v1.xlsx"]["size"], big.size());
  // 8 is the ZIP method number for deflate.
  EXPECT_EQ(by_name["timesheet-2024-03-01-2024-03-31-v1.xlsx"]["compress_type"], 8);
  EXPECT_EQ(by_name["timesheet-2024-03-01-2024-03-31-v1.xlsx"]["date_time"], nlohmann::json(local_fields(t1)));
  EXPECT_EQ(by_name["users-2024-03-01-2024-03-31-v1.csv"]["date_time"], nlohmann::json(local_fields(t2)));
  // The member's bytes in hexadecimal: 70 69 6e is "pin", 0d 0a the line end, 31 the "1".
  EXPECT_EQ(by_name["users-2024-03-01-2024-03-31-v1.csv"]["data"], "70696e0d0a310d0a");
  EXPECT_NE(zipinfo(r.body).find("users-2024-03-01-2024-03-31-v1.csv"), std::string::npos);

  // Nothing that exists: a valid archive without members.
  const auto none = c.request("POST", "/api/reports/bulk-download", h, nlohmann::json{{"ids", {missing, 424242}}}.dump());
  EXPECT_EQ(none.status, 200);
  // An empty archive is just the end record: a four-byte signature and 18 zero bytes, 22 in all.
  // The explicit lengths keep the zero bytes in the expected string.
  EXPECT_EQ(none.body, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_EQ(count("SELECT COUNT(*) FROM report"), 4) << "a download changes nothing";
}

}  // namespace
}  // namespace talvo::test
