// The sign-in application with the attendance route group, punches and employees
// written straight into the database.
#pragma once

#include "signin_fixture.hpp"

#include "app/api/routers/attendance.hpp"

#include <string>

namespace talvo::test {

// Base for the attendance tests. SetUp mounts the route group and signs in one administrator;
// requests then go through get(), while the other helpers write rows over short-lived connections
// of their own and bypass the routes.
class AttendanceApp : public SigninApp {
 protected:
  void SetUp() override {
    SigninApp::SetUp();
    app_.router().include(app::api::routers::attendance::make_router());
    add_operator("root", "rootpass", "admin");
    root_ = {{"x-admin-token", session("root")}};
  }
  // Commits before it returns, so a request made right after it reads the new state.
  void sql(const std::string& text, const app::storage::Params& params = {}) {
    auto c = open();
    c.execute(text, params);
    c.commit();
  }
  void add_device(const std::string& serial, const std::string& name, const std::string& status = "online",
                  const std::string& comm_key = "") {
    sql("INSERT INTO device (serial, name, ip, status, password) VALUES (?, ?, ?, ?, ?)",
        {serial, name, "127.0.0.1", status, comm_key});
  }
  // Passing nullopt for a shift time stores NULL, which is not the same as leaving the argument
  // out: the defaults are 09:00 to 18:00.
  void add_employee(const std::string& pin, const std::string& name, std::optional<long long> dept = std::nullopt,
                    std::optional<std::string> start = std::string("09:00"),
                    std::optional<std::string> end = std::string("18:00")) {
    sql("INSERT INTO user (pin, name, dept_id, shift_start, shift_end) VALUES (?, ?, ?, ?, ?)",
        {pin, name, dept, start, end});
  }
  // An empty serial is bound as a default-constructed Value, not as empty text. That makes a punch
  // without a terminal.
  long long add_punch(const std::string& serial, const std::string& pin, const std::string& ts,
                      const std::string& type = "0") {
    auto c = open();
    c.execute("INSERT INTO attendance (device_serial, pin, timestamp, verify_method, punch_type) VALUES (?, ?, ?, 1, ?)",
              {serial.empty() ? app::storage::Value() : app::storage::Value(serial), pin, ts, type});
    // SQLite keeps the last rowid per connection, so it must be read on the one that did the
    // insert.
    auto id = c.last_insert_rowid();
    c.commit();
    return id;
  }
  // A manager limited to the given departments.
  std::vector<std::pair<std::string, std::string>> scoped(const std::string& name, const std::vector<std::int64_t>& depts) {
    add_operator(name, "scopedpass", "manager");
    auto c = open();
    app::storage::set_operator_dept_ids(c, name, depts);
    return {{"x-admin-token", session(name)}};
  }
  // Runs a request in process by filling web::Request by hand, so path, raw_query and query must
  // agree with target.
  Reply get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& as) {
    web::Request req;
    req.method = "GET";
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
      req.raw_query = target.substr(q + 1);
      std::string rest = req.raw_query;
      while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string part = rest.substr(0, amp);
        auto eq = part.find('=');
        // Split before decoding, so an encoded & or = stays inside its value. A part without =
        // gets an empty value.
        req.query.emplace_back(decode(part.substr(0, eq)), eq == std::string::npos ? "" : decode(part.substr(eq + 1)));
        rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
      }
    }
    req.client_host = "127.0.0.1";
    for (const auto& [k, v] : as) req.headers.add(k, v);
    web::Response res = app_.handle(req);
    Reply r;
    r.status = res.status;
    r.body = res.body;
    // With exceptions off, a body that is not JSON gives a discarded value, and the test can still
    // report status and body.
    r.json = nlohmann::ordered_json::parse(res.body, nullptr, false);
    return r;
  }
  static std::string decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // A % without two characters after it is copied as it stands; "%2B3" becomes "+3", and that
      // plus is not turned into a blank.
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  }

  std::vector<std::pair<std::string, std::string>> root_;
};

}  // namespace talvo::test
