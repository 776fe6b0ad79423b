/*
 * Drives the create, edit, delete, identity group and per-device removal routes, then checks both
 * the reply and what was stored. Fake terminals registered as devices stand at the other end of a
 * push, so a test can read which users they hold or make them refuse a command. Two kinds of
 * terminal data must be kept apart: the mirror rows in the database, which decide name clashes and
 * extra targets, and the records inside a fake terminal, which change when a command reaches it.
 * Business refusals are matched by their exact text, and most tests then confirm that the rows are
 * unchanged.
 */
#include "users_fixture.hpp"

#include "app/api/body_values.hpp"
#include "support/test_terminal.hpp"

#include <memory>

using nlohmann::ordered_json;
using talvo::test::FakeTerminal;
using talvo::test::Reply;
using talvo::test::TestTerminal;
using Strings = std::vector<std::string>;

namespace {

const std::string kDash = "\xE2\x80\x94";

// PINs of the users a fake terminal holds (72-byte records: the PIN at 48).
Strings pins_on(TestTerminal& t) {
  return t.term.with_state([](FakeTerminal::State& s) {
    Strings out;
    for (const auto& u : s.users) {
      // A record of another length has its PIN as a number at offset 24, turned into text so both
      // layouts compare alike.
      std::string pin = u.size() == 72 ? u.substr(48, 24) : std::to_string(talvo::test::zkwire::rd32(u, 24));
      // The fixed-width field is padded with NULs. Without one, find gives npos and the whole
      // field is kept.
      out.push_back(pin.substr(0, pin.find('\0')));
    }
    return out;
  });
}

}  // namespace

// Wraps the user routes and owns the fake terminals of a test. The terminals live as long as the
// fixture object, so references handed out by terminal() hold until the test ends.
class UsersWriteTest : public talvo::test::UsersApp {
 protected:
  Reply create(const ordered_json& body, const Headers& h) const { return send("POST", "/api/users", body, h); }
  Reply edit(std::int64_t id, const ordered_json& body, const Headers& h) const {
    return send("PUT", "/api/users/" + std::to_string(id), body, h);
  }
  Reply remove(std::int64_t id, const Headers& h) const {
    return call("DELETE", "/api/users/" + std::to_string(id), {}, h);
  }
  std::int64_t id_of(const std::string& pin) { return std::stoll(text("SELECT id FROM user WHERE pin='" + pin + "'")); }
  // A fake terminal registered under `serial`.
  TestTerminal& terminal(const std::string& serial) {
    // The first argument grows with the list, 10, 11, 12, so each terminal gets its own. The
    // object must exist before add_device, which needs its address and port.
    terms_.push_back(std::make_unique<TestTerminal>(static_cast<unsigned>(10 + terms_.size()), 0, std::nullopt, serial));
    add_device(serial, terms_.back()->ip(), terms_.back()->port());
    return *terms_.back();
  }
  // Makes the terminal refuse one command while others still work. Tests that need the command
  // accepted later call clear_faults first.
  static void refuse_writes(TestTerminal& t, std::uint16_t command) {
    FakeTerminal::Fault f;
    f.kind = FakeTerminal::FaultKind::Refuse;
    f.command = command;
    f.times = -1;
    t.term.add_fault(f);
  }
  // Held by pointer so that growth of the vector does not move a terminal that a test already
  // refers to.
  std::vector<std::unique_ptr<TestTerminal>> terms_;
};

