/*
 * Checks the CSV import of employees: the template, the preview that proposes a match for each
 * record, and the import that creates, merges or skips them. Most tests hand a ready-made
 * multipart request straight to the application and compare the JSON reply and the stored rows;
 * only the size cap goes through a real HTTP server. Preview and import each receive the file
 * afresh, and the choices made after a preview travel as a JSON object of PIN to action in the
 * `sel` query value.
 */
#include "users_fixture.hpp"

#include "app/service/employees/csv_import.hpp"
#include "support/http_client.hpp"

using nlohmann::ordered_json;
using talvo::test::Reply;

namespace {

const std::string kDash = "\xE2\x80\x94";
// A no-break space in UTF-8, used to show that name matching treats it like a plain blank.
const std::string kNbsp = "\xC2\xA0";

// Percent-encodes a query value.
std::string encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Builds uploads by hand because the requests need a parsed form part, which the inherited send()
// does not provide.
class UsersImportTest : public talvo::test::UsersApp {
 protected:
  // A multipart upload of `csv` in the field `file`, with decoded query pairs.
  Reply upload(const std::string& path, const std::string& csv, const Headers& h,
               const std::vector<std::pair<std::string, std::string>>& query = {}) const {
    talvo::web::Request req;
    req.method = "POST";
    req.path = path;
    req.target = path;
    // The pairs are already decoded, so JSON in `sel` needs no percent-encoding here.
    req.query = query;
    req.client_host = "127.0.0.1";
    // States the content type only; the part is added below in parsed form, so no body with this
    // boundary exists.
    req.headers.add("content-type", "multipart/form-data; boundary=x");
    for (const auto& [k, v] : h) req.headers.add(k, v);
    talvo::web::FormPart part;
    part.name = "file";
    part.filename = "users.csv";
    part.data = csv;
    part.size = csv.size();
    req.form.push_back(part);
    auto res = app_.handle(req);
    Reply r;
    r.status = res.status;
    r.body = res.body;
    // With exceptions turned off, a body that is not JSON gives a discarded value, and the test
    // can still look at the status and text.
    r.json = ordered_json::parse(res.body, nullptr, false);
    return r;
  }
  Reply preview(const std::string& csv, const Headers& h) const { return upload("/api/users/import/preview", csv, h); }
  Reply import(const std::string& csv, const Headers& h, const std::optional<std::string>& sel = std::nullopt,
               const std::optional<std::string>& device = std::nullopt) const {
    std::vector<std::pair<std::string, std::string>> q;
    // A missing value leaves the parameter out, while an empty text sends it empty; Selections
    // checks both.
    if (sel) q.emplace_back("sel", *sel);
    if (device) q.emplace_back("device", *device);
    return upload("/api/users/import", csv, h, q);
  }
  // Statuses and matches of a preview, one "status match" text per row.
  static std::vector<std::string> outcomes(const Reply& r) {
    std::vector<std::string> out;
    // The match is dumped as JSON, so a proposed employee shows as an object, a stored PIN as
    // quoted text and no match as null.
    for (const auto& row : r.json["rows"]) out.push_back(row["status"].get<std::string>() + " " + row["match"].dump());
    return out;
  }
};

// Asks as a viewer: the template is open to a role that may not upload.
TEST_F(UsersImportTest, TemplateDownload) {
  auto req = talvo::web::Request();
  req.method = "GET";
  req.path = req.target = "/api/users/import/template";
  req.client_host = "127.0.0.1";
  for (const auto& [k, v] : viewer_) req.headers.add(k, v);
  auto res = app_.handle(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "text/csv");
  EXPECT_EQ(res.headers.get("Content-Disposition").value_or(""), "attachment; filename=users_import_template.csv");
  EXPECT_EQ(res.body, talvo::app::service::employees::import_template());
}

// Covers how names are compared: letter case is ignored beyond ASCII and a single word of the name
// is enough.
TEST_F(UsersImportTest, PreviewMatchesNames) {
  add_user("10", "\xC3\x85sa Berg");  // Åsa Berg
  add_user("11", "Lee Berg");
  add_user("12", "");
  // Employees with an empty or NULL name are stored as well; neither may turn up as a match.
  sql("INSERT INTO user (pin, name) VALUES ('13', NULL)");
  const std::string csv = "pin,name,privilege,password\n"
                          "20,\xC3\x85SA,1,secret\n"
                          "21,\xC3\xA5sa" + kNbsp + "berg,,\n"
                          "22,Berg.,,\n"
                          "10,Someone Else,,\n"
                          "010,Nobody Known,,\n"
                          ",No Pin,,\n"
                          "23,,,\n"
                          "24,Bad,x,\n"
                          "25,berg,,\n";
  auto r = preview(csv, manager_);
  ASSERT_TRUE(r.ok()) << r.body;
  // Nine records give eight outcomes, as the one with privilege "x" goes to the errors. "berg"
  // fits employees 10 and 11 and the first is proposed, while "Berg." with its full stop fits
  // nobody. "010" is new, because PINs are compared as text.
  EXPECT_EQ(outcomes(r), (std::vector<std::string>{
                             R"(match {"pin":"10","name":"Åsa Berg"})",
                             R"(match {"pin":"10","name":"Åsa Berg"})",
                             "new null",
                             R"(exists "10")",
                             "new null",
                             "invalid null",
                             "invalid null",
                             R"(match {"pin":"10","name":"Åsa Berg"})",
                         }));
  // Row numbers follow the file with the header as row 1, so the eighth record is row 9.
  EXPECT_EQ(r.json["errors"].dump(), R"([{"row":9,"pin":"24","error":"privilege/monthly_salary must be numbers"}])");
  const auto& first = r.json["rows"][0];
  // The uploaded password must not be echoed in the preview.
  EXPECT_FALSE(first.contains("password"));
  EXPECT_EQ(first["row"], 2);
  EXPECT_EQ(first["privilege"], 1);
  EXPECT_EQ(r.keys(), (std::vector<std::string>{"ok", "rows", "errors"}));
}

TEST_F(UsersImportTest, RefusedUploads) {
  struct Case {
    std::string csv, error;
  };
  // The semicolon file is read as one column, and the lone byte F6 is not valid UTF-8. The record
  // with privilege 1.5 is the only one in its file, so its error becomes the whole reply; in
  // PreviewMatchesNames such a record is listed beside the good ones.
  const Case cases[] = {
      {"", "CSV must have columns: {'pin', 'name'}. Got: None"},
      {"pin;name\n1;A\n", "CSV must have columns: {'pin', 'name'}. Got: ['pin;name']"},
      {"pin,name\n1,Bj\xF6rk\n", "file must be UTF-8 CSV"},
      {"pin,name,privilege\n1,A,1.5\n", "privilege/monthly_salary must be numbers"},
      {"pin,name\n1,\"A\n", "CSV file ends inside a quoted field (a closing double quote is missing)"},
  };
  for (const auto& c : cases) {
    // Both routes must refuse a file with the same words.
    for (const char* path : {"/api/users/import/preview", "/api/users/import"}) {
      SCOPED_TRACE(std::string(path) + ": " + c.csv);
      auto r = upload(path, c.csv, admin_);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.json.dump(), ordered_json({{"ok", false}, {"error", c.error}}).dump());
    }
  }
  // Half of those uploads went to the import itself, so this shows that a refused file stores
  // nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user"), 0);
  // No field `file` at all.
  auto none = call("POST", "/api/users/import", "", admin_);
  EXPECT_EQ(none.status, 422);
  // Viewers do not import.
  EXPECT_EQ(upload("/api/users/import", "pin,name\n1,A\n", viewer_).status, 403);
}

