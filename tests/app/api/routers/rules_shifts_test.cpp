/*
 * Drives the attendance-rule and shift routes with JSON requests, then reads the database tables
 * directly, so each test checks both the reply and what was really stored. Stored rows are
 * compared as text, with columns joined by a bar and NULL shown as <null>. A refused request is
 * tested by taking a snapshot of the table first and expecting the same snapshot afterwards. The
 * two resources differ in a way the tests pin down: saving a rule replaces the whole row, while
 * updating a shift touches just the members sent.
 */
#include "policy_fixture.hpp"

#include "app/storage/credentials.hpp"

#include <thread>

using nlohmann::ordered_json;
using talvo::test::Reply;

namespace {

// The trailing space matters: callers append a WHERE or ORDER BY clause straight to this text. The
// column order is also the order of the values in every expected row below.
const char* const kRuleColumns =
    "SELECT name, grace_late_min, grace_early_min, late_fraction, missed_out_fraction, overtime_fraction, "
    "holiday_rate, days_per_month, overtime_min_threshold, effective_from, effective_until FROM attendance_rule ";
// The row that an empty JSON object produces. Expected rows elsewhere differ from it only in the
// members their body sets.
const char* const kDefaults = "Standard Policy|15|0|0.25|0.5|1.5|2.0|30|30|1970-01-01|9999-12-31";

}  // namespace

class RulesApi : public talvo::test::PolicyApp {
 protected:
  Reply save(const ordered_json& body, const Headers& h) { return send("POST", "/api/attendance-rules", body, h); }
  // Takes the body as text, so a test can send malformed JSON and control exactly how a number or
  // string is written.
  Reply save_raw(const std::string& body) { return call("POST", "/api/attendance-rules", body, admin_); }
  // Yields just the first selected column, the name; use rows() with the same query to compare the
  // whole row.
  std::string rule(std::int64_t id) { return text(std::string(kRuleColumns) + "WHERE id=" + std::to_string(id)); }
  // Serves as the before and after snapshot. It leaves out id and created_at, so a change to those
  // two would go unnoticed.
  std::vector<std::string> all_rules() { return rows(std::string(kRuleColumns) + "ORDER BY id"); }
  // Needs at least one rule: MAX over an empty table is NULL, whose text does not parse as a
  // number and makes stoll throw.
  std::int64_t last_id() { return std::stoll(text("SELECT MAX(id) FROM attendance_rule")); }
};

TEST_F(RulesApi, SaveInsertsReplacesAndConverts) {
  struct Case {
    std::string body;
    std::string stored;  // the row written, or "" when the save writes nothing
  };
  // An id of 0, "", null or false means a new rule. Numeric strings may carry spaces, and JSON
  // fractions are cut toward zero for whole-number fields: 26.9 becomes 26 and -5.5 becomes -5,
  // where rounding down would give -6. An empty name is kept rather than defaulted, and an end
  // date before the start date is accepted.
  const Case inserts[] = {
      {"{}", kDefaults},
      {R"({"id":0,"name":" Night ","grace_late_min":" 20 ","days_per_month":26.9})",
       "Night|20|0|0.25|0.5|1.5|2.0|26|30|1970-01-01|9999-12-31"},
      {R"({"id":"","late_fraction":"0.3","holiday_rate":3,"overtime_min_threshold":-5.5})",
       "Standard Policy|15|0|0.3|0.5|1.5|3.0|30|-5|1970-01-01|9999-12-31"},
      {R"({"id":null,"name":"","effective_from":"2025-01-01","effective_until":"2024-01-01"})",
       "|15|0|0.25|0.5|1.5|2.0|30|30|2025-01-01|2024-01-01"},
      {R"({"id":false,"grace_early_min":true,"name":42})", "42|15|1|0.25|0.5|1.5|2.0|30|30|1970-01-01|9999-12-31"},
  };
  for (const auto& c : inserts) {
    SCOPED_TRACE(c.body);
    Reply r = save_raw(c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.keys(), (std::vector<std::string>{"ok"}));
    // The highest id is the row just inserted; had the save overwritten an older row instead, this
    // would read the wrong row and the comparison would fail.
    std::vector<std::string> got = rows(std::string(kRuleColumns) + "WHERE id=" + std::to_string(last_id()));
    EXPECT_EQ(got.at(0), c.stored);
  }
  // The text 26 would look the same for a stored string, so the storage type is checked
  // separately.
  EXPECT_EQ(text("SELECT typeof(days_per_month) FROM attendance_rule WHERE name='Night'"), "integer");

  // A save with the id of a row replaces every field: those left out go back to the defaults.
  const std::int64_t night = std::stoll(text("SELECT id FROM attendance_rule WHERE name='Night'"));
  ASSERT_TRUE(save_raw(R"({"id":)" + std::to_string(night) + R"(,"name":"Renamed"})").ok());
  EXPECT_EQ(rule(night), "Renamed");
  // Night had a late grace of 20 and 26 days per month; with neither in the body they return to 15
  // and 30.
  EXPECT_EQ(rows(std::string(kRuleColumns) + "WHERE id=" + std::to_string(night)).at(0),
            "Renamed|15|0|0.25|0.5|1.5|2.0|30|30|1970-01-01|9999-12-31");
  // The id may also be a string with a space around it. This body has no name, so Renamed is lost
  // too and the next query must go by id.
  ASSERT_TRUE(save_raw(R"({"id":")" + std::to_string(night) + R"( ","days_per_month":"22"})").ok());
  EXPECT_EQ(text("SELECT days_per_month FROM attendance_rule WHERE id=" + std::to_string(night)), "22");

  // An id that names no row is refused and writes nothing.
  const auto before = all_rules();
  Reply missing = save_raw(R"({"id":99999,"name":"Ghost"})");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, R"({"ok":false,"error":"rule not found"})");
  EXPECT_EQ(all_rules(), before);
}

