// The signed-in application with the employee and department route groups,
// and small helpers that put employees, terminals and mirror rows in place.
#pragma once

#include "signin_fixture.hpp"
#include "app/api/routers/departments.hpp"
#include "app/api/routers/users.hpp"
#include "app/storage/credentials.hpp"

#include <optional>
#include <string>
#include <vector>

namespace talvo::test {

// Keeps its state in the application and its database; the helpers open a connection of their own
// and commit, so a following request sees their rows.
class UsersApp : public SigninApp {
 protected:
  // The base must be set up first because it provides app_, and the operators must exist before
  // session() can sign them in.
  void SetUp() override {
    SigninApp::SetUp();
    app_.router().include(app::api::routers::users::make_router());
    app_.router().include(app::api::routers::departments::make_router());
    add_operator("root", "rootpass", "admin");
    add_operator("mona", "monapass", "manager");
    add_operator("vic", "vicpass1", "viewer");
    admin_ = {{"x-admin-token", session("root")}};
    manager_ = {{"x-admin-token", session("mona")}};
    viewer_ = {{"x-admin-token", session("vic")}};
  }

  // Gives the manager a department scope (none: no limit).
  void scope_manager(const std::optional<std::vector<std::int64_t>>& ids) {
    // An empty list is not the same as none: it is a scope that holds no department at all.
    auto c = open();
    app::storage::set_operator_dept_ids(c, "mona", ids);
  }

  std::int64_t add_dept(const std::string& name) {
    auto c = open();
    c.execute("INSERT INTO department (name) VALUES (?)", {name});
    // The id has to be read on the connection that made the insert.
    auto id = c.last_insert_rowid();
    c.commit();
    return id;
  }
  std::int64_t add_user(const std::string& pin, const std::string& name, std::optional<std::int64_t> dept = {},
                        const std::string& legacy = "", int privilege = 0, int synced = 0) {
    auto c = open();
    // A missing department is stored as NULL. The enrolment status starts as 'pending' even when
    // `synced` is 1, so a test that needs both must update the row.
    c.execute(
        "INSERT INTO user (pin, name, dept_id, device_serial, privilege, synced_to_device, enroll_status) "
        "VALUES (?, ?, ?, ?, ?, ?, 'pending')",
        {pin, name, app::storage::Value(dept), legacy, privilege, synced});
    auto id = c.last_insert_rowid();
    c.commit();
    return id;
  }
  void assign(const std::string& pin, const std::string& serial) {
    sql("INSERT INTO device_assign (device_serial, pin) VALUES ('" + serial + "', '" + pin + "')");
  }
  void mirror(const std::string& serial, const std::string& pin, const std::string& name) {
    sql("INSERT INTO device_user (device_serial, pin, name) VALUES ('" + serial + "', '" + pin + "', '" + name +
        "')");
  }
  // The status is 'online' because finger enrolment turns away a device that is stored as offline.
  void add_device(const std::string& serial, const std::string& ip = "", int port = 4370) {
    sql("INSERT INTO device (serial, name, ip, port, protocol, status) VALUES ('" + serial + "', '" + serial +
        "', '" + ip + "', " + std::to_string(port) + ", 'pull', 'online')");
  }
  void sql(const std::string& s) {
    auto c = open();
    c.execute(s);
    c.commit();
  }
  std::string text(const std::string& q) {
    auto c = open();
    auto r = c.query_one(q);
    // Reads the first column of the first row. NULL and no row at all both give "<null>", which
    // keeps them apart from an empty text.
    return r && !(*r)[0].is_null() ? (*r)[0].as_text() : std::string("<null>");
  }

  Reply send(const std::string& method, const std::string& path, const nlohmann::ordered_json& body,
             const Headers& h) const {
    return call(method, path, body.dump(), h);
  }
  // The values of one key across a listing reply.
  static std::vector<std::string> column(const Reply& r, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& row : r.json) {
      const auto& v = row[key];
      // Text comes without quotes, anything else as JSON: 7 gives "7" and null gives "null".
      out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
    }
    return out;
  }

  Headers admin_, manager_, viewer_;
};

}  // namespace talvo::test
