// The report pipeline end to end on a real database file: refusals, versions,
// headline, policy lines, selection and the stored row.
#include "app/service/reports/generate.hpp"

#include "base/json_text.hpp"
#include "app/service/reports/folder.hpp"
#include "app/service/reports/period.hpp"
#include "app/service/reports/report_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

namespace talvo::app::service::reports {
namespace {

namespace fs = std::filesystem;

// What the pipeline handed to the renderer in the latest call. Each call overwrites it, so a test
// reads it right after the generate it is about.
struct Captured {
  std::string kind, fmt, title, subtitle;
  Details details;
  std::size_t rows = 0;
};

class ReportGenerate : public testing::ReportDb {
 protected:
  // The base set-up comes first because dir_ is used right after it. REPORTS_DIR is shared by the
  // whole process, so the old value is kept and put back in TearDown.
  void SetUp() override {
    ReportDb::SetUp();
    saved_dir_ = REPORTS_DIR;
    REPORTS_DIR = dir_ / "reports";
  }
  void TearDown() override {
    REPORTS_DIR = saved_dir_;
    ReportDb::TearDown();
  }

  // Every document is made by a stand-in that records what the pipeline passed.
  RenderHookOverride capture() {
    return RenderHookOverride([this](std::string_view kind, const ReportRows& rows, std::string_view fmt,
                                     const std::string& title, const std::string& subtitle,
                                     const Details& details) {
      // The concurrent test reaches this from several threads at once.
      std::lock_guard lock(m_);
      last_ = Captured{std::string(kind), std::string(fmt), title, subtitle, details, rows.size()};
      // This text ends up as the content of the report file, which lets a test read it back.
      return std::string("doc:") + std::string(kind) + "/" + std::string(fmt);
    });
  }
  std::set<std::string> files() const {
    std::set<std::string> out;
    // The folder need not exist when no report was made, and iterating over a missing directory
    // would throw.
    if (fs::exists(REPORTS_DIR))
      for (const auto& e : fs::directory_iterator(REPORTS_DIR)) out.insert(e.path().filename().string());
    return out;
  }
  std::int64_t report_rows() { return db.query_one("SELECT COUNT(*) AS n FROM report")->get<std::int64_t>("n"); }
  // Expects the row to exist: the result is dereferenced unchecked.
  storage::Row report(std::int64_t id) { return *db.query_one("SELECT * FROM report WHERE id = ?", {id}); }
  void org(const std::string& name, const std::string& site, const std::string& address,
           const std::string& contact) {
    setting("org_name", name);
    setting("site_name", site);
    setting("site_address", address);
    setting("site_contact", contact);
  }

  fs::path saved_dir_;
  std::mutex m_;
  Captured last_;
};

// Returns the text of a refusal. Other exceptions pass through and fail the test, and a call that
// goes through gives a text that matches no expected refusal.
std::string refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ReportRefusal& e) {
    return e.what();
  }
  return "(no refusal)";
}