TEST_F(RulesApi, ValuesThatDoNotConvertFailTheRequestAndWriteNothing) {
  ASSERT_TRUE(save_raw(R"({"name":"Keep"})").ok());
  const std::int64_t keep = last_id();
  const auto before = all_rules();
  // A fraction inside a string fails although the bare number 26.9 is accepted, and null fails for
  // a numeric field although it is fine as an id. The last body pairs a valid new name with a bad
  // number on an existing row, which shows that nothing is written until every member has
  // converted.
  const std::string failing[] = {
      R"({"late_fraction":"abc"})",
      R"({"grace_late_min":null})",
      R"({"days_per_month":"26.5"})",
      R"({"overtime_fraction":[1]})",
      R"({"holiday_rate":{"x":1}})",
      R"({"id":"first"})",
      R"({"id":)" + std::to_string(keep) + R"(,"name":"Changed","grace_early_min":"x"})",
  };
  for (const auto& body : failing) {
    SCOPED_TRACE(body);
    EXPECT_EQ(save_raw(body).status, 500);
    EXPECT_EQ(all_rules(), before);
  }
  // A body that is not a JSON object is rejected with 422, unlike an object with a bad member,
  // which gives 500.
  for (const std::string body : {"[]", "\"x\"", "", "{bad"}) EXPECT_EQ(save_raw(body).status, 422) << body;
}

TEST_F(RulesApi, ListOrderDeleteAndRoles) {
  ASSERT_TRUE(save({{"name", "Old"}, {"effective_from", "2020-01-01"}}, admin_).ok());
  ASSERT_TRUE(save({{"name", "New A"}, {"effective_from", "2024-01-01"}}, manager_).ok());
  ASSERT_TRUE(save({{"name", "New B"}, {"effective_from", "2024-01-01"}}, admin_).ok());
  ASSERT_TRUE(save(ordered_json::object(), admin_).ok());
  EXPECT_EQ(save({{"name", "V"}}, viewer_).status, 403);

  Reply list = get("/api/attendance-rules", viewer_);
  ASSERT_TRUE(list.ok()) << list.body;
  std::vector<std::string> names;
  for (const auto& r : list.json["rules"]) names.push_back(r["name"]);
  // Latest effective_from comes first, and equal dates go by newest id, so New B precedes New A.
  // Standard Policy has the default start of 1970-01-01 and ends up last.
  EXPECT_EQ(names, (std::vector<std::string>{"New B", "New A", "Old", "Standard Policy"}));
  const auto& first = list.json["rules"][0];
  std::vector<std::string> columns;
  for (auto it = first.begin(); it != first.end(); ++it) columns.push_back(it.key());
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "name", "grace_late_min", "grace_early_min", "late_fraction",
                                                "missed_out_fraction", "overtime_fraction", "holiday_rate",
                                                "days_per_month", "overtime_min_threshold", "effective_from",
                                                "effective_until", "created_at"}));
  // The JSON types are part of the contract: a rate of 2.0 must arrive as a float, not collapse to
  // the integer 2.
  EXPECT_TRUE(first["grace_late_min"].is_number_integer());
  EXPECT_TRUE(first["holiday_rate"].is_number_float());

  const std::string old_id = text("SELECT id FROM attendance_rule WHERE name='Old'");
  EXPECT_EQ(call("DELETE", "/api/attendance-rules/" + old_id, {}, viewer_).status, 403);
  EXPECT_TRUE(call("DELETE", "/api/attendance-rules/" + old_id, {}, manager_).ok());
  EXPECT_TRUE(call("DELETE", "/api/attendance-rules/" + old_id, {}, manager_).ok());  // already gone
  // Four saves succeeded and one rule was deleted; the viewer's refused save and delete left no
  // trace.
  EXPECT_EQ(text("SELECT COUNT(*) FROM attendance_rule"), "3");
  EXPECT_EQ(call("DELETE", "/api/attendance-rules/abc", {}, admin_).status, 422);
}

