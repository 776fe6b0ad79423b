/*
 * Tests creating, listing, changing and deleting departments through the API, with users and
 * reports added by SQL where a rule depends on them. Names are trimmed and must be unique, and a
 * colour that is not accepted becomes the default. Most refusals come back with status 200 and an
 * error text, so the tests compare the text and read the table to see what was kept.
 */
#include "users_fixture.hpp"

using nlohmann::ordered_json;
using talvo::test::Reply;

class DepartmentsTest : public talvo::test::UsersApp {
 protected:
  Reply create(const ordered_json& body, const Headers& h) const { return send("POST", "/api/departments", body, h); }
  // The department must exist: stoll throws on text that is not a number.
  std::int64_t id_of(const std::string& name) {
    return std::stoll(text("SELECT id FROM department WHERE name='" + name + "'"));
  }
};

TEST_F(DepartmentsTest, CreateNamesAndColours) {
  struct Case {
    ordered_json body;
    std::string error;
    std::string name, color;
  };
  // The rows run in order on one database, so the second and third depend on the "Sales" made by
  // the first. Names are compared after trimming and with case, which lets "sales" stand beside
  // "Sales". Colours are trimmed too, but "Rose", "red" and null fall back to indigo.
  const Case cases[] = {
      {{{"name", "  Sales  "}}, "", "Sales", "indigo"},
      {{{"name", "Sales"}}, "department 'Sales' already exists", "", ""},
      {{{"name", " Sales "}, {"color", "teal"}}, "department 'Sales' already exists", "", ""},
      {{{"name", "sales"}, {"color", "Rose"}}, "", "sales", "indigo"},
      {{{"name", "Ops"}, {"color", "red"}}, "", "Ops", "indigo"},
      {{{"name", "Lab"}, {"color", " teal "}}, "", "Lab", "teal"},
      {{{"name", 42}, {"color", nullptr}}, "", "42", "indigo"},
      {ordered_json::object(), "department name is required", "", ""},
      {{{"name", " \t "}}, "department name is required", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Reply r = create(c.body, admin_);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.keys(), (std::vector<std::string>{"ok", "id", "name", "color"}));
    EXPECT_EQ(r.json["name"], c.name);
    EXPECT_EQ(r.json["color"], c.color);
    // Reads the row as well, so that a fallback shown only in the reply would be noticed.
    EXPECT_EQ(text("SELECT color FROM department WHERE id=" + r.json["id"].dump()), c.color);
  }
  EXPECT_EQ(call("POST", "/api/departments", "[1]", admin_).status, 422);
}

TEST_F(DepartmentsTest, RolesAndListing) {
  for (const auto& who : {manager_}) {
    // A manager gets past the route's role check and is refused in the body; a viewer is stopped
    // earlier with status 403.
    EXPECT_EQ(create({{"name", "X"}}, who).error(), "admin only");
    EXPECT_EQ(send("PUT", "/api/departments/1", {{"name", "X"}}, who).error(), "admin only");
    EXPECT_EQ(call("DELETE", "/api/departments/1", {}, who).error(), "admin only");
  }
  EXPECT_EQ(create({{"name", "X"}}, viewer_).status, 403);
  ASSERT_TRUE(create({{"name", "Alpha"}, {"color", "sky"}}, admin_).ok());
  const auto alpha = id_of("Alpha");
  add_user("1", "Ann", alpha);
  add_user("2", "Bob", alpha);
  // Only Ann is marked as enrolled, so the list counts 1 although two users belong to Alpha.
  sql("UPDATE user SET enroll_status='enrolled' WHERE pin='1'");
  Reply list = get("/api/departments", viewer_);
  ASSERT_TRUE(list.ok()) << list.body;
  bool seen = false;
  std::string prev;
  for (const auto& d : list.json["departments"]) {
    const std::string name = d["name"];
    // prev starts empty, so the first name passes whatever it is.
    EXPECT_LE(prev, name);  // byte order
    prev = name;
    EXPECT_EQ(d.size(), 5u);
    if (name == "Alpha") {
      seen = true;
      EXPECT_EQ(d["color"], "sky");
      EXPECT_EQ(d["user_count"], 1);  // only enrolled employees count
    }
  }
  // Without this the checks on Alpha could be skipped unnoticed if the list left it out.
  EXPECT_TRUE(seen);
}

TEST_F(DepartmentsTest, UpdateAndDelete) {
  ASSERT_TRUE(create({{"name", "A"}, {"color", "teal"}}, admin_).ok());
  ASSERT_TRUE(create({{"name", "B"}}, admin_).ok());
  const auto a = id_of("A"), b = id_of("B");
  const std::string pa = "/api/departments/" + std::to_string(a);
  EXPECT_EQ(send("PUT", pa, {{"name", "B"}}, admin_).error(), "department 'B' already exists");
  // Joins both columns to show that the refused rename changed neither the name nor the colour.
  EXPECT_EQ(text("SELECT name || color FROM department WHERE id=" + std::to_string(a)), "Ateal");
  ASSERT_TRUE(send("PUT", pa, {{"name", "A"}}, admin_).ok());  // own name; colour back to the default
  EXPECT_EQ(text("SELECT color FROM department WHERE id=" + std::to_string(a)), "indigo");
  // "B" is taken, yet the answer is about the missing id, so the id is checked before the name.
  EXPECT_EQ(send("PUT", "/api/departments/99999", {{"name", "B"}}, admin_).error(), "department not found");
  EXPECT_EQ(send("PUT", pa, {{"name", ""}}, admin_).error(), "department name is required");
  EXPECT_EQ(send("PUT", "/api/departments/x", {{"name", "Q"}}, admin_).status, 422);

  add_user("1", "Ann", a);
  add_user("2", "Bob", a);
  // Counts both users although neither was enrolled: the list's count can be 0 while deletion is
  // still refused.
  EXPECT_EQ(call("DELETE", pa, {}, admin_).error(),
            "2 user(s) are assigned to this department \xE2\x80\x94 reassign them first");
  // Frees department A for the deletion at the end.
  sql("UPDATE user SET dept_id=NULL");
  // B has no users, so the stored report alone is what blocks its deletion.
  sql("INSERT INTO report (kind, dept_id) VALUES ('timesheet', " + std::to_string(b) + ")");
  const std::string pb = "/api/departments/" + std::to_string(b);
  Reply blocked = call("DELETE", pb, {}, admin_);
  EXPECT_EQ(blocked.status, 200);
  EXPECT_EQ(blocked.error(), "department is used by stored reports");
  EXPECT_EQ(count("SELECT COUNT(*) FROM department WHERE id=" + std::to_string(b)), 1);
  ASSERT_TRUE(call("DELETE", pa, {}, admin_).ok());
  EXPECT_EQ(call("DELETE", pa, {}, admin_).error(), "department not found");
}