TEST_F(ReportGenerate, RefusalsLeaveNoFileAndNoRow) {
  TodayOverride today("2025-03-07");
  const auto hook = capture();
  const auto d_rd = department("R&D");
  const auto d_ops = department("Ops");
  const auto d_empty = department("Empty");
  const auto ann = user("1001", "Ann");
  set("1001", "dept_id", d_rd);
  user("1002", "Bo");
  set("1002", "dept_id", d_ops);
  // A database path in a folder that doesn't exist. Cases that use it have to be refused on their
  // arguments alone.
  const std::string nowhere = (dir_ / "none" / "app.db").string();
  const std::string kNoPunches = "no punches in this range \u2014 pick another range or check device sync";
  const std::string kNoSalary =
      "no employees with a salary set in this range \u2014 set monthly salary on the user form first";
  const std::string kReversed = "the period starts after it ends \u2014 pick a start date on or before the end date";
  const std::string kNoPeriod = "period must be day, week or month, or a range with from and to given as YYYY-MM-DD";
  const std::string kTooLong = "a report covers at most 400 days \u2014 pick a shorter range";
  // The cases go from bad arguments to unknown selections to selections without data. Ann is in
  // R&D, so asking for her together with Ops finds nobody: the two filters both have to hold. The
  // start date with a leading blank shows that dates aren't trimmed.
  struct Case {
    std::string db, kind, fmt, period, from, to;
    std::optional<std::vector<std::int64_t>> ids;
    std::optional<std::int64_t> dept;
    std::string text;
  } cases[] = {
      {nowhere, "payroll", "docx", "month", "", "", {}, {}, "unsupported report: payroll/docx"},
      {nowhere, "salary", "docx", "month", "", "", {}, {}, "unsupported report: salary/docx"},
      {nowhere, "timesheet", "csv", "custom", "2025-03-05", "2025-03-01", {}, {}, kReversed},
      {nowhere, "attendance_card", "pdf", "custom", " 2025-03-01", "2025-03-05", {}, {}, kNoPeriod},
      {nowhere, "timesheet", "csv", "last_month", "", "", {}, {}, kNoPeriod},
      {nowhere, "attendance_card", "pdf", "custom", "1900-01-01", "2100-12-31", {}, {}, kTooLong},
      {db_path_, "users", "csv", "month", "", "", {}, 999, "selected department not found"},
      {db_path_, "timesheet", "csv", "month", "", "", std::vector<std::int64_t>{999}, {}, "selected user(s) not found"},
      {db_path_, "timesheet", "csv", "month", "", "", std::vector<std::int64_t>{ann}, d_ops, "selected user(s) not found"},
      {db_path_, "timesheet", "xlsx", "month", "", "", {}, d_empty, kNoPunches},
      {db_path_, "attendance", "csv", "month", "", "", {}, {}, kNoPunches},
      {db_path_, "timesheet", "csv", "month", "", "", {}, {}, kNoPunches},
      {db_path_, "attendance_summary", "pdf", "day", "", "", {}, {}, kNoPunches},
      {db_path_, "salary", "xlsx", "month", "", "", {}, {}, kNoSalary},
      {db_path_, "salary_ledger", "csv", "month", "", "", {}, {}, kNoSalary},
      {db_path_, "attendance_card", "csv", "month", "", "", {}, d_empty,
       "no employees match the selection \u2014 clear filters or pick a busier range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + "/" + c.fmt + " " + c.from + ".." + c.to);
    // The empty argument between the ids and the department is the terminal.
    EXPECT_EQ(refusal_of([&] { generate(c.db, c.kind, c.fmt, c.period, c.from, c.to, c.ids, {}, c.dept); }),
              c.text);
  }
  EXPECT_FALSE(fs::exists(dir_ / "none"));  // refused before the database was opened
  EXPECT_TRUE(files().empty());
  // The fixture's own connection is asked, so a row committed by any of the refused calls would
  // show up here.
  EXPECT_EQ(report_rows(), 0);

  // A department without employees lists nobody rather than everybody.
  const auto rec = generate(db_path_, "users", "csv", "month", "", "", {}, {}, d_empty);
  // The same empty department is refused for the attendance card above, but a users report may
  // have no rows.
  EXPECT_EQ(rec["rows"], 0);
}

TEST_F(ReportGenerate, SalaryWorkedExample) {
  TodayOverride today("2025-03-31");
  const auto hook = capture();
  org("North", "Depot", "1 Main St", "555-0100");
  user("1001", "Ann", 26000);
  user("1002", "Bo", 13000);
  // Without a period the report covers the month of today's date, here all of March 2025.
  const auto rec = generate(db_path_, "salary", "pdf");
  EXPECT_EQ(last_.title, "North \u2014 Depot \u2014 Salary");
  EXPECT_EQ(last_.subtitle, "1 Main St \u00b7 555-0100 \u00b7 2025-03-01 \u2192 2025-03-31 \u00b7 2 rows");
  ASSERT_TRUE(last_.details);
  // The 26 days fit March 2025: 31 days less five Sundays, with no holiday saved. The line shows
  // the first eight characters of the rule hash, while the stored row below keeps all sixteen.
  EXPECT_EQ(*last_.details,
            (std::vector<std::string>{
                "Policy: Global Settings (hash: f4f8c2d5) \u00b7 Pay per day: monthly salary / 26 days \u00b7 "
                "late in: \u221225% of day \u00b7 missing punch-out: \u221250% of day \u00b7 overtime: minutes past "
                "shift end \u00d7 hourly \u00d7 1.5",
                "Holiday work rate: 2.0\u00d7 daily rate \u00b7 Holidays (0 saved): no late/early penalties on "
                "those dates."}));
  // The name on disk is made of kind, format, period and version. The record's "filename" is
  // another name, made from the selection.
  const fs::path file = REPORTS_DIR / "salary-pdf-2025-03-01-2025-03-31-v1.pdf";
  // The dumps also hold the order of the keys. The id is taken from the result because the
  // database assigns it.
  EXPECT_EQ(rec.dump(),
            ReportRecord({{"id", rec["id"]}, {"kind", "salary"}, {"format", "pdf"}, {"version", 1}, {"rows", 2},
                          {"file_path", file.string()}, {"from", "2025-03-01"}, {"to", "2025-03-31"},
                          {"device_serial", nullptr}, {"dept_id", nullptr}, {"department", nullptr},
                          {"filename", "all-user_report.pdf"}})
                .dump());
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "doc:salary/pdf");
  const auto row = report(rec["id"].get<std::int64_t>());
  // Compared as text, so the order of the keys and the blanks after colons and commas count too.
  EXPECT_EQ(row.get<std::string>("filters_json"),
            "{\"period\": \"month\", \"from\": \"2025-03-01\", \"to\": \"2025-03-31\", \"rows\": 2, "
            "\"rule_hash\": \"f4f8c2d5b5b83f97\", \"selection\": \"All users\", \"filename\": \"all-user_report.pdf\"}");
  EXPECT_EQ(row.get<std::string>("rule_hash"), "f4f8c2d5b5b83f97");
  EXPECT_EQ(row.get<std::string>("generated_by"), "admin");
  EXPECT_EQ(row.get<std::string>("file_path"), file.string());
  EXPECT_TRUE(row.is_null("dept_id"));

  // Only the salary kinds carry policy lines. An empty terminal and department 0 count as not given.
  const auto users = generate(db_path_, "users", "xlsx", "month", "", "", std::vector<std::int64_t>{},
                              std::string(), 0);
  // An empty id list likewise selects everybody, whereas an unknown id is refused.
  EXPECT_TRUE(users["device_serial"].is_null());
  EXPECT_TRUE(users["dept_id"].is_null());
  EXPECT_EQ(users["filename"], "all-user_report.xlsx");
  EXPECT_FALSE(last_.details);
  EXPECT_EQ(last_.title, "North \u2014 Depot \u2014 Users");
}

