/*
 * Checks the user listing over HTTP, together with the service functions that choose the terminals
 * a change goes to. Every test seeds employees, assignments and terminal mirrors through the
 * fixture, then compares a column of the reply, so row order counts as well as membership.
 * Terminal targets are read by calling the service directly with an id looked up by PIN. The scope
 * test changes the manager's departments between requests, so its steps depend on their order.
 */
#include "users_fixture.hpp"

#include "app/service/employees/targets.hpp"

namespace users = talvo::app::service::employees;
using Strings = std::vector<std::string>;
using talvo::test::Reply;

class UsersListTest : public talvo::test::UsersApp {};

TEST_F(UsersListTest, OrderAndKeys) {
  add_user("1", "apple");
  add_user("2", "Zed");
  // The row with privilege 14 leads whatever its name. The rest sort by byte value, where capitals
  // precede small letters: Able, Zed, apple.
  add_user("3", "boss", std::nullopt, "", 14);
  add_user("4", "Able");
  Reply all = get("/api/users", viewer_);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(column(all, "name"), (Strings{"boss", "Able", "Zed", "apple"}));
  EXPECT_TRUE(all.json[0].contains("linked_to"));
  EXPECT_FALSE(all.json[0].contains("password"));
  // None of the four has an assignment, so a terminal name that is stored nowhere still lists them
  // all.
  Reply dev = get("/api/users?device=ANY", viewer_);
  EXPECT_EQ(column(dev, "name"), (Strings{"boss", "Able", "Zed", "apple"}));
  EXPECT_FALSE(dev.json[0].contains("linked_to"));
  EXPECT_EQ(get("/api/users?dept_id=x", viewer_).status, 422);
}

TEST_F(UsersListTest, TerminalFilterAndTargets) {
  // pin: assignment set, legacy terminal, mirror terminals.
  struct Case {
    std::string pin;
    Strings assigns;
    std::string legacy;
    Strings mirrors;
    Strings listed_under;  // of A, B, C, Z
    Strings targets;
  };
  // A user tied to no terminal is listed under all of them, even Z. PIN 14 shows that listing and
  // targets differ: its legacy terminal A and mirror B both list it, but the target is A alone.
  // PIN 15 has only mirrors, which become its targets without narrowing the listing.
  const Case cases[] = {
      {"10", {}, "", {}, {"A", "B", "C", "Z"}, {}},
      {"11", {"B", "A"}, "", {}, {"A", "B"}, {"A", "B"}},
      {"12", {"A", "B"}, "", {"C"}, {"A", "B", "C"}, {"A", "B"}},
      {"13", {}, "A", {}, {"A"}, {"A"}},
      {"14", {}, "A", {"B"}, {"A", "B"}, {"A"}},
      {"15", {}, "", {"B", "C"}, {"A", "B", "C", "Z"}, {"B", "C"}},
  };
  add_device("A");
  add_device("B");
  for (const auto& c : cases) {
    add_user(c.pin, "n" + c.pin, std::nullopt, c.legacy);
    for (const auto& s : c.assigns) assign(c.pin, s);
    for (const auto& s : c.mirrors) mirror(s, c.pin, "n" + c.pin);
  }
  std::map<std::string, Strings> listed;
  // Terminals are queried in the order of listed_under, so the collected lists compare without
  // sorting.
  for (std::string dev : {"A", "B", "C", "Z"}) {
    for (const auto& pin : column(get("/api/users?device=" + dev, viewer_), "pin")) listed[pin].push_back(dev);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    EXPECT_EQ(listed[c.pin], c.listed_under);
    auto id = std::stoll(text("SELECT id FROM user WHERE pin='" + c.pin + "'"));
    auto t = users::_user_device_serial(id);
    std::sort(t.begin(), t.end());  // the mirror gives no order
    EXPECT_EQ(t, c.targets);
  }
  EXPECT_EQ(users::_user_device_serial(99999), Strings{});
  // Change targets add registered terminals whose mirror holds the PIN, after the targets.
  auto id14 = std::stoll(text("SELECT id FROM user WHERE pin='14'"));
  EXPECT_EQ(users::_change_targets(id14), (Strings{"A", "B"}));
  auto id12 = std::stoll(text("SELECT id FROM user WHERE pin='12'"));
  EXPECT_EQ(users::_change_targets(id12), (Strings{"A", "B"}));  // C is not registered
  Reply all = get("/api/users", viewer_);
  for (const auto& row : all.json) {
    // A null here means no assignment rows; PIN 13 gets it despite its legacy terminal A.
    if (row["pin"] == "10") EXPECT_TRUE(row["assigns"].is_null());
    if (row["pin"] == "13") EXPECT_TRUE(row["assigns"].is_null());
  }
}

TEST_F(UsersListTest, DepartmentScope) {
  const auto d3 = add_dept("D3"), d5 = add_dept("D5");
  add_user("1", "in3", d3);
  add_user("2", "in5", d5);
  add_user("3", "none");
  mirror("A", "1", "in3");
  mirror("A", "2", "in5");
  mirror("A", "3", "none");
  // PIN 9 exists only in the mirror, with no employee row behind it.
  mirror("A", "9", "stranger");
  const std::string s3 = std::to_string(d3), s5 = std::to_string(d5);
  struct Case {
    std::optional<std::vector<std::int64_t>> scope;
    std::string query;
    Strings pins;
  };
  // No scope means unrestricted, while an empty scope matches nobody. A dept_id of 0 filters
  // nothing, and a department outside the scope gives an empty list, not an error.
  const Case cases[] = {
      {std::nullopt, "", {"1", "2", "3"}},
      {std::nullopt, "?dept_id=" + s5, {"2"}},
      {std::nullopt, "?dept_id=0", {"1", "2", "3"}},
      {std::vector<std::int64_t>{d3}, "", {"1"}},
      {std::vector<std::int64_t>{d3}, "?device=A", {"1"}},
      {std::vector<std::int64_t>{d3}, "?dept_id=" + s5, {}},
      {std::vector<std::int64_t>{d3}, "?device=A&dept_id=" + s5, {}},
      {std::vector<std::int64_t>{}, "", {}},
      {std::vector<std::int64_t>{}, "?device=A", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + (c.scope ? " scoped " + std::to_string(c.scope->size()) : " unscoped"));
    scope_manager(c.scope);
    auto h = Headers{{"x-admin-token", session("mona")}};
    EXPECT_EQ(column(get("/api/users" + c.query, h), "pin"), c.pins);
  }
  // The terminal listing: everyone unscoped, only in-scope PINs for a scoped manager.
  scope_manager(std::nullopt);
  Reply all = get("/api/users/device-users", manager_);
  EXPECT_EQ(column(all, "pin"), (Strings{"1", "2", "3", "9"}));
  for (const auto& row : all.json) {
    if (row["pin"] == "9") {
      EXPECT_TRUE(row["user_id"].is_null());
      EXPECT_TRUE(row["privilege"].is_null());
    }
  }
  scope_manager(std::vector<std::int64_t>{d3});
  EXPECT_EQ(column(get("/api/users/device-users", {{"x-admin-token", session("mona")}}), "pin"), (Strings{"1"}));
}
