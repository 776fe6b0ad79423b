// The test print and the printer list over a print service that records what it gets.
#include "printing_fixture.hpp"
#include "support/cups_server.hpp"

#include <gtest/gtest.h>

namespace talvo::test {
namespace {

using nlohmann::ordered_json;
namespace svc = app::service::printing;

// Exercises the test-print and printer-list routes against a recording print service, checking
// both the JSON answered and the jobs that reached the service. The fixture adds nothing to
// PrintingApp, which mounts the routes and sets the clock to noon on 2025-03-05. Punches exist
// only after staff_day(), so a test that expects a job calls it first. One test swaps the recorder
// for the system's service.
class PrintingRoutes : public PrintingApp {};

TEST_F(PrintingRoutes, OnlyAdministrators) {
  for (const auto* who : {&manager_, &viewer_}) {
    Reply r = call("POST", "/api/auto-print/test", "{}", *who);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json.value("error", ""), "forbidden");
    r = get("/api/printers", *who);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json.value("error", ""), "forbidden");
  }
  EXPECT_EQ(call("POST", "/api/auto-print/test", "{}", {}).status, 401);
  EXPECT_EQ(get("/api/printers", {}).status, 401);
  // A refusal has to come before any printing, so a 401 or 403 that still left a job behind fails
  // here.
  EXPECT_TRUE(hooks_->service->jobs().empty());
}

TEST_F(PrintingRoutes, PrinterListAndItsSamples) {
  const ordered_json samples = {"HP-LaserJet-4250", "Brother-DCP-L2540DW", "Microsoft-Print-to-PDF"};
  struct Case {
    std::vector<std::string> machine;
    std::string target;
    ordered_json printers;
  };
  // The samples stand in only when the machine has no printers and test has a value: "test="
  // counts as off, and Office and Lab are listed unmixed even with test=1.
  const Case cases[] = {
      {{}, "/api/printers", ordered_json::array()},
      {{}, "/api/printers?test=1", samples},
      {{}, "/api/printers?test=", ordered_json::array()},
      {{"Office", "Lab"}, "/api/printers?test=1", {"Office", "Lab"}},
      {{"Office"}, "/api/printers", {"Office"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    hooks_->service->set_printers(c.machine);
    Reply r = get(c.target, admin_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json, (ordered_json{{"printers", c.printers}}));
  }
}

// With the system's print service and nothing listening where it is pointed.
TEST_F(PrintingRoutes, PrinterListWithTheServiceStopped) {
  svc::set_print_service(nullptr);
  // Must stay in scope for every request below, since the variable is what points the print client
  // at a socket in the test's own folder.
  ScopedEnv env("CUPS_SERVER", (dir_ / "no-cupsd.sock").string());
  EXPECT_EQ(get("/api/printers", admin_).json, (ordered_json{{"printers", ordered_json::array()}}));
  // The three samples again: a service that cannot be reached is treated like a machine without
  // printers.
  EXPECT_EQ(get("/api/printers?test=1", admin_).json["printers"].size(), 3u);
  staff_day();
  Reply r = post("/api/auto-print/test", {{"printer", "Office"}}, admin_);
  EXPECT_EQ(r.json.size(), 2u) << r.body;
  EXPECT_EQ(r.json["ok"], false);
  EXPECT_FALSE(r.json["error"].get<std::string>().empty());
}

TEST_F(PrintingRoutes, TestPrintTakesTheBodyOverTheSettings) {
  staff_day();
  setting("auto_print_printer", "Saved");
  setting("auto_print_pins", "12");
  struct Case {
    std::string body;
    std::string error;  // empty: printed
    std::string printer;
  };
  const std::string no_punches = "no punches in this range \u2014 pick another range or check device sync";
  // A missing or null printer falls back to the saved one, while an empty string counts as given:
  // {"printer": ""} prints to "", not to "Saved". Likewise pins "404" replaces the saved "12".
  const Case cases[] = {
      {"", "", "Saved"},
      {"null", "", "Saved"},
      {"{}", "", "Saved"},
      {R"({"printer": null})", "", "Saved"},
      {R"({"printer": ""})", "", ""},
      {R"({"printer": "Lab", "pins": "", "device_serial": ""})", "", "Lab"},
      {R"({"pins": "404"})", "no employee has the PIN(s) 404; nothing printed", ""},
      {R"({"device_serial": "NOPE"})", no_punches, ""},
  };
  std::size_t jobs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = call("POST", "/api/auto-print/test", c.body, admin_);
    ASSERT_EQ(r.status, 200) << r.body;
    const bool ok = c.error.empty();
    const ordered_json want = ok ? ordered_json{{"ok", true}} : ordered_json{{"ok", false}, {"error", c.error}};
    EXPECT_EQ(r.json, want);
    const auto recorded = hooks_->service->jobs();
    // The recorder accumulates over the loop, so each case is measured against the count before
    // it: the six printing cases bring it to 6, and the two failing ones must leave it there.
    ASSERT_EQ(recorded.size(), jobs + (ok ? 1 : 0));
    if (ok) EXPECT_EQ(recorded.back().printer, c.printer);
    jobs = recorded.size();
  }
  // A refusing printer answers with its reason.
  hooks_->service->refuse_with("offline");
  EXPECT_EQ(post("/api/auto-print/test", ordered_json::object(), admin_).json,
            (ordered_json{{"ok", false}, {"error", "offline"}}));
}

TEST_F(PrintingRoutes, TestPrintRefusesBodiesOfTheWrongShape) {
  for (const char* body : {"[1]", "\"Office\"", "5", "true", R"({"printer": 5})", R"({"pins": ["7"]})",
                           R"({"device_serial": {"a": 1}})", R"({"printer": false})", "{oops"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(call("POST", "/api/auto-print/test", body, admin_).status, 422);
  }
  EXPECT_TRUE(hooks_->service->jobs().empty());
}

TEST_F(PrintingRoutes, TestPrintDoesNotCancelTheDaysPrint) {
  staff_day();
  setting("auto_print_enabled", "1");
  setting("auto_print_printer", "Office");
  hooks_->set_now(printing::at(2025, 3, 5, 11, 0));
  ASSERT_TRUE(post("/api/auto-print/test", {{"printer", "Lab"}, {"pins", "7"}}, admin_).ok());
  hooks_->set_now(printing::at(2025, 3, 5, 18, 0));
  // The pass runs on the same day as the 11:00 test print. Had that print been counted as the
  // day's, the pass would add nothing and one job would remain instead of two.
  svc::_pass(app::runtime::DB.string());
  const auto jobs = hooks_->service->jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].printer, "Lab");
  EXPECT_EQ(jobs[1].printer, "Office");
}

}  // namespace
}  // namespace talvo::test