TEST_F(ReportGenerate, PolicyLineStatesTheDivisorThePayUsed) {
  TodayOverride today("2024-03-10");
  const auto hook = capture();
  user("1001", "Ann", 25000);
  // Three entries with one date twice count as two saved holidays, and only 5 February falls in
  // the period. That gives 25 - 1 = 24 days.
  setting("holidays", "2024-02-05, 2024-02-05,2024-12-25");
  generate(db_path_, "salary", "csv", "custom", "2024-02-01", "2024-02-29");
  ASSERT_TRUE(last_.details);
  // February 2024 has 25 days that are not Sundays; one of them is a holiday.
  EXPECT_NE(last_.details->at(0).find("monthly salary / 24 days"), std::string::npos) << last_.details->at(0);
  EXPECT_NE(last_.details->at(1).find("Holidays (2 saved)"), std::string::npos);
  // With no holidays saved the divisor goes back to all 25 days.
  setting("holidays", "");
  generate(db_path_, "salary_ledger", "csv", "custom", "2024-02-01", "2024-02-29");
  EXPECT_NE(last_.details->at(0).find("monthly salary / 25 days"), std::string::npos) << last_.details->at(0);
  EXPECT_EQ(last_.rows, 2u);  // the employee and the ledger's total row
  // A rule that covers the period brings its own divisor, 30, in place of the counted days, and
  // the policy line names the rule instead of the global settings.
  rule("2024-01-01", "2024-12-31", 30);
  generate(db_path_, "salary", "csv", "custom", "2024-02-01", "2024-02-29");
  EXPECT_NE(last_.details->at(0).find("Policy: Default Rules (hash: "), std::string::npos) << last_.details->at(0);
  EXPECT_NE(last_.details->at(0).find("monthly salary / 30 days"), std::string::npos) << last_.details->at(0);
}

