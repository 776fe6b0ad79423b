// Creating reports through the API: the body's members, their refusals, the department scope
// that narrows the chosen employees, and parallel creates.
#include "reports_fixture.hpp"

#include <set>
#include <thread>

namespace talvo::test {
namespace {

// Every report here is asked for through POST /api/reports, and the reply is then checked against
// the report table. Refusals that the create itself makes come back with status 200, ok false and
// an error text, while a body that is not a JSON object gets 422. Employees and departments have
// to be added before the request, because a report covers those that exist at that moment.
// scope_manager() may be called again within a test, and the new scope then replaces the old one
// for the same operator.
class ReportsCreate : public ReportsApp {};

TEST_F(ReportsCreate, RefusalsOfTheBody) {
  // Ann exists so that a mixed list such as [ann, "2"] can be refused only for its second element,
  // not for an unknown employee.
  const auto ann = add_user("1", "Ann");
  const std::string kNoPeriod = "period must be day, week or month, or a range with from and to given as YYYY-MM-DD";
  // Each case holds a body and the exact error it must give. Nested and empty lists are built with
  // array() and object(), as a bare brace list could turn into another JSON shape. An explicit
  // null is not the same as a missing member: it appears in the message as "None", while a missing
  // member takes its default.
  struct Case {
    const char* what;
    nlohmann::ordered_json body;
    std::string error;
  } cases[] = {
      {"text instead of a list", {{"type", "users"}, {"format", "csv"}, {"user_ids", "3"}}, "user_ids must be a list of integers"},
      {"text in the list", {{"type", "users"}, {"user_ids", {ann, "2"}}}, "user_ids must be a list of integers"},
      {"fraction", {{"type", "users"}, {"user_ids", {1.5}}}, "user_ids must be a list of integers"},
      {"boolean", {{"type", "users"}, {"user_ids", {true}}}, "user_ids must be a list of integers"},
      {"nested list",
       {{"type", "users"}, {"user_ids", nlohmann::ordered_json::array({nlohmann::ordered_json::array({ann})})}},
       "user_ids must be a list of integers"},
      {"object", {{"type", "users"}, {"user_ids", nlohmann::ordered_json::object({{"a", 1}})}},
       "user_ids must be a list of integers"},
      {"empty list", {{"type", "users"}, {"user_ids", nlohmann::ordered_json::array()}},
       "select at least one user, or choose All users"},
      {"unknown kind", {{"type", "nope"}, {"format", "csv"}}, "unsupported report: nope/csv"},
      {"null kind", {{"type", nullptr}, {"format", "csv"}}, "unsupported report: None/csv"},
      {"null format", {{"type", "users"}, {"format", nullptr}}, "unsupported report: users/None"},
      {"unknown employees", {{"type", "users"}, {"user_ids", {99999}}}, "selected user(s) not found"},
      {"nothing in range", {{"type", "attendance"}, {"format", "csv"}},
       "no punches in this range \u2014 pick another range or check device sync"},
      {"department not a number", {{"type", "users"}, {"dept_id", "abc"}}, "dept_id must be an integer"},
      {"a period word without dates", {{"type", "timesheet"}, {"period", "last_month"}}, kNoPeriod},
      {"a date written another way",
       {{"type", "timesheet"}, {"period", "custom"}, {"from", "05/01/2024"}, {"to", "2024-05-31"}}, kNoPeriod},
      {"two centuries", {{"type", "attendance_card"}, {"format", "pdf"}, {"period", "custom"}, {"from", "1900-01-01"},
                         {"to", "2100-12-31"}},
       "a report covers at most 400 days \u2014 pick a shorter range"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto r = post("/api/reports", k.body, admin_);
    EXPECT_EQ(r.status, 200);
    // The comparison is of text, so member order matters. ordered_json keeps "ok" before "error";
    // the plain json type would sort them the other way round.
    EXPECT_EQ(r.body, nlohmann::ordered_json({{"ok", false}, {"error", k.error}}).dump());
  }
  // No refusal may leave a row behind, whichever check it failed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM report"), 0);

  // Dates in any form reach the pipeline, which reads or refuses them: never a server error.
  for (const auto& from : std::vector<nlohmann::ordered_json>{20240301, "2024-03-10", "garbage", {1, 2}, {{"a", 1}}, 1.5, true}) {
    SCOPED_TRACE(from.dump());
    // The end is fixed at 2024-03-01, so even the well-formed start 2024-03-10 asks for a range
    // that runs backwards. The wording of the error is left open; it only has to be there.
    const auto r = post("/api/reports", {{"type", "attendance"}, {"period", "custom"}, {"from", from}, {"to", "2024-03-01"}}, admin_);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
  }
  // A body that is not an object is the web layer's 422.
  for (const std::string body : {"[]", "\"x\"", "3", "", "{bad"}) {
    // An empty body and broken JSON are treated like a valid value of the wrong type.
    EXPECT_EQ(call("POST", "/api/reports", body, admin_).status, 422) << body;
  }
}

TEST_F(ReportsCreate, ReplyAndStoredRow) {
  add_user("1", "Ann");
  // Department 0 and an empty serial mean "no filter": both come back as null below.
  const auto r = post("/api/reports", {{"type", "users"}, {"format", "csv"}, {"dept_id", 0}, {"device_serial", ""}}, admin_);
  ASSERT_TRUE(r.ok()) << r.body;
  // The list pins the order of the members as well as their names.
  EXPECT_EQ(r.keys(), (std::vector<std::string>{"ok", "id", "kind", "format", "version", "rows", "from", "to",
                                                "device_serial", "dept_id", "department", "filename"}));
  EXPECT_EQ(r.json["kind"], "users");
  EXPECT_EQ(r.json["rows"], 1);
  EXPECT_TRUE(r.json["dept_id"].is_null());
  EXPECT_TRUE(r.json["device_serial"].is_null());
  // Where the file lies on the server must not show up anywhere in the reply.
  EXPECT_EQ(r.body.find("file_path"), std::string::npos);
  const std::string id = r.json["id"].dump();
  EXPECT_EQ(text("SELECT generated_by FROM report WHERE id=" + id), "root");
  // The shared login records "admin".
  const auto shared = post("/api/reports", {{"type", "users"}, {"format", "csv"}}, shared_);
  ASSERT_TRUE(shared.ok()) << shared.body;
  EXPECT_EQ(text("SELECT generated_by FROM report WHERE id=" + shared.json["id"].dump()), "admin");
  // The defaults: a timesheet workbook of the month.
  const auto defaults = post("/api/reports", nlohmann::ordered_json::object(), admin_);
  // Ann exists, so a staff list would have succeeded. The refusal for want of punches shows that
  // the default kind is one that needs them.
  EXPECT_FALSE(defaults.ok());
  EXPECT_EQ(defaults.error(), "no punches in this range \u2014 pick another range or check device sync");
}

TEST_F(ReportsCreate, ScopedOperatorReportsOnItsOwnEmployeesOnly) {
  const auto a = add_dept("Assembly");
  const auto b = add_dept("Bakery");
  const auto ann = add_user("1", "Ann", a);
  const auto bob = add_user("2", "Bob", b);
  const auto cid = add_user("3", "Cid", a);
  scope_manager(std::vector<std::int64_t>{a});
  // Reads back the employees saved with the report. SQLite returns the array as compact text,
  // which can be compared directly with dump().
  auto stored_ids = [&](const Reply& r) {
    return text("SELECT json_extract(filters_json, '$.user_ids') FROM report WHERE id=" + r.json["id"].dump());
  };
  // Chosen employees inside and outside the scope: the inside ones, in the order given.
  const auto mixed = post("/api/reports", {{"type", "users"}, {"format", "csv"}, {"user_ids", {bob, cid, ann, cid}},
                                           {"dept_id", b}}, manager_);
  // The checks below read the new id from the reply, so the test stops here if the create was
  // refused.
  ASSERT_TRUE(mixed.ok()) << mixed.body;
  EXPECT_EQ(stored_ids(mixed), nlohmann::json({ann, cid, cid}).dump());
  EXPECT_TRUE(mixed.json["dept_id"].is_null()) << "the asked department is dropped";
  // The reply shows no department, yet the row is filed under Assembly, the scope's department,
  // and not under the Bakery that was asked for.
  EXPECT_EQ(text("SELECT dept_id FROM report WHERE id=" + mixed.json["id"].dump()), std::to_string(a));
  EXPECT_EQ(text("SELECT generated_by FROM report WHERE id=" + mixed.json["id"].dump()), "mona");
  // None chosen: every employee of the scope.
  const auto all = post("/api/reports", {{"type", "users"}, {"format", "csv"}}, manager_);
  ASSERT_TRUE(all.ok()) << all.body;
  // With nobody chosen, the scope's employees are written into the filters one by one, so the row
  // itself records who was covered. Bob, from the Bakery, is missing.
  EXPECT_EQ(stored_ids(all), nlohmann::json({ann, cid}).dump());
  EXPECT_EQ(all.json["rows"], 2);
  // Only outsiders chosen.
  EXPECT_EQ(post("/api/reports", {{"type", "users"}, {"user_ids", {bob}}}, manager_).error(),
            "no employees in your department scope");
  // An empty scope refuses every kind.
  scope_manager(std::vector<std::int64_t>{});
  // Even a devices report, which lists no employees, is refused under an empty scope.
  for (const std::string kind : {"users", "devices", "timesheet"}) {
    EXPECT_EQ(post("/api/reports", {{"type", kind}}, manager_).error(), "no employees in your department scope") << kind;
  }
  // A scope whose departments have nobody.
  const auto empty_dept = add_dept("Empty");
  // The scope now names a department, but it has no members, and the reply is the same as for a
  // scope without departments.
  scope_manager(std::vector<std::int64_t>{empty_dept});
  EXPECT_EQ(post("/api/reports", {{"type", "users"}}, manager_).error(), "no employees in your department scope");
}

TEST_F(ReportsCreate, ParallelCreatesGetDistinctVersions) {
  add_user("1", "Ann");
  // The vector gets its full size up front: each thread writes to its own element, so nothing
  // moves and no lock is needed.
  std::vector<Reply> replies(5);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // i is captured by value. By reference, a thread could see the loop's next index and write
    // into another thread's reply.
    threads.emplace_back([&, i] { replies[i] = post("/api/reports", {{"type", "users"}, {"format", "csv"}}, admin_); });
  }
  // All threads must be done before any reply is read.
  for (auto& t : threads) t.join();
  std::set<std::int64_t> versions;
  for (const auto& r : replies) {
    ASSERT_TRUE(r.ok()) << r.body;
    versions.insert(r.json["version"].get<std::int64_t>());
  }
  // The set drops repeats, so five entries mean that no two creates were given the same version.
  EXPECT_EQ(versions.size(), 5u);
  // Distinct versions alone would not show that the files are separate; no two rows may point to
  // the same path.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT file_path) FROM report"), 5);
}

}  // namespace
}  // namespace talvo::test