class ShiftsApi : public talvo::test::PolicyApp {
 protected:
  Reply create(const std::string& body, const Headers& h) { return call("POST", "/api/shifts", body, h); }
  // Always acts as the administrator, so role checks on PUT go through call() directly.
  Reply update(std::int64_t id, const std::string& body) {
    return call("PUT", "/api/shifts/" + std::to_string(id), body, admin_);
  }
  // The name is placed in the SQL as it is, so it must not contain an apostrophe.
  std::int64_t id_of(const std::string& name) {
    return std::stoll(text("SELECT id FROM shift WHERE name='" + name + "'"));
  }
  // "end" is quoted because it is an SQL keyword. A missing id makes at(0) throw, which fails the
  // test.
  std::string shift(std::int64_t id) {
    return rows("SELECT name, start, \"end\", break_min, color, is_default FROM shift WHERE id=" + std::to_string(id))
        .at(0);
  }
  // Lists every default, so two at once would show as a comma-separated pair. With none,
  // group_concat gives NULL and the result is <null>. The test is for nonzero because a flag such
  // as 2 is stored unchanged.
  std::string defaults() { return text("SELECT group_concat(name, ',') FROM shift WHERE is_default<>0"); }
};

TEST_F(ShiftsApi, CreateConvertsAndKeepsOneDefault) {
  EXPECT_EQ(defaults(), "General Shift");
  struct Case {
    std::string body;
    std::string stored;
  };
  // Create trims the name and the times, cuts 30.9 minutes to 30 and fills absent members with
  // defaults. The flag value 2 is kept as 2 and still counts as default.
  const Case cases[] = {
      {R"({"name":"  Late  "})", "Late|09:00|18:00|60|indigo|0"},
      {R"({"name":"Split","start":" 07:00","end":"23:00 ","break_min":"45","color":"teal"})",
       "Split|07:00|23:00|45|teal|0"},
      {R"({"name":"Boss","is_default":2,"break_min":30.9})", "Boss|09:00|18:00|30|indigo|2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = create(c.body, manager_);
    ASSERT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(shift(std::stoll(text("SELECT MAX(id) FROM shift"))), c.stored);
  }
  // Creating Boss as default has taken the flag away from General Shift.
  EXPECT_EQ(defaults(), "Boss");

  const auto before = rows("SELECT * FROM shift ORDER BY id");
  EXPECT_EQ(create(R"({"name":"   "})", admin_).error(), "shift name required");
  EXPECT_EQ(create(R"({})", admin_).error(), "shift name required");
  EXPECT_EQ(create(R"({"name":"","break_min":"x"})", admin_).status, 500);  // conversions come first
  EXPECT_EQ(create(R"({"name":"B","is_default":null})", admin_).status, 500);
  EXPECT_EQ(create(R"({"name":"B"})", viewer_).status, 403);
  EXPECT_EQ(create("[1]", admin_).status, 422);
  EXPECT_EQ(rows("SELECT * FROM shift ORDER BY id"), before);
}

TEST_F(ShiftsApi, UpdateTakesOnlyValuesOfTheRightKind) {
  const std::int64_t night = id_of("Night Shift");
  const std::int64_t general = id_of("General Shift");
  ASSERT_TRUE(update(night, R"({"name":" Nights ","break_min":" 45 ","end":"06:00","ignored":1})").ok());
  // The start time and colour were not in the body and keep their earlier values.
  EXPECT_EQ(shift(night), " Nights |20:00|06:00|45|purple|0");  // only create trims
  // Moves the default here from General Shift. The flag may be a numeric string, and colour is the
  // one member shown to accept null.
  ASSERT_TRUE(update(night, R"({"is_default":"1","color":null})").ok());
  EXPECT_EQ(shift(night), " Nights |20:00|06:00|45|<null>|1");
  EXPECT_EQ(defaults(), " Nights ");
  // A body with no known member still succeeds and changes nothing.
  EXPECT_TRUE(update(general, "{}").ok());
  EXPECT_TRUE(update(general, R"({"other":"x"})").ok());
  EXPECT_EQ(update(99999, R"({"name":"X"})").body, R"({"ok":false,"error":"shift not found"})");

  const auto before = rows("SELECT * FROM shift ORDER BY id");
  // Each body is paired with the member the error must name. Unlike create, a bad value here gives
  // 422 rather than 500. In the last case the flag is valid but the break is not; moving the
  // default before checking the break would strip it from the night shift, and the snapshot below
  // would catch that.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"break_min":"abc"})", "break_min"},
      {R"({"break_min":null})", "break_min"},
      {R"({"break_min":[45]})", "break_min"},
      {R"({"is_default":{"on":1}})", "is_default"},
      {R"({"is_default":"yes"})", "is_default"},
      {R"({"name":null})", "name"},
      {R"({"name":"  "})", "name"},
      {R"({"name":7})", "name"},
      {R"({"start":null})", "start"},
      {R"({"end":["06:00"]})", "end"},
      {R"({"color":5})", "color"},
      {R"({"is_default":1,"break_min":"x"})", "break_min"},  // nothing written, the flag neither
  };
  for (const auto& [body, member] : refused) {
    SCOPED_TRACE(body);
    Reply r = update(general, body);
    EXPECT_EQ(r.status, 422);
    // The empty fallback turns a reply without a detail into a failed check instead of an
    // exception.
    EXPECT_NE(r.json.value("detail", std::string()).find(member), std::string::npos) << r.body;
  }
  EXPECT_EQ(rows("SELECT * FROM shift ORDER BY id"), before);

  // Clearing the flag of the default leaves none; the list then goes by name alone (bytes).
  ASSERT_TRUE(update(night, R"({"is_default":0})").ok());
  EXPECT_EQ(defaults(), "<null>");
  ASSERT_TRUE(create(R"({"name":"alpha"})", admin_).ok());
  Reply list = get("/api/shifts", viewer_);
  std::vector<std::string> names;
  for (const auto& s : list.json["shifts"]) names.push_back(s["name"]);
  // In byte order a space sorts before capitals and capitals before lower case, so alpha comes
  // last; ignoring case would put it second.
  EXPECT_EQ(names, (std::vector<std::string>{" Nights ", "Flexible / Executive", "General Shift", "Morning Shift",
                                             "alpha"}));
  EXPECT_EQ(call("PUT", "/api/shifts/" + std::to_string(general), R"({"name":"V"})", viewer_).status, 403);
}