TEST_F(UsersImportTest, ImportWithoutSelectionCreatesEveryValidRecord) {
  add_user("5", "Old");
  const std::string csv = "pin,name,monthly_salary,card_no,password\n"
                          "1,Ann,100.5,C1,pw\n"
                          "1,Ann Again,,,\n"
                          "5,Taken,,,\n"
                          "2,,,,\n"
                          "3,Bad,x,,\n"
                          "4,Dan,,,\n";
  auto r = import(csv, manager_, std::nullopt, "DEV9");
  // PINs 1 and 4 are created. The second record with PIN 1 is skipped because the first was stored
  // just before it. The record without a name is reported without a "pin" key, and PIN 3, whose
  // salary is not a number, is in neither the counts nor the errors.
  EXPECT_EQ(r.json.dump(), R"({"ok":true,"created":2,"skipped":3,"errors":[)"
                           R"j({"row":3,"pin":"1","error":"pin already exists (skipped)"},)j"
                           R"j({"row":4,"pin":"5","error":"pin already exists (skipped)"},)j"
                           R"({"row":5,"error":"pin and name are required"}]})");
  // The shift start and overtime flag are not in the file and show the defaults. COALESCE is
  // needed because one NULL would make the joined text NULL.
  EXPECT_EQ(text("SELECT name||'|'||monthly_salary||'|'||card_no||'|'||password||'|'||enroll_status||'|'||"
                 "synced_to_device||'|'||device_serial||'|'||shift_start||'|'||eligible_overtime||'|'||"
                 "COALESCE(dept_id,'none') FROM user WHERE pin='1'"),
            "Ann|100.5|C1|pw|pending|0|DEV9|09:00|1|none");
  EXPECT_EQ(text("SELECT device_serial FROM user WHERE pin='4'"), "DEV9");
  auto none = import("pin,name\n7,G\n", admin_);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(text("SELECT device_serial FROM user WHERE pin='7'"), "");
  // NUL is an ordinary character of a name.
  EXPECT_TRUE(import(std::string("pin,name\n8,A\0B\n", 15), admin_).ok());
  // The explicit length of 15 keeps the NUL in the upload. SQLite's length() stops at a NUL in
  // text, so the cast to BLOB is what makes it count all three bytes.
  EXPECT_EQ(text("SELECT length(CAST(name AS BLOB)) FROM user WHERE pin='8'"), "3");
}

