// The history and the download of stored reports: the entries, the download names and the
// file reply headers, over a real server.
#include "reports_fixture.hpp"

#include "support/http_client.hpp"

namespace talvo::test {
namespace {

// Rows are planted with stored(), whose filters text can be anything, so broken JSON and awkward
// names can be tested without creating a report. A download's name is taken from the "filename"
// member of that text, falls back to the file's name on disk when it cannot be used, and is then
// written in a form the header can carry. The header tests talk to a real server through
// HttpClient, while the history and the missing-file test use the fixture's get. The last test
// checks that a row outlives its file and is still listed.
class ReportsDownload : public ReportsApp {};

TEST_F(ReportsDownload, HistoryEntries) {
  const auto first = stored("users-2024-01-01-2024-01-31-v1.csv", "a", named("Staff list.csv"));
  const auto second = stored("users-2024-01-01-2024-01-31-v2.csv", "b", named("2024/users.csv"));
  // Three kinds of filters without a usable name follow: broken JSON, JSON that is not an object,
  // and none at all. None of them may break the listing.
  const auto third = stored("users-2024-01-01-2024-01-31-v3.csv", "c", std::string("{oops"));
  const auto fourth = stored("users-2024-01-01-2024-01-31-v4.csv", "d", std::string("[1]"));
  const auto fifth = stored("users-2024-01-01-2024-01-31-v5.csv", "e", std::nullopt);
  const auto r = get("/api/reports", admin_);
  ASSERT_EQ(r.status, 200);
  // Newest first, so the indexes below run backwards: entry 0 is the fifth report and entry 4 the
  // first.
  EXPECT_EQ(ids_of(r), (std::vector<std::int64_t>{fifth, fourth, third, second, first}));
  std::vector<std::string> keys;
  for (auto it = r.json[0].begin(); it != r.json[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "filters_json", "format", "version", "generated_by",
                                            "created_at", "rule_hash", "dept_id", "filename"}));
  // The history leaves the name empty where the filters give none, unlike the download, which
  // falls back to the disk name. A folder part is cut off: "2024/users.csv" shows as "users.csv".
  EXPECT_EQ(column(r, "filename"), (std::vector<std::string>{"", "", "", "users.csv", "Staff list.csv"}));
  EXPECT_EQ(r.json[4]["filters_json"], named("Staff list.csv")) << "the stored text, not parsed";
  EXPECT_EQ(ids_of(get("/api/reports?limit=2", admin_)), (std::vector<std::int64_t>{fifth, fourth}));
  EXPECT_TRUE(get("/api/reports?limit=0", admin_).json.empty());
  // A negative limit means no limit, while 0 really gives none.
  EXPECT_EQ(get("/api/reports?limit=-1", admin_).json.size(), 5u);
  EXPECT_EQ(get("/api/reports?limit=many", admin_).status, 422);
}

TEST_F(ReportsDownload, NamesAndHeaders) {
  TestServer srv(app_);
  HttpClient c(srv.port());
  const std::string pdf = "%PDF-1.4 " + std::string(3000, 'p');
  // In the expected header "{id}" stands for the report's id. A recorded name with two dots in a
  // row or a control character is dropped for the disk name. Quotes and non-ASCII characters are
  // kept but need two forms: the ä, two bytes in UTF-8, becomes one "_" in the plain name and
  // %C3%A4 in filename*. A disk name has nothing to fall back to, so its quote, CR and LF each
  // turn into "_".
  struct Case {
    const char* what;
    std::optional<std::string> filters;
    std::string file;
    std::string disposition;
  } cases[] = {
      {"plain", named("timesheet.pdf"), "t-v1.pdf", "attachment; filename=\"timesheet.pdf\""},
      {"folder part", named("2024/timesheet.pdf"), "t-v2.pdf", "attachment; filename=\"timesheet.pdf\""},
      {"spaces and non-ASCII", named("M\xC3\xA4rz Bericht.pdf"), "t-v3.pdf",
       "attachment; filename=\"M_rz Bericht.pdf\"; filename*=UTF-8''M%C3%A4rz%20Bericht.pdf"},
      {"two dots", named("a..b.pdf"), "t-v4.pdf", "attachment; filename=\"t-v4.pdf\""},
      {"bare dots", named(".."), "t-v5.pdf", "attachment; filename=\"t-v5.pdf\""},
      {"tab", named("a\tb.pdf"), "t-v6.pdf", "attachment; filename=\"t-v6.pdf\""},
      {"delete character", named("a\x7f.pdf"), "t-v7.pdf", "attachment; filename=\"t-v7.pdf\""},
      {"line break", named("a\r\nX-Evil: 1.pdf"), "t-v8.pdf", "attachment; filename=\"t-v8.pdf\""},
      {"not JSON", std::string("{oops"), "t-v9.pdf", "attachment; filename=\"t-v9.pdf\""},
      {"a JSON list", std::string("[\"x.pdf\"]"), "t-v10.pdf", "attachment; filename=\"t-v10.pdf\""},
      {"a name that is no text", std::string("{\"filename\": 7}"), "t-v11.pdf", "attachment; filename=\"t-v11.pdf\""},
      {"quote", named("say \"hi\".pdf"), "t-v12.pdf",
       "attachment; filename=\"say _hi_.pdf\"; filename*=UTF-8''say%20%22hi%22.pdf"},
      {"own name with a quote and a line break", std::string("{oops"), "t\"v13\r\n.pdf",
       "attachment; filename=\"t_v13__.pdf\"; filename*=UTF-8''t%22v13%0D%0A.pdf"},
      // A name without ASCII letters stands in as the report's id, not as a run of "_" that
      // every name of its length shares.
      {"Arabic name", named("\xD8\xA3\xD8\xAD\xD9\x85\xD8\xAF_report.pdf"), "t-v14.pdf",
       "attachment; filename=\"report_{id}.pdf\"; filename*=UTF-8''%D8%A3%D8%AD%D9%85%D8%AF_report.pdf"},
      {"another of the same length", named("\xD9\x85\xD8\xAD\xD9\x85\xD8\xAF_report.pdf"), "t-v15.pdf",
       "attachment; filename=\"report_{id}.pdf\"; filename*=UTF-8''%D9%85%D8%AD%D9%85%D8%AF_report.pdf"},
      {"Cyrillic and digits", named("\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82 2024.pdf"), "t-v16.pdf",
       "attachment; filename=\"report_{id}.pdf\"; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82%202024.pdf"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto id = std::to_string(stored(k.file, pdf, k.filters));
    // No scope is set in this test, so the manager may read these reports although they have no
    // department.
    const auto r = c.get("/api/reports/" + id + "/download", manager_);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/pdf");
    std::string disposition = k.disposition;
    // The id is known only once the row is stored, so it is filled in here. 4 is the length of
    // "{id}".
    if (const auto at = disposition.find("{id}"); at != std::string::npos) disposition.replace(at, 4, id);
    EXPECT_EQ(r.header("Content-Disposition"), disposition);
    EXPECT_EQ(r.body, pdf);
    // The name with a line break must not start a header line of its own.
    EXPECT_FALSE(r.header("X-Evil").has_value());
    const auto shown = c.get("/api/reports/" + id + "/download?inline=true", manager_);
    EXPECT_EQ(shown.body, pdf);
    EXPECT_FALSE(shown.header("Content-Disposition").has_value());
  }
  // Media types by the stored format.
  const std::string csv = "\xEF\xBB\xBFpin,name\r\n1,Ann\r\n";
  const auto csv_id = std::to_string(stored("u.csv", csv, named("u.csv")));
  EXPECT_EQ(c.get("/api/reports/" + csv_id + "/download", admin_).header("Content-Type"), "text/csv; charset=utf-8");
  // "PK" alone is no workbook. It does not matter here, because the media type follows the format
  // stored with the row and not the bytes.
  const auto xlsx_id = std::to_string(stored("u.xlsx", "PK", named("u.xlsx")));
  EXPECT_EQ(c.get("/api/reports/" + xlsx_id + "/download", admin_).header("Content-Type"),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // A format that the preview refuses can still be downloaded, as plain bytes.
  const auto odd_id = std::to_string(stored("u.bin", "x", named("u.bin"), "root", std::nullopt, "odt"));
  EXPECT_EQ(c.get("/api/reports/" + odd_id + "/download", admin_).header("Content-Type"), "application/octet-stream");

  // The usual file reply: length, validators, ranges.
  const auto full = c.get("/api/reports/" + csv_id + "/download", admin_);
  EXPECT_EQ(full.body, csv);
  EXPECT_EQ(full.header("Content-Length"), std::to_string(csv.size()));
  EXPECT_TRUE(full.header("Last-Modified").has_value());
  const std::string etag = full.header("ETag").value_or("");
  // With an empty tag the If-None-Match request below would prove nothing, so the test stops here.
  ASSERT_FALSE(etag.empty());
  // A copy, so that the Range header does not stick to the fixture's manager_ and leak into later
  // requests.
  HeaderList ranged = manager_;
  // Bytes 0 to 2 are the byte order mark, so 3 to 5 are "pin". The range counts the file's raw
  // bytes, and the total in Content-Range is 20.
  ranged.emplace_back("Range", "bytes=3-5");
  const auto part = c.request("GET", "/api/reports/" + csv_id + "/download", ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "pin");
  EXPECT_EQ(part.header("Content-Range"), "bytes 3-5/" + std::to_string(csv.size()));
  HeaderList again = manager_;
  again.emplace_back("If-None-Match", etag);
  // The tag came from the administrator's download and is sent back by the manager: it depends on
  // the file, not on who asks.
  EXPECT_EQ(c.request("GET", "/api/reports/" + csv_id + "/download", again).status, 304);

  // Parameters the web layer refuses.
  EXPECT_EQ(c.get("/api/reports/" + csv_id + "/download?inline=maybe", admin_).status, 422);
  EXPECT_EQ(c.get("/api/reports/abc/download", admin_).status, 422);
  EXPECT_EQ(c.get("/api/reports/1.5/preview", admin_).status, 422);
}

TEST_F(ReportsDownload, AFileRemovedByHand) {
  const auto id = stored("gone.csv", "x", named("gone.csv"));
  // Only the file goes; the row stays, as after a deletion outside the application.
  std::filesystem::remove(reports_dir() / "gone.csv");
  EXPECT_EQ(get("/api/reports/" + std::to_string(id) + "/download", admin_).body,
            R"({"ok":false,"error":"report file missing on disk"})");
  // The preview words this a little differently from the download, and both texts are pinned
  // exactly.
  EXPECT_EQ(get("/api/reports/" + std::to_string(id) + "/preview", admin_).body,
            R"({"ok":false,"error":"report file missing"})");
  EXPECT_EQ(ids_of(get("/api/reports", admin_)), std::vector<std::int64_t>{id});
  // An id without a row gets its own message, so a lost file can be told from a report that never
  // existed.
  EXPECT_EQ(get("/api/reports/999/download", admin_).body, R"({"ok":false,"error":"report not found"})");
}

}  // namespace
}  // namespace talvo::test
