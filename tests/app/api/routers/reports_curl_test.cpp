// The reports API as an operator uses it with curl alone, over a real server: a scoped manager
// and an administrator create, list, preview, download and delete reports, each within its own
// department scope, and the download's headers are read as `curl -D -` prints them.
#include "reports_fixture.hpp"

#include "support/http_client.hpp"
#include "support/pdf_tools.hpp"
#include "support/zip_tools.hpp"
#include "base/text.hpp"

#include <cstdlib>
#include <map>

namespace talvo::test {
namespace {

namespace fs = std::filesystem;

// What curl printed with -D - (the head of the last reply) and wrote with -o (its body).
struct CurlReply {
  // Stays 0 if curl printed no status line, which matches no expected status.
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string head;                            // the header lines as printed
  std::string body;
  // Parsing runs with exceptions off, so a body that is not JSON gives a discarded value instead
  // of throwing here.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Runs the real curl program against a TestServer and turns what it printed and wrote into a
// CurlReply. The tests depend on the tool being installed and are skipped where it is not.
class ReportsCurl : public ReportsApp {
 protected:
  // The base fixture is set up first. A skip raised in SetUp keeps the test body from running at
  // all.
  void SetUp() override {
    ReportsApp::SetUp();
    std::string why;
    if (!have_tool("curl", &why)) GTEST_SKIP() << why;
  }