TEST_F(UsersImportTest, Selections) {
  const std::string csv = "pin,name\n1,Ann\n2,Bob\n";
  struct Case {
    std::optional<std::string> sel;
    int status;
    std::string created_pins;  // after the request
    std::string reply;         // for status 200: created/skipped/errors; else part of `detail`
  };
  // Unreadable JSON and empty values such as null, 0 or {} act as no selection, so everything is
  // created. With a real selection, a PIN that is not listed or has an unknown choice is skipped
  // without an error, while a merge without a target is skipped with one. Other non-objects and
  // choices that are not text are refused with 422.
  const Case cases[] = {
      {std::nullopt, 200, "1,2", R"(2/0/[])"},
      {"", 200, "1,2", R"(2/0/[])"},
      {"not json", 200, "1,2", R"(2/0/[])"},
      {"null", 200, "1,2", R"(2/0/[])"},
      {"0", 200, "1,2", R"(2/0/[])"},
      {"false", 200, "1,2", R"(2/0/[])"},
      {"\"\"", 200, "1,2", R"(2/0/[])"},
      {"[]", 200, "1,2", R"(2/0/[])"},
      {"{}", 200, "1,2", R"(2/0/[])"},
      {R"({"1":"create"})", 200, "1", R"(1/1/[])"},
      {R"({"1":"skip","2":"something else"})", 200, "", R"(0/2/[])"},
      {R"({"1":"merge:","2":"merge:99"})", 200, "",
       R"(0/2/[{"row":2,"pin":"1","error":"merge target gone — skipped"},{"row":3,"pin":"2","error":"merge target gone — skipped"}])"},
      {"[1]", 422, "", "must be a JSON object"},
      {"\"create\"", 422, "", "must be a JSON object"},
      {"5", 422, "", "must be a JSON object"},
      {R"({"1":"create","2":5})", 422, "", "the choice for PIN '2' must be text"},
      {R"({"1":"create","2":{"x":1}})", 422, "", "the choice for PIN '2' must be text"},
      {std::string(100, '[') + std::string(100, ']'), 422, "", "nests too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sel.value_or("<none>"));
    // PINs 1 and 2 must be free again, or the next case would skip them as existing.
    sql("DELETE FROM user");
    auto r = import(csv, admin_, c.sel);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      // Packs the outcome into one text: one created, one skipped and no errors reads "1/1/[]".
      EXPECT_EQ(std::to_string(r.json["created"].get<int>()) + "/" + std::to_string(r.json["skipped"].get<int>()) +
                    "/" + r.json["errors"].dump(),
                c.reply);
    } else {
      EXPECT_NE(r.json.value("detail", std::string()).find(c.reply), std::string::npos) << r.body;
    }
    // Checked after refusals as well: with {"1":"create","2":5} even the valid choice for PIN 1
    // must not have been carried out. With no rows group_concat gives NULL, which becomes an empty
    // text.
    EXPECT_EQ(text("SELECT COALESCE(group_concat(pin), '') FROM (SELECT pin FROM user ORDER BY pin)"),
              c.created_pins);
  }
}