TEST_F(ShiftsApi, ListPutsTheDefaultFirstAndDeleteLeavesNone) {
  Reply list = get("/api/shifts", viewer_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.json["shifts"].size(), 4u);
  // By name alone Flexible / Executive would lead, so this position comes from the default flag.
  EXPECT_EQ(list.json["shifts"][0]["name"], "General Shift");
  std::vector<std::string> columns;
  for (auto it = list.json["shifts"][0].begin(); it != list.json["shifts"][0].end(); ++it) columns.push_back(it.key());
  EXPECT_EQ(columns,
            (std::vector<std::string>{"id", "name", "start", "end", "break_min", "color", "is_default", "created_at"}));
  const std::string general = std::to_string(id_of("General Shift"));
  EXPECT_EQ(call("DELETE", "/api/shifts/" + general, {}, viewer_).status, 403);
  EXPECT_TRUE(call("DELETE", "/api/shifts/" + general, {}, manager_).ok());
  EXPECT_TRUE(call("DELETE", "/api/shifts/" + general, {}, manager_).ok());
  // Deleting the default promotes no other shift.
  EXPECT_EQ(defaults(), "<null>");
}

TEST_F(ShiftsApi, ParallelDefaultChangesLeaveAtMostOneDefault) {
  std::vector<std::int64_t> ids;
  for (const char* name : {"General Shift", "Morning Shift", "Night Shift", "Flexible / Executive"})
    ids.push_back(id_of(name));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the rest may be
    // captured by reference because the threads are joined before those objects go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Spreads the updates over all four shifts: thread 2 visits indexes 2, 3, 0, 1, 2. Even
        // threads update while odd ones create, so both ways of moving the default compete.
        const std::int64_t id = ids[static_cast<std::size_t>(t + i) % ids.size()];
        if (t % 2 == 0) {
          EXPECT_TRUE(update(id, R"({"is_default":1})").ok());
        } else {
          EXPECT_TRUE(create(R"({"name":"P)" + std::to_string(t) + "-" + std::to_string(i) + R"(","is_default":1})",
                             manager_)
                          .ok());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every request set the flag, so exactly one default must remain. That holds only if clearing
  // the old default and setting the new one cannot interleave with another request.
  EXPECT_EQ(text("SELECT COUNT(*) FROM shift WHERE is_default<>0"), "1");
}

// Rules and shifts hold for every department, so a manager limited to departments changes none
// of them (the default shift included); an unlimited manager and an administrator do.
TEST_F(ShiftsApi, RuleAndShiftWritesNeedAnOperatorWithoutDepartmentLimit) {
  add_operator("lim", "limpass1", "manager");
  {
    auto c = open();
    talvo::app::storage::set_operator_dept_ids(c, "lim", std::vector<std::int64_t>{1});
  }
  const Headers limited = {{"x-admin-token", session("lim")}};
  sql("INSERT INTO attendance_rule (name) VALUES ('Keep')");
  const std::string rule_id = text("SELECT MAX(id) FROM attendance_rule");
  const std::string morning = std::to_string(id_of("Morning Shift"));
  const std::string general = std::to_string(id_of("General Shift"));
  struct Op {
    const char* method;
    std::string path;
    std::string body;
  };
  const Op ops[] = {
      {"POST", "/api/attendance-rules", R"({"name":"Cut","days_per_month":1,"late_fraction":1})"},
      {"POST", "/api/attendance-rules", R"({"id":)" + rule_id + R"(,"name":"Cut","days_per_month":1})"},
      {"DELETE", "/api/attendance-rules/" + rule_id, ""},
      {"POST", "/api/shifts", R"({"name":"Cut","is_default":1})"},
      {"PUT", "/api/shifts/" + morning, R"({"is_default":1})"},
      {"PUT", "/api/shifts/" + general, R"({"name":"Renamed"})"},
      {"DELETE", "/api/shifts/" + general, ""},
  };
  // Joins both tables into one string. If either were empty the whole string would be NULL and
  // hide changes in the other, so it is compared only while both still have rows.
  const std::string kState =
      "SELECT (SELECT group_concat(id || name || days_per_month || late_fraction, ',') FROM attendance_rule) || '/' || "
      "(SELECT group_concat(id || name || is_default, ',') FROM shift)";
  struct Who {
    const char* name;
    const Headers* headers;
    bool allowed;
  };
  // The limited manager must come first: the allowed callers really change and delete the rows
  // that the unchanged-state check depends on.
  const Who callers[] = {{"limited manager", &limited, false}, {"manager", &manager_, true}, {"admin", &admin_, true}};
  for (const auto& who : callers) {
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(op.method) + " " + op.path + " as " + who.name);
      const std::string before = text(kState);
      Reply r = call(op.method, op.path, op.body, *who.headers);
      if (who.allowed) {
        EXPECT_EQ(r.status, 200) << r.body;  // a second delete or an update of a deleted row: ok false
        continue;
      }
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body,
                ordered_json({{"error", "department-limited operators cannot change the rules and shifts of the "
                                        "whole organisation"}})
                    .dump());
      EXPECT_EQ(text(kState), before);
    }
  }
  // Reading both lists stays open to the limited manager.
  EXPECT_TRUE(get("/api/attendance-rules", limited).ok());
  EXPECT_TRUE(get("/api/shifts", limited).ok());
}