  // curl -sS -D - -o <file> with the operator's token and `extra` arguments.
  CurlReply curl(const TestServer& srv, const Headers& who, const std::string& path, std::vector<std::string> extra = {}) {
    const fs::path out = dir_ / "curl-body";
    std::error_code ec;
    // Every call writes to the same file, so it is removed first. Otherwise a reply without a
    // body, such as the 304, could be read as the previous call's bytes.
    fs::remove(out, ec);
    // --noproxy "*" keeps proxy settings in the environment from diverting the request. -sS hides
    // the progress meter but still prints errors.
    std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*", "-D", "-", "-o", out.string()};
    for (const auto& [name, value] : who) {
      argv.push_back("-H");
      argv.push_back(name + ": " + value);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(srv.url(path));
    const ToolResult r = run_tool(argv, 60);
    // Without --fail curl also exits with 0 for statuses such as 416, so a different code means
    // that the transfer itself failed.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    CurlReply reply;
    reply.head = r.out;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
      std::size_t end = r.out.find("\r\n", pos);
      // A last line without a line end runs to the end of the text; pos then lands past the end
      // and the loop stops.
      if (end == std::string::npos) end = r.out.size();
      const std::string line = r.out.substr(pos, end - pos);
      pos = end + 2;
      if (line.starts_with("HTTP/")) {
        // From "HTTP/1.1 206 Partial Content" the part after the first space is taken, and atoi
        // stops at the next one: 206.
        reply.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
        // curl may print several heads for one call, for example an interim 100 before the final
        // reply. Each new status line drops the earlier headers, so the last head wins.
        reply.headers.clear();
      } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // tolower needs a value that is not negative, which a plain char above 127 can be; hence
        // the cast.
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The line is split at its first colon, so values holding colons, such as the time in
        // Last-Modified, stay whole. A repeated header keeps its last value.
        reply.headers[name] = std::string(base::trim(std::string_view(line).substr(colon + 1)));
      }
    }
    reply.body = read_file(out);
    return reply;
  }
  CurlReply post_json(const TestServer& srv, const Headers& who, const std::string& path, const nlohmann::json& body) {
    // --data-binary makes the request a POST and sends the bytes unchanged. The explicit
    // Content-Type replaces the form type that curl would send by default.
    return curl(srv, who, path, {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
  }
};

TEST_F(ReportsCurl, ScopedManagerAndAdministratorEachSeeTheirOwnScope) {
  const auto a = add_dept("Assembly");
  const auto b = add_dept("Bakery");
  add_user("1", "Ann", a);
  add_user("2", "Bob", b);
  add_user("3", "Cid", a);
  // From here on mona sees Assembly, which is Ann and Cid; the administrator sees all three
  // employees.
  scope_manager(std::vector<std::int64_t>{a});
  TestServer srv(app_);

  // Each creates a staff list: mona's holds her department's employees only.
  const auto mine = post_json(srv, manager_, "/api/reports", {{"type", "users"}, {"format", "csv"}});
  ASSERT_EQ(mine.status, 200);
  ASSERT_EQ(mine.json()["ok"], true) << mine.body;
  EXPECT_EQ(mine.json()["rows"], 2);
  const auto theirs = post_json(srv, admin_, "/api/reports", {{"type", "users"}, {"format", "xlsx"}});
  ASSERT_EQ(theirs.json()["ok"], true) << theirs.body;
  EXPECT_EQ(theirs.json()["rows"], 3);
  // The ids are kept as text because they mostly go into paths and SQL.
  const std::string my_id = mine.json()["id"].dump();
  const std::string their_id = theirs.json()["id"].dump();

  // The history.
  auto ids = [](const CurlReply& r) {
    std::vector<std::string> out;
    for (const auto& e : r.json()) out.push_back(e["id"].dump());
    return out;
  };
  EXPECT_EQ(ids(curl(srv, manager_, "/api/reports")), std::vector<std::string>{my_id});
  // Newest first: the administrator's report was created second and leads the list.
  EXPECT_EQ(ids(curl(srv, admin_, "/api/reports")), (std::vector<std::string>{their_id, my_id}));

  // The preview.
  const auto preview = curl(srv, manager_, "/api/reports/" + my_id + "/preview").json();
  EXPECT_EQ(preview["ok"], true) << preview.dump();
  EXPECT_EQ(preview["rows"].size(), 2u);
  // A report outside the scope is answered as if it did not exist, so the reply does not reveal
  // that it is there.
  EXPECT_EQ(curl(srv, manager_, "/api/reports/" + their_id + "/preview").body, R"({"ok":false,"error":"report not found"})");
  const auto their_preview = curl(srv, admin_, "/api/reports/" + their_id + "/preview").json();
  EXPECT_EQ(their_preview["format"], "xlsx");
  // Three employees give three rows; the heading line is not counted among them.
  EXPECT_EQ(their_preview["rows"].size(), 3u) << their_preview.dump();

  // The download, headers as curl prints them.
  const std::string stored = text("SELECT file_path FROM report WHERE id=" + my_id);
  // The path on disk and the name offered to the user are separate values: the first is used to
  // compare contents, the second to check the header.
  const std::string name = mine.json()["filename"].get<std::string>();
  // Not const, because operator[] on the header map needs to be able to insert. A header that was
  // not sent then reads as empty text and fails its comparison.
  auto file = curl(srv, manager_, "/api/reports/" + my_id + "/download");
  EXPECT_EQ(file.status, 200) << file.head;
  EXPECT_EQ(file.body, read_file(stored));
  EXPECT_EQ(file.headers["content-type"], "text/csv; charset=utf-8");
  EXPECT_EQ(file.headers["content-length"], std::to_string(file.body.size()));
  EXPECT_EQ(file.headers["content-disposition"], "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(file.headers["accept-ranges"], "bytes");
  EXPECT_FALSE(file.headers["last-modified"].empty());
  const std::string etag = file.headers["etag"];
  ASSERT_FALSE(etag.empty()) << file.head;
  auto shown = curl(srv, manager_, "/api/reports/" + my_id + "/download?inline=true");
  EXPECT_EQ(shown.body, file.body);
  // count() is used so that a header sent with an empty value would be noticed too.
  EXPECT_EQ(shown.headers.count("content-disposition"), 0u) << shown.head;
  // Both ends of a range are included, so 0-2 is three bytes.
  auto part = curl(srv, manager_, "/api/reports/" + my_id + "/download", {"-r", "0-2"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, file.body.substr(0, 3));
  EXPECT_EQ(part.headers["content-range"], "bytes 0-2/" + std::to_string(file.body.size()));
  auto past = curl(srv, manager_, "/api/reports/" + my_id + "/download", {"-r", "100000-"});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.headers["content-range"], "bytes */" + std::to_string(file.body.size()));
  auto again = curl(srv, manager_, "/api/reports/" + my_id + "/download", {"-H", "If-None-Match: " + etag});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(curl(srv, manager_, "/api/reports/" + their_id + "/download").body,
            R"({"ok":false,"error":"report not found"})");

  // The bulk archive: only what mona may see.
  const nlohmann::json both = {{"ids", {std::stoll(my_id), std::stoll(their_id)}}};
  auto zip = post_json(srv, manager_, "/api/reports/bulk-download", both);
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(zip.headers["content-type"], "application/zip");
  EXPECT_EQ(zip.headers["content-disposition"], "attachment; filename=reports_bulk.zip");
  EXPECT_EQ(zip.headers.count("content-length"), 0u);
  EXPECT_EQ(unzip_test(zip.body).exit_code, 0);
  const auto members = zip_members(zip.body);
  ASSERT_EQ(members.size(), 1u);
  // The member is named after the file on disk, not after the name offered for download.
  EXPECT_EQ(members[0]["name"], fs::path(stored).filename().string());

  // The bulk delete: mona's report goes, the administrator's stays.
  EXPECT_EQ(post_json(srv, manager_, "/api/reports/bulk-delete", both).body, R"({"ok":true,"deleted":1})");
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_TRUE(curl(srv, manager_, "/api/reports").json().empty());
  EXPECT_EQ(ids(curl(srv, admin_, "/api/reports")), std::vector<std::string>{their_id});
  // The same body once more: mona's report is already gone, so the administrator's own is the one
  // counted.
  EXPECT_EQ(post_json(srv, admin_, "/api/reports/bulk-delete", both).body, R"({"ok":true,"deleted":1})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM report"), 0);
}

}  // namespace
}  // namespace talvo::test