TEST_F(UsersImportTest, MergeWritesOnlyTheColumnsOfTheHeader) {
  // The target has a value other than the default in many columns, so a merge that touches too
  // much shows up.
  const auto target = add_user("50", "Old Name", std::nullopt, "DEVX", 0, 1);
  sql("UPDATE user SET monthly_salary=9000, bank_name='Bank', account_no='ACC', card_no='CARD', password='pw', "
      "privilege=2, exempt_late=1, shift_start='07:00', enroll_status='synced' WHERE id=" + std::to_string(target));
  const std::string row =
      "SELECT pin||'|'||name||'|'||monthly_salary||'|'||bank_name||'|'||account_no||'|'||card_no||'|'||password||'|'||"
      "privilege||'|'||exempt_late||'|'||shift_start||'|'||synced_to_device||'|'||enroll_status||'|'||device_serial "
      "FROM user WHERE pin='50'";

  auto r = import("pin,name\n60,New Name\n", manager_, R"({"60":"merge:50"})");
  // A merge counts as created, although no row is added and the employee keeps PIN 50.
  EXPECT_EQ(r.json.dump(), R"({"ok":true,"created":1,"skipped":0,"errors":[]})");
  EXPECT_EQ(text(row), "50|New Name|9000.0|Bank|ACC|CARD|pw|2|1|07:00|1|synced|DEVX");

  // An empty cell of a column the header names still clears it.
  r = import("pin,name,card_no,monthly_salary,shift_start\n60,New Name,,,\n", manager_, R"({"60":"merge:50"})");
  EXPECT_TRUE(r.ok());
  // Empty cells reset to each column's own blank value: the card to empty text, the salary to 0.0
  // and the shift start to 09:00. Columns the header does not name keep their values.
  EXPECT_EQ(text(row), "50|New Name|0.0|Bank|ACC||pw|2|1|09:00|1|synced|DEVX");

  // A merge into the record's own stored PIN.
  r = import("pin,name,password\n50,Own,\n", manager_, R"({"50":"merge:50"})");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(text(row), "50|Own|0.0|Bank|ACC|||2|1|09:00|1|synced|DEVX");
  // None of the three merges added an employee, not even under PIN 60.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user"), 1);
}

TEST_F(UsersImportTest, MergeIntoAnEmployeeCreatedEarlierInTheFile) {
  auto r = import("pin,name\n1,Ann\n2,Ann Lee\n", admin_, R"({"1":"create","2":"merge:1"})");
  // Records are handled in file order, so PIN 1 exists when the second record is merged into it.
  // Both count as created, yet one row remains.
  EXPECT_EQ(r.json.dump(), R"({"ok":true,"created":2,"skipped":0,"errors":[]})");
  EXPECT_EQ(text("SELECT group_concat(pin||':'||name) FROM user"), "1:Ann Lee");
}