TEST_F(ReportGenerate, SelectionLabelsAndDepartmentStamp) {
  TodayOverride today("2025-03-31");
  const auto hook = capture();
  const auto rd = department("R&D");
  const auto ops = department("Ops");
  // The name has a letter outside ASCII, blanks, an apostrophe and parentheses, to show what a
  // file name keeps.
  const auto zoe = user("1001", "Zo\u00eb O'Hara (Night)");
  const auto ann = user("1002", "Ann");
  const auto bo = user("1003", "Bo");
  const auto cy = user("1004", "Cy");
  set("1001", "dept_id", rd);
  set("1002", "dept_id", rd);
  set("1003", "dept_id", ops);
  const auto one = generate(db_path_, "users", "pdf", "month", "", "", std::vector<std::int64_t>{zoe});
  // Blanks become underscores; the other characters stay.
  EXPECT_EQ(one["filename"], "Zo\u00eb_O'Hara_(Night)_report.pdf");
  const auto row = report(one["id"].get<std::int64_t>());
  // The stored JSON escapes letters outside ASCII, so the search looks for a backslash sequence
  // and not for the letter.
  EXPECT_NE(row.get<std::string>("filters_json").find("\"selection\": \"Zo\\u00eb O'Hara (Night)\""),
            std::string::npos);
  // No department was asked for: the report takes it from the chosen employee.
  EXPECT_EQ(row.get<std::int64_t>("dept_id"), rd);

  // Ann is given twice and ahead of Zoë, who was stored first. The ids are recorded in ascending
  // order with the repeat kept, and since both employees are in R&D the report carries that
  // department.
  const auto same = generate(db_path_, "users", "csv", "month", "", "", std::vector<std::int64_t>{ann, zoe, ann});
  EXPECT_EQ(same["filename"], "multi-user_report.csv");
  EXPECT_EQ(report(same["id"].get<std::int64_t>()).get<std::int64_t>("dept_id"), rd);
  EXPECT_NE(report(same["id"].get<std::int64_t>()).get<std::string>("filters_json").find(
                "\"user_ids\": [" + std::to_string(zoe) + ", " + std::to_string(ann) + ", " + std::to_string(ann) + "]"),
            std::string::npos);

  // Employees from two departments leave the report without one.
  const auto two = generate(db_path_, "users", "csv", "month", "", "", std::vector<std::int64_t>{ann, bo});
  EXPECT_TRUE(report(two["id"].get<std::int64_t>()).is_null("dept_id"));
  const auto none = generate(db_path_, "users", "csv", "month", "", "", std::vector<std::int64_t>{cy});
  EXPECT_TRUE(report(none["id"].get<std::int64_t>()).is_null("dept_id"));
  // One employee without a department leaves the report without one too.
  const auto part = generate(db_path_, "users", "csv", "month", "", "", std::vector<std::int64_t>{ann, cy, zoe});
  EXPECT_TRUE(report(part["id"].get<std::int64_t>()).is_null("dept_id"));

  const auto dept = generate(db_path_, "users", "csv", "month", "", "", {}, {}, rd);
  // No organisation settings are saved here, so address and contact are blank, but their
  // separators stay in the subtitle.
  EXPECT_EQ(last_.subtitle, " \u00b7  \u00b7 2025-03-01 \u2192 2025-03-31 \u00b7 2 rows \u00b7 Dept: R&D");
  EXPECT_EQ(dept["department"], "R&D");
  EXPECT_EQ(dept["dept_id"], rd);
  // A department or terminal filter gives the "multi-user" name, even for the single terminal
  // below.
  EXPECT_EQ(dept["filename"], "multi-user_report.csv");
  EXPECT_NE(report(dept["id"].get<std::int64_t>()).get<std::string>("filters_json").find(
                "\"dept_id\": " + std::to_string(rd) + ", \"department\": \"R&D\""),
            std::string::npos);

  device("SN1", "Gate");
  const auto dev = generate(db_path_, "devices", "csv", "month", "", "", {}, std::string("SN1"));
  EXPECT_EQ(last_.subtitle, " \u00b7  \u00b7 2025-03-01 \u2192 2025-03-31 \u00b7 1 rows \u00b7 device: SN1");
  EXPECT_EQ(dev["device_serial"], "SN1");
  EXPECT_EQ(dev["filename"], "multi-user_report.csv");
}