TEST_F(UsersWriteTest, CreateConversions) {
  const auto d = add_dept("Ops");
  struct Case {
    ordered_json body;
    // The column is any SQL expression over the user row, which lets a case join two fields or
    // count assignments with a subquery.
    std::string column, stored;
  };
  // Null, zero and blank are not interchangeable. For eligible_overtime, 0 and false store 0 but
  // null gives the default 1; shift_id 0 becomes 1; dept_id 0 or blank becomes null; card_no 0
  // stays 0. Repeated terminals collapse, so X, X, Y is stored as X,Y.
  const Case cases[] = {
      {{{"pin", "  501 "}, {"name", " Ann "}}, "pin || '|' || name", "501|Ann"},
      {{{"pin", 1007}, {"name", "Num"}}, "pin", "1007"},
      {{{"pin", "502"}, {"name", "a"}, {"eligible_overtime", 0}}, "eligible_overtime", "0"},
      {{{"pin", "503"}, {"name", "a"}, {"eligible_overtime", false}}, "eligible_overtime", "0"},
      {{{"pin", "504"}, {"name", "a"}, {"eligible_overtime", nullptr}}, "eligible_overtime", "1"},
      {{{"pin", "505"}, {"name", "a"}, {"shift_id", 0}}, "shift_id", "1"},
      {{{"pin", "506"}, {"name", "a"}, {"dept_id", ""}}, "dept_id", "<null>"},
      {{{"pin", "507"}, {"name", "a"}, {"dept_id", 0}}, "dept_id", "<null>"},
      {{{"pin", "508"}, {"name", "a"}, {"dept_id", std::to_string(d)}}, "dept_id", std::to_string(d)},
      {{{"pin", "509"}, {"name", "a"}, {"shift_start", ""}}, "shift_start", "09:00"},
      {{{"pin", "510"}, {"name", "a"}, {"monthly_salary", "1500.5"}, {"privilege", "6"}},
       "monthly_salary || '/' || privilege", "1500.5/6"},
      {{{"pin", "511"}, {"name", "a"}, {"card_no", 0}}, "card_no", "0"},
      {{{"pin", "512"}, {"name", "a"}, {"device_serials", nullptr}}, "(SELECT COUNT(*) FROM device_assign WHERE pin='512')", "0"},
      {{{"pin", "513"}, {"name", "a"}, {"device_serials", {"X", "X", "Y"}}},
       "(SELECT group_concat(device_serial) FROM device_assign WHERE pin='513')", "X,Y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Reply r = create(c.body, manager_);
    ASSERT_EQ(r.body, R"({"ok":true})");
    // The lookup must use the PIN as stored: "  501 " is trimmed to 501, and the number 1007 is
    // dumped to the text 1007.
    const std::string pin = talvo::app::api::trim_white(c.body["pin"].is_string() ? c.body["pin"].get<std::string>() : c.body["pin"].dump());
    EXPECT_EQ(text("SELECT " + c.column + " FROM user WHERE pin='" + pin + "'"), c.stored);
    // Both columns are joined into one string, so pending0 means a pending enrolment and a sync
    // flag of 0.
    EXPECT_EQ(text("SELECT enroll_status || synced_to_device FROM user WHERE pin='" + pin + "'"), "pending0");
  }
}

TEST_F(UsersWriteTest, CreateRefusals) {
  add_user("600", "Existing");
  // With a blank mirror name the refusal shows the PIN in its place, giving '601' as the name.
  mirror("GONE", "601", "");
  mirror("A", "602", "Tess");
  // Starts with the quote that closes the name, so each case supplies the text up to and including
  // the name.
  const std::string mirror_tail = "' " + kDash +
                                  " same person? They will appear in the talvo after sync: edit that record instead. "
                                  "Different person? Remove it from that device first, or pick another PIN.";
  struct Case {
    ordered_json body;
    std::string error;
  };
  // A null privilege is refused, unlike a null eligible_overtime, which takes its default. The
  // device list may be left out or null, but an empty list or a bare string is refused.
  const Case cases[] = {
      {{{"pin", " "}, {"name", "x"}}, "pin and name are required"},
      {{{"pin", "1"}, {"name", nullptr}}, "pin and name are required"},
      {{{"pin", "1"}, {"name", "x"}, {"device_serials", ordered_json::array()}}, "pick at least one device"},
      {{{"pin", "1"}, {"name", "x"}, {"device_serials", "A"}}, "pick at least one device"},
      {{{"pin", "601"}, {"name", "x"}}, "PIN 601 already on device GONE as '601" + mirror_tail},
      {{{"pin", "602"}, {"name", "x"}}, "PIN 602 already on device A as 'Tess" + mirror_tail},
      {{{"pin", "600"}, {"name", "x"}}, "PIN 600 already exists in the talvo " + kDash + " edit that user instead"},
      {{{"pin", "603"}, {"name", "x"}, {"privilege", "high"}}, "not a whole number: \"high\""},
      {{{"pin", "604"}, {"name", "x"}, {"privilege", nullptr}}, "not a whole number: null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(create(c.body, admin_).error(), c.error);
  }
  // One row is the seeded PIN 600, so no refused create left a user or an assignment behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_assign"), 0);
}

TEST_F(UsersWriteTest, ValuesTheDatabaseCannotHoldAreUnprocessable) {
  const auto id = add_user("650", "Kept");
  struct Case {
    ordered_json body;
    bool on_edit;  // also refused by an edit
  };
  // The name with an embedded NUL is built with an explicit length of 7, because a plain literal
  // would end at Ann. The number cases matter because texts such as nan and inf can parse as
  // floating point values without being storable amounts.
  const Case cases[] = {
      {{{"dept_id", 99999}}, true},
      {{{"dept_id", "424242"}}, true},
      {{{"pin", {"1", "2"}}}, false},
      {{{"pin", {{"a", 1}}}}, false},
      {{{"monthly_salary", "NaN"}}, true},
      {{{"monthly_salary", "inf"}}, true},
      {{{"monthly_salary", "-Infinity"}}, true},
      {{{"monthly_salary", "1e999"}}, true},
      {{{"shift_id", "nan"}}, true},
      {{{"exempt_late", "inf"}}, true},
      {{{"name", std::string("Ann\0Lee", 7)}}, true},
      {{{"name", "Ann\x01"}}, true},
      {{{"name", "Ann\tLee"}}, true},
      {{{"monthly_salary", "lots"}}, true},
      {{{"privilege", "high"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    ordered_json body{{"pin", "651"}, {"name", "New"}};
    // The case is laid over a valid body, so the tested field is the one thing wrong with the
    // request. A PIN case replaces 651.
    for (auto it = c.body.begin(); it != c.body.end(); ++it) body[it.key()] = it.value();
    // These two values are told apart because create answers them with status 200 and an error
    // text, while an edit answers the same values with 422.
    const bool conversion_refusal = c.body.contains("monthly_salary") && c.body["monthly_salary"] == "lots";
    const bool privilege_refusal = c.body.contains("privilege");
    Reply r = create(body, admin_);
    if (conversion_refusal || privilege_refusal) {
      // A create keeps refusing a value that is no number with the conversion's own text.
      EXPECT_EQ(r.status, 200);
      EXPECT_FALSE(r.ok());
    } else {
      EXPECT_EQ(r.status, 422) << r.body;
    }
    if (c.on_edit) {
      r = edit(id, c.body, admin_);
      EXPECT_EQ(r.status, 422) << r.body;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM user"), 1);
  // The edited row must still have its seeded values after all the refused edits. COALESCE turns
  // the null department into a dash, since joining a null would make the whole string null.
  EXPECT_EQ(text("SELECT name || '/' || monthly_salary || '/' || COALESCE(dept_id, '-') FROM user WHERE pin='650'"),
            "Kept/0.0/-");
}

TEST_F(UsersWriteTest, OnlyAnAdministratorMakesATerminalAdministrator) {
  const auto id = add_user("660", "Sam", std::nullopt, "", 0);
  const auto boss = add_user("661", "Boss", std::nullopt, "", 14);
  const std::string refusal = "only an admin can make an employee a terminal administrator";
  EXPECT_EQ(create({{"pin", "662"}, {"name", "x"}, {"privilege", 14}}, manager_).error(), refusal);
  // The privilege is judged after conversion, so the text "15" is refused just like the number 14.
  EXPECT_EQ(create({{"pin", "662"}, {"name", "x"}, {"privilege", "15"}}, manager_).error(), refusal);
  EXPECT_EQ(edit(id, {{"privilege", 14}}, manager_).error(), refusal);
  EXPECT_EQ(text("SELECT privilege FROM user WHERE pin='660'"), "0");
  // The administrator may; a manager may lower it or leave it as it is.
  EXPECT_TRUE(create({{"pin", "662"}, {"name", "x"}, {"privilege", 14}}, admin_).ok());
  EXPECT_TRUE(edit(id, {{"privilege", 14}}, admin_).ok());
  // Boss already has 14, so sending 14 again raises nothing and the rename in the same request
  // goes through.
  EXPECT_TRUE(edit(boss, {{"privilege", 14}, {"name", "Boss B"}}, manager_).ok());
  EXPECT_TRUE(edit(boss, {{"privilege", 0}}, manager_).ok());
  // Privilege 6 is above an ordinary 0 but is not held back from a manager.
  EXPECT_TRUE(create({{"pin", "663"}, {"name", "y"}, {"privilege", 6}}, manager_).ok());
}

TEST_F(UsersWriteTest, APinInUseOutsideTheScopeNamesNobody) {
  const auto ops = add_dept("Ops");
  const auto sales = add_dept("Sales");
  add_user("670", "Secret Person", sales);
  // The name sits both in the employee row and in a mirror, so neither of the two clash messages
  // may reveal it.
  mirror("A", "670", "Secret Person");
  add_user("671", "Own Person", ops);
  mirror("A", "671", "Own Person");
  mirror("A", "672", "Terminal Only");
  scope_manager(std::vector<std::int64_t>{ops});
  EXPECT_EQ(create({{"pin", "670"}, {"name", "x"}, {"dept_id", ops}}, manager_).error(), "PIN 670 is already in use");
  // PIN 672 has no employee row and so no department that could place it within the scope. It gets
  // the same short refusal as a PIN from another department.
  EXPECT_EQ(create({{"pin", "672"}, {"name", "x"}, {"dept_id", ops}}, manager_).error(), "PIN 672 is already in use");
  // Within the scope, and for an operator without one, the full message stays.
  EXPECT_NE(create({{"pin", "671"}, {"name", "x"}, {"dept_id", ops}}, manager_).error().find("'Own Person'"),
            std::string::npos);
  EXPECT_NE(create({{"pin", "670"}, {"name", "x"}}, admin_).error().find("'Secret Person'"), std::string::npos);
}

TEST_F(UsersWriteTest, EditFieldsNamesAndLinks) {
  const auto id = add_user("700", "Old");
  mirror("A", "700", "OLD");
  // The device list is checked before the user is looked up: an unknown id with an empty list
  // reports the list, not the user.
  EXPECT_EQ(edit(99999, {{"device_serials", ordered_json::array()}}, admin_).error(), "pick at least one device");
  EXPECT_EQ(edit(99999, {{"name", "x"}}, admin_).error(), "user not found");
  // The name check compares with ASCII case folding; A holding the PIN under the employee's
  // name before the edit is this employee, so a rename is no clash.
  EXPECT_TRUE(edit(id, {{"name", "New"}, {"device_serials", {"A"}}}, admin_).ok());
  // Puts back the stored name and empties the assignments directly, so the next edits start from
  // the seeded state. The mirror on A still says OLD.
  sql("UPDATE user SET name='Old' WHERE id=" + std::to_string(id));
  sql("DELETE FROM device_assign");
  // A name on A that is neither the old nor the new one refuses everything.
  sql("UPDATE device_user SET name='Other' WHERE pin='700'");
  EXPECT_EQ(edit(id, {{"name", "New"}, {"device_serials", {"A"}}}, admin_).error(),
            "PIN 700 already belongs to 'Other' on A " + kDash + " remove or renumber that device user first");
  EXPECT_EQ(text("SELECT name FROM user WHERE id=" + std::to_string(id)), "Old");
  sql("UPDATE device_user SET name='OLD' WHERE pin='700'");
  // Only the letter case changes, and it matches the mirror's OLD when folded. A was never
  // registered as a device here, so the edit is stored without a push and without a warning.
  Reply r = edit(id, {{"name", "old"}, {"device_serials", {"A"}}, {"monthly_salary", 900}}, admin_);
  EXPECT_EQ(r.body, R"({"ok":true,"pushed":false,"warning":""})");
  EXPECT_EQ(text("SELECT name || '/' || monthly_salary FROM user WHERE pin='700'"), "old/900.0");
  EXPECT_EQ(text("SELECT group_concat(device_serial) FROM device_assign WHERE pin='700'"), "A");
  // A legacy terminal is set beside the assignment to show that a null device list clears both
  // places. If either remained, the user would still be tied to a terminal.
  sql("UPDATE user SET device_serial='Q' WHERE pin='700'");
  ASSERT_TRUE(edit(id, {{"device_serials", nullptr}}, admin_).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_assign WHERE pin='700'"), 0);
  EXPECT_EQ(text("SELECT device_serial FROM user WHERE pin='700'"), "");
  // An edit accepts an empty name, whereas a create requires one.
  ASSERT_TRUE(edit(id, {{"name", ""}}, admin_).ok());
  EXPECT_EQ(text("SELECT name FROM user WHERE pin='700'"), "");

  // Identity links.
  const auto p2 = add_user("2", "P"), r5 = add_user("5", "R"), m8 = add_user("8", "M8"), m9 = add_user("9", "M9");
  // Makes R a primary with two members, which the link cases and the later move depend on.
  sql("UPDATE user SET linked_to=" + std::to_string(r5) + " WHERE id IN (" + std::to_string(m8) + "," +
      std::to_string(m9) + ")");
  struct Case {
    ordered_json link;
    Headers who;
    std::string error;
  };
  // Each case edits R itself. M8 is refused as a target because it is already linked to someone,
  // and 0 is looked up as an id and not taken as a request to unlink.
  const Case cases[] = {
      {nullptr, manager_, "only an admin can link identities"},
      {m8, admin_, "link to the primary record, not to another linked user"},
      {r5, admin_, "a user cannot be linked to itself"},
      {"abc", admin_, "linked_to must be a user id or null"},
      {0, admin_, "linked user not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.dump());
    EXPECT_EQ(edit(r5, {{"linked_to", c.link}, {"name", "changed"}}, c.who).error(), c.error);
  }
  // The refused links also carried a new name, so an unchanged R shows that the rest of the edit
  // was dropped too.
  EXPECT_EQ(text("SELECT name FROM user WHERE id=" + std::to_string(r5)), "R");
  ASSERT_TRUE(edit(r5, {{"linked_to", std::to_string(p2)}}, admin_).ok());
  // Linking R to P moves R's members along with it: M8, M9 and R make three. This keeps links one
  // level deep, so no member points at another member.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user WHERE linked_to=" + std::to_string(p2)), 3);
  // A blank text unlinks, and the column becomes null instead of an empty string.
  ASSERT_TRUE(edit(m8, {{"linked_to", ""}}, admin_).ok());
  EXPECT_EQ(text("SELECT linked_to FROM user WHERE id=" + std::to_string(m8)), "<null>");
}

// The row, the link and the terminal assignments of one edit are written together or not at all.
TEST_F(UsersWriteTest, EditThatFailsHalfWayChangesNothing) {
  const auto head = add_user("1", "Head");
  const auto id = add_user("700", "Old");
  assign("700", "A");
  // Fails every insert into device_assign while updates of user still work. ABORT undoes just the
  // failing statement and leaves the transaction open, so undoing the other writes is up to the
  // edit.
  sql("CREATE TRIGGER refuse_assign BEFORE INSERT ON device_assign BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const Reply r =
      edit(id, {{"name", "New"}, {"linked_to", head}, {"monthly_salary", 5}, {"device_serials", {"B", "C"}}}, admin_);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(text("SELECT name || '/' || monthly_salary || '/' || ifnull(linked_to, 'none') FROM user WHERE id=" +
                 std::to_string(id)),
            "Old/0.0/none");
  // A must still be assigned: replacing the set removes old rows as well as adding new ones, and a
  // lost A would show a half-done replacement.
  EXPECT_EQ(text("SELECT group_concat(device_serial) FROM device_assign WHERE pin='700'"), "A");
  sql("DROP TRIGGER refuse_assign");
  // With the trigger gone a like edit succeeds, so the earlier failure came from the insert and
  // not from the values sent.
  ASSERT_TRUE(edit(id, {{"name", "New"}, {"linked_to", head}, {"device_serials", {"B", "C"}}}, admin_).ok());
  EXPECT_EQ(text("SELECT name || '/' || linked_to FROM user WHERE id=" + std::to_string(id)), "New/" + std::to_string(head));
  // The inner query sorts the serials first because group_concat on its own promises no order.
  EXPECT_EQ(text("SELECT group_concat(device_serial) FROM (SELECT device_serial FROM device_assign WHERE pin='700' "
                 "ORDER BY 1)"),
            "B,C");
}

TEST_F(UsersWriteTest, IdentityGroups) {
  const auto p = add_user("2", "P"), a = add_user("3", "A"), b = add_user("7", "B"), other = add_user("4", "O");
  // Sets up the two ways a user can be unfit as a member: X already belongs to another group, and
  // Y has a member of its own.
  const auto member_of_other = add_user("11", "X"), primary_of_own = add_user("12", "Y"), its_member = add_user("13", "Z");
  sql("UPDATE user SET linked_to=" + std::to_string(other) + " WHERE id=" + std::to_string(member_of_other));
  sql("UPDATE user SET linked_to=" + std::to_string(primary_of_own) + " WHERE id=" + std::to_string(its_member));
  auto save = [&](const ordered_json& body, const Headers& h) { return send("POST", "/api/users/groups", body, h); };
  EXPECT_EQ(save({{"primary_id", p}}, manager_).error(), "only an admin can manage identity groups");
  struct Case {
    ordered_json body;
    std::string error;
  };
  // X fails in both roles with different texts: as a primary it is a member of another group, as a
  // member it is linked to someone else.
  const Case cases[] = {
      {{{"primary_id", "x"}}, "primary_id must be a user id"},
      {{{"primary_id", p}, {"member_ids", "3,7"}}, "member_ids must be a list"},
      {{{"primary_id", p}, {"member_ids", {"q"}}}, "member_ids must be user ids"},
      {{{"primary_id", 99999}}, "primary user not found"},
      {{{"primary_id", member_of_other}}, "this record is a member of another group " + kDash + " edit that group instead"},
      {{{"primary_id", p}, {"member_ids", {99999}}}, "one of the selected users no longer exists"},
      {{{"primary_id", p}, {"member_ids", {member_of_other}}}, "a selected user is already linked to someone else"},
      {{{"primary_id", p}, {"member_ids", {primary_of_own}}}, "a selected user has identities of its own " + kDash + " unlink those first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(save(c.body, admin_).error(), c.error);
  }
  // The list mixes a number, a text id, the primary itself and a duplicate. The reply shows them
  // cleaned up: B, "A", P, B comes back as A, B.
  Reply r = save({{"primary_id", p}, {"member_ids", {b, std::to_string(a), p, b}}}, admin_);
  EXPECT_EQ(r.body, "{\"ok\":true,\"primary_id\":" + std::to_string(p) + ",\"member_ids\":[" + std::to_string(a) +
                        "," + std::to_string(b) + "]}");
  ASSERT_TRUE(save({{"primary_id", p}, {"member_ids", {a}}}, admin_).ok());  // a kept, b dropped
  EXPECT_EQ(count("SELECT COUNT(*) FROM user WHERE linked_to=" + std::to_string(p)), 1);
  // Leaving out member_ids counts as an empty list, so saving just the primary dissolves the
  // group.
  EXPECT_EQ(save({{"primary_id", p}}, admin_).json["member_ids"], ordered_json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM user WHERE linked_to=" + std::to_string(p)), 0);
}

TEST_F(UsersWriteTest, DepartmentScope) {
  const auto d1 = add_dept("In"), d2 = add_dept("Out");
  // The third user has no department. For a scoped manager that counts as outside, the same as a
  // foreign department.
  const auto inside = add_user("801", "In", d1), outside = add_user("802", "Out", d2), none = add_user("803", "None");
  scope_manager(std::vector<std::int64_t>{d1});
  const Headers m = {{"x-admin-token", session("mona")}};
  const std::string scope_err = "department outside your scope";
  EXPECT_EQ(create({{"pin", "810"}, {"name", "x"}, {"dept_id", d2}}, m).error(), scope_err);
  // A create without a department is refused as well, since the new record would be out of the
  // manager's own reach.
  EXPECT_EQ(create({{"pin", "810"}, {"name", "x"}}, m).error(), scope_err);
  EXPECT_TRUE(create({{"pin", "810"}, {"name", "x"}, {"dept_id", d1}}, m).ok());
  for (auto id : {outside, none}) {
    SCOPED_TRACE(id);
    // The refusal is the same text an unknown id gets, so it does not reveal that the user exists.
    EXPECT_EQ(edit(id, {{"name", "hijack"}}, m).error(), "user not found");
    EXPECT_EQ(remove(id, m).error(), "user not found");
    EXPECT_EQ(call("DELETE", "/api/users/" + std::to_string(id) + "/devices/A", {}, m).error(), "user not found");
  }
  // Reaching the user is not enough: the new department must be in scope too, and clearing it
  // counts as moving the user out.
  EXPECT_EQ(edit(inside, {{"dept_id", d2}}, m).error(), scope_err);
  EXPECT_EQ(edit(inside, {{"dept_id", nullptr}}, m).error(), scope_err);
  EXPECT_TRUE(edit(inside, {{"name", "Renamed"}}, m).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM user WHERE name='hijack'"), 0);
  EXPECT_EQ(text("SELECT dept_id FROM user WHERE id=" + std::to_string(inside)), std::to_string(d1));
  EXPECT_TRUE(remove(inside, m).ok());
  // Unscoped operators reach everyone.
  EXPECT_TRUE(edit(outside, {{"dept_id", nullptr}}, admin_).ok());
}

TEST_F(UsersWriteTest, EditPushReportsEveryTarget) {
  auto& a = terminal("A");
  auto& b = terminal("B");
  const auto id = add_user("900", "Ann", std::nullopt, "", 0, 1);
  assign("900", "A");
  assign("900", "B");
  // Both written.
  Reply r = edit(id, {{"card_no", "77"}}, admin_);
  EXPECT_EQ(r.body, R"({"ok":true,"pushed":true,"warning":""})");
  // The records can be there only because the edit pushed them; the test puts none into the
  // terminals itself.
  EXPECT_EQ(pins_on(a), Strings{"900"});
  EXPECT_EQ(pins_on(b), Strings{"900"});
  // A refuses, B writes: not pushed, A named.
  refuse_writes(a, talvo::test::zkrec::kUserWrq);
  r = edit(id, {{"name", "Anna"}}, admin_);
  EXPECT_FALSE(r.json["pushed"].get<bool>());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // wording after the serial is left open.
  EXPECT_EQ(r.json["warning"].get<std::string>().rfind("A: ", 0), 0u) << r.body;
  a.term.clear_faults();
  // A skipped for a different name in its mirror, B fails: both reported in order.
  mirror("A", "900", "Someone");
  // Each target now fails for its own reason, a name clash on A and no connection on B. The
  // warning must carry both, joined by a semicolon in the order A, B.
  b.term.stop();
  r = edit(id, {{"name", "Anna"}}, admin_);
  EXPECT_FALSE(r.json["pushed"].get<bool>());
  const std::string w = r.json["warning"];
  EXPECT_EQ(w.rfind("PIN 900 is already 'Someone' on A " + kDash + " skipped, remove or renumber it on the device first; B: ", 0), 0u) << w;
  // Not yet on a terminal: stored only.
  const auto fresh = add_user("901", "New");
  assign("901", "A");
  EXPECT_EQ(edit(fresh, {{"name", "Newer"}}, admin_).body, R"({"ok":true,"pushed":false,"warning":""})");
  // Unsynced but held by a registered terminal's mirror: pushed there.
  mirror("A", "901", "Newer");
  EXPECT_EQ(edit(fresh, {{"name", "newer"}}, admin_).body, R"({"ok":true,"pushed":true,"warning":""})");
  // 900 is still on A because the skipped push left its record untouched.
  EXPECT_EQ(pins_on(a), (Strings{"900", "901"}));
}

TEST_F(UsersWriteTest, RenameReachesTheTerminalsThatHoldTheOldName) {
  auto& a = terminal("A");
  auto& b = terminal("B");
  // The name has 27 bytes and the terminal field holds 24, so terminals keep it as "Ann Marie
  // Longname-Smith". A comparison with the full stored name would take the employee for a stranger
  // and skip the push.
  const auto id = add_user("900", "Ann Marie Longname-Smithson", std::nullopt, "", 0, 1);
  assign("900", "A");
  assign("900", "B");
  ASSERT_TRUE(edit(id, {{"card_no", "77"}}, admin_).json["pushed"].get<bool>());
  // The terminals' mirrors hold the name as their 24-byte field keeps it.
  mirror("A", "900", "Ann Marie Longname-Smith");
  // B differs in letter case too, so the cut and the case folding have to work together.
  mirror("B", "900", "ann marie longname-smith");
  Reply r = edit(id, {{"name", "Anna"}}, admin_);
  EXPECT_EQ(r.body, R"({"ok":true,"pushed":true,"warning":""})");
  for (auto* t : {&a, &b}) {
    // In a 72-byte record the name starts at byte 11 and takes 24 bytes, padded with NULs.
    const std::string name = t->term.with_state([](FakeTerminal::State& s) { return s.users.at(0).substr(11, 24); });
    EXPECT_EQ(name.substr(0, name.find('\0')), "Anna");
  }
  // A terminal of another serial now answers at B's address: nothing is written to it.
  sql("UPDATE device_user SET name='Anna' WHERE pin='900'");
  TestTerminal stranger(19, 0, std::nullopt, "Z");
  sql("UPDATE device SET ip='" + stranger.ip() + "', port=" + std::to_string(stranger.port()) + " WHERE serial='B'");
  r = edit(id, {{"name", "Anne"}}, admin_);
  // A still accepts the write, but a single target left unwritten is enough for pushed to be
  // false.
  EXPECT_FALSE(r.json["pushed"].get<bool>());
  EXPECT_NE(r.json["warning"].get<std::string>().find("B: the terminal at " + stranger.ip() + " reports serial Z, not B"),
            std::string::npos)
      << r.body;
  EXPECT_TRUE(pins_on(stranger).empty());
}

TEST_F(UsersWriteTest, Removal) {
  auto& a = terminal("A");
  auto& b = terminal("B");
  // Never pushed: no terminal contacted.
  const auto never = add_user("950", "Never");
  assign("950", "A");
  // Empties the log of received commands, so whatever it shows afterwards was caused by the
  // removal.
  a.term.clear_received();
  EXPECT_EQ(remove(never, admin_).body, R"({"ok":true,"device":true})");
  EXPECT_TRUE(a.term.received().empty());

  const auto id = add_user("951", "Both", std::nullopt, "", 0, 1);
  assign("951", "A");
  assign("951", "B");
  // An attendance row is planted to show later that removing the employee keeps the history.
  sql("INSERT INTO attendance (device_serial, pin, timestamp) VALUES ('A', '951', '2026-01-01 09:00:00')");
  // The push puts the user on both terminals; otherwise an empty B after the removal would prove
  // nothing.
  ASSERT_TRUE(edit(id, {{"name", "Both"}}, admin_).json["pushed"].get<bool>());
  refuse_writes(a, talvo::test::zkrec::kDeleteUser);
  // A refuses and B complies. B's deletion stands, yet the user row and both assignments remain,
  // because the retry needs them to find A again.
  Reply r = remove(id, admin_);
  EXPECT_EQ(r.body, "{\"ok\":false,\"device\":false,\"error\":\"still on A (device unreachable) " + kDash +
                        " talvo record kept; retry when it's back online\"}");
  EXPECT_EQ(pins_on(b), Strings{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM user WHERE pin='951'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_assign WHERE pin='951'"), 2);
  a.term.clear_faults();
  // The retry also covers B, which no longer has the user; that must not count as a failure.
  EXPECT_TRUE(remove(id, admin_).ok());
  EXPECT_EQ(pins_on(a), Strings{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM user WHERE pin='951'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance WHERE pin='951'"), 1);

  // Unsynced, but a registered terminal's mirror holds it: deleted there too.
  const auto adopted = add_user("952", "Adopted");
  // Places the record straight into the terminal, since this user was never pushed. It has no
  // assignment either, so the mirror row added next is the one link to A.
  a.term.with_state([](FakeTerminal::State& s) {
    s.users.push_back(talvo::test::zkrec::user72(5, 0, "", "Adopted", 0, "", "952"));
  });
  mirror("A", "952", "Adopted");
  EXPECT_TRUE(remove(adopted, admin_).ok());
  EXPECT_EQ(pins_on(a), Strings{});
}

TEST_F(UsersWriteTest, RemoveFromDevice) {
  auto& a = terminal("A");
  // B and C are needed only as registered devices: they are what remains when A is taken out of an
  // open set.
  terminal("B");
  terminal("C");
  auto path = [](std::int64_t id, const std::string& s) { return "/api/users/" + std::to_string(id) + "/devices/" + s; };
  const auto only = add_user("960", "Only");
  assign("960", "A");
  a.term.clear_received();
  // Refused before any contact with A. Dropping the last assignment would leave an empty set,
  // which means every terminal and not none.
  EXPECT_EQ(call("DELETE", path(only, "A"), {}, admin_).error(),
            "this is the user's only assigned device " + kDash + " delete the user from the talvo instead");
  EXPECT_TRUE(a.term.received().empty());

  // Without assignments the user belongs to all registered terminals. Removing A therefore has to
  // write the others out, turning the open set into B and C.
  const auto open_set = add_user("961", "Open");
  EXPECT_TRUE(call("DELETE", path(open_set, "A"), {}, admin_).ok());
  EXPECT_EQ(text("SELECT group_concat(device_serial) FROM (SELECT device_serial FROM device_assign WHERE pin='961' ORDER BY 1)"), "B,C");

  const auto two = add_user("962", "Two");
  assign("962", "A");
  assign("962", "B");
  // C is registered but not in this user's set, so the call succeeds and changes nothing. An
  // unregistered serial is an error instead.
  EXPECT_TRUE(call("DELETE", path(two, "C"), {}, admin_).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_assign WHERE pin='962'"), 2);
  EXPECT_EQ(call("DELETE", path(two, "NOPE"), {}, admin_).error(), "unknown device");
  a.term.with_state([](FakeTerminal::State& s) {
    s.users.push_back(talvo::test::zkrec::user72(7, 0, "", "Two", 0, "", "962"));
  });
  refuse_writes(a, talvo::test::zkrec::kDeleteUser);
  EXPECT_FALSE(call("DELETE", path(two, "A"), {}, admin_).ok());
  // The assignment to A outlives the refused delete, so the database does not claim the user is
  // gone while the terminal still has the record.
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_assign WHERE pin='962'"), 2);
}