// Checks that the manager's scope limits the proposed matches, the merge targets and the
// department of new employees.
TEST_F(UsersImportTest, DepartmentScope) {
  const auto ops = add_dept("Ops");
  const auto hr = add_dept("HR");
  add_user("10", "\xC3\x85sa Berg", hr);
  add_user("11", "\xC3\x85sa Lind", ops);
  add_user("12", "Nils Berg");
  scope_manager(std::vector<std::int64_t>{ops});

  // Name matches come from the scope only; "exists" still tells a stored PIN.
  const std::string csv = "pin,name\n20,\xC3\x85sa\n21,Nils Berg\n10,X\n";
  EXPECT_EQ(outcomes(preview(csv, admin_)),
            (std::vector<std::string>{R"(match {"pin":"10","name":"Åsa Berg"})", R"(match {"pin":"12","name":"Nils Berg"})",
                                      R"(exists "10")"}));
  // Åsa now matches the colleague in Ops instead of employee 10, and Nils Berg, who has no
  // department, is no longer proposed. PIN 10 is still reported as existing, since PINs are unique
  // across all departments.
  EXPECT_EQ(outcomes(preview(csv, manager_)),
            (std::vector<std::string>{R"(match {"pin":"11","name":"Åsa Lind"})", "new null", R"(exists "10")"}));

  // Merges outside the scope (another department, no department) are gone; inside they go through.
  auto r = import("pin,name\n20,A\n21,B\n22,C\n", manager_, R"({"20":"merge:10","21":"merge:12","22":"merge:11"})");
  EXPECT_EQ(r.json.dump(), R"({"ok":true,"created":1,"skipped":2,"errors":[)"
                           R"({"row":2,"pin":"20","error":"merge target gone )" + kDash + R"( skipped"},)"
                           R"({"row":3,"pin":"21","error":"merge target gone )" + kDash + R"( skipped"}]})");
  // In PIN order, only employee 11 was renamed; 10 and 12 kept their names.
  EXPECT_EQ(text("SELECT group_concat(name) FROM (SELECT name FROM user ORDER BY pin)"),
            "\xC3\x85sa Berg,C,Nils Berg");

  // New employees land in the scope's department; the unrestricted admin creates them without one.
  EXPECT_TRUE(import("pin,name\n30,New\n", manager_).ok());
  EXPECT_EQ(text("SELECT dept_id FROM user WHERE pin='30'"), std::to_string(ops));
  EXPECT_TRUE(import("pin,name\n31,New\n", admin_).ok());
  EXPECT_EQ(text("SELECT dept_id FROM user WHERE pin='31'"), "<null>");

  // A scope without departments creates nobody.
  scope_manager(std::vector<std::int64_t>{});
  r = import("pin,name\n32,New\n", manager_);
  EXPECT_EQ(r.json.dump(),
            R"({"ok":true,"created":0,"skipped":1,"errors":[{"row":2,"pin":"32","error":"department outside your scope"}]})");
  // With no department to put the employee in, the record is refused instead of being stored
  // without one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user WHERE pin='32'"), 0);
}

// Goes through a real server because two limits are at work: the import's own cap on the file and
// the server's cap on the request.
TEST_F(UsersImportTest, UploadCapOverHttp) {
  talvo::test::TestServer server(app_);
  talvo::test::HttpClient client(server.port(), std::chrono::seconds(30));
  std::string file = "pin,name\n1,";
  // Pads the name until the file is exactly MAX_UPLOAD bytes, so it is still a valid CSV with one
  // long name.
  file.resize(talvo::app::service::employees::MAX_UPLOAD, 'a');
  auto send = [&](const std::string& bytes) {
    return client.post_form("/api/users/import/preview", {{"file", bytes, "users.csv", "text/csv"}}, admin_);
  };
  auto at_limit = send(file);
  ASSERT_EQ(at_limit.status, 200);
  EXPECT_TRUE(at_limit.json().value("ok", false)) << at_limit.body.substr(0, 200);
  // One byte more passes the server but not the import, which answers with status 200 and an error
  // text.
  file.push_back('a');
  auto over = send(file);
  ASSERT_EQ(over.status, 200);
  EXPECT_EQ(over.json().dump(), R"j({"error":"CSV file too large (5MB max)","ok":false})j");
  // Another 1 MiB takes the request over the server's limit, so it is refused with 413.
  file.resize(file.size() + (1u << 20), 'a');
  EXPECT_EQ(send(file).status, 413);
}