TEST_F(ReportGenerate, VersionsAcrossPeriodsAndFormats) {
  TodayOverride today("2025-04-10");
  const auto hook = capture();
  user("1001", "Ann");
  // Each period needs a punch, since a timesheet without any is refused.
  punch("1001", "2025-01-06 09:00:00");
  punch("1001", "2025-02-03 09:00:00");
  punch("1001", "2025-03-03 09:00:00");
  std::vector<std::int64_t> versions;
  for (const auto& [from, to] : {std::pair{"2025-01-01", "2025-01-31"}, {"2025-02-01", "2025-02-28"},
                                 {"2025-03-01", "2025-03-31"}})
    versions.push_back(generate(db_path_, "timesheet", "xlsx", "custom", from, to)["version"].get<std::int64_t>());
  // Versions count on across periods for the same kind and format.
  EXPECT_EQ(versions, (std::vector<std::int64_t>{1, 2, 3}));
  // Another format starts its own count at 1, although the period was already reported as xlsx.
  EXPECT_EQ(generate(db_path_, "timesheet", "pdf", "custom", "2025-03-01", "2025-03-31")["version"], 1);
}

// Four threads make three reports each of the same kind, format and day, so they all compete for
// the next version number.
TEST_F(ReportGenerate, ConcurrentCallsEachGetTheirOwnRowAndFile) {
  TodayOverride today("2025-03-07");
  const auto hook = capture();
  user("1001", "Ann");
  std::mutex m;
  std::vector<ReportRecord> recs;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto r = generate(db_path_, "users", "csv", "day");
        // Taken after generate returns, so the lock guards the shared list without making the
        // calls wait for each other.
        std::lock_guard lock(m);
        recs.push_back(std::move(r));
      }
    });
  // All threads have to end before the list is read without the lock.
  for (auto& t : threads) t.join();
  std::set<std::int64_t> versions;
  for (const auto& r : recs) {
    versions.insert(r["version"].get<std::int64_t>());
    const auto row = report(r["id"].get<std::int64_t>());
    EXPECT_EQ(row.get<std::int64_t>("version"), r["version"]);
    EXPECT_EQ(row.get<std::string>("file_path"), r["file_path"]);
    EXPECT_TRUE(fs::exists(r["file_path"].get<std::string>()));
  }
  // Two reports sharing a version would make the set smaller than the list.
  EXPECT_EQ(versions.size(), recs.size());
  // As many files as reports: none was overwritten by another call and none was left over.
  EXPECT_EQ(files().size(), recs.size());
}

TEST_F(ReportGenerate, FailedInsertionLeavesNothing) {
  TodayOverride today("2025-03-07");
  const auto hook = capture();
  // Makes the database reject the new report row. Devices is a kind that may be empty, so the call
  // isn't refused earlier for lack of data and gets as far as the insertion.
  db.execute("CREATE TRIGGER no_reports BEFORE INSERT ON report BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  EXPECT_THROW(generate(db_path_, "devices", "csv"), storage::DbError);
  // Whatever was written before the insertion failed has to be gone, or the folder would hold a
  // document that no row refers to.
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(report_rows(), 0);
}

TEST_F(ReportGenerate, RealDocuments) {
  TodayOverride today("2025-03-07");
  // The name looks like a formula, so the CSV has to carry the apostrophe guard through the whole
  // pipeline.
  user("1001", "=HYPERLINK(\"x\")");
  const auto csv = generate(db_path_, "users", "csv");
  std::ifstream in(csv["file_path"].get<std::string>(), std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // A backward search from position 0 can match only at the start, so this checks how the file
  // begins.
  EXPECT_EQ(text.rfind("\xEF\xBB\xBFPIN,Employee Name,", 0), 0u);
  EXPECT_NE(text.find("1001,\"'=HYPERLINK(\"\"x\"\")\""), std::string::npos) << text;
  const auto xlsx = generate(db_path_, "users", "xlsx");
  EXPECT_EQ(xlsx["version"], 1);
  // A rough lower bound that tells a real workbook from an empty or stub file; the content isn't
  // looked at here.
  EXPECT_GT(fs::file_size(xlsx["file_path"].get<std::string>()), 1000u);
}

}  // namespace
}  // namespace talvo::app::service::reports
