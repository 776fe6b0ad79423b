// The signed-in application with the settings route group (settings, holiday catalogue,
// leave, attendance rules, shifts) and helpers that read the database with SQL.
#pragma once

#include "signin_fixture.hpp"
#include "app/api/routers/settings.hpp"

#include <string>
#include <vector>

namespace talvo::test {

class PolicyApp : public SigninApp {
 protected:
  void SetUp() override {
    SigninApp::SetUp();
    app_.router().include(app::api::routers::settings::make_router());
    add_operator("root", "rootpass", "admin");
    add_operator("mona", "monapass", "manager");
    add_operator("vic", "vicpass1", "viewer");
    admin_ = {{"x-admin-token", session("root")}};
    manager_ = {{"x-admin-token", session("mona")}};
    viewer_ = {{"x-admin-token", session("vic")}};
  }

  Reply send(const std::string& method, const std::string& path, const nlohmann::ordered_json& body,
             const Headers& h) const {
    return call(method, path, body.dump(), h);
  }
  void sql(const std::string& s) {
    auto c = open();
    c.execute(s);
    c.commit();
  }
  // The first column of the first row as text, "<none>" without a row, "<null>" for NULL.
  std::string text(const std::string& q) {
    auto c = open();
    auto r = c.query_one(q);
    if (!r) return "<none>";
    return (*r)[0].is_null() ? std::string("<null>") : (*r)[0].as_text();
  }
  // Every row of a query, its columns joined with "|".
  std::vector<std::string> rows(const std::string& q) {
    auto c = open();
    std::vector<std::string> out;
    for (const auto& r : c.query(q)) {
      std::string line;
      for (std::size_t i = 0; i < r.size(); ++i) {
        if (i) line += "|";
        line += r[i].is_null() ? std::string("<null>") : r[i].as_text();
      }
      out.push_back(line);
    }
    return out;
  }

  Headers admin_, manager_, viewer_;
};

}  // namespace talvo::test
