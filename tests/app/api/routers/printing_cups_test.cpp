// The test print and the daily print through a real print service: a scheduler of the
// test's own whose queues copy each job to a file. The printed file must be the day's
// summary as a PDF, and the printer list must be what lpstat lists.
#include "printing_fixture.hpp"
#include "app/service/collection/sync_fixture.hpp"
#include "support/cups_server.hpp"
#include "support/pdf_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace talvo::test {
namespace {

using nlohmann::ordered_json;
namespace svc = app::service::printing;

class PrintingOnCups : public PrintingApp {
 protected:
  void SetUp() override {
    PrintingApp::SetUp();
    for (const char* tool : {"pdftotext", "qpdf"}) {
      std::string why;
      if (!have_tool(tool, &why)) GTEST_SKIP() << why;
    }
    cups_ = std::make_unique<CupsServer>();
    if (!cups_->ok()) GTEST_SKIP() << "no print service for this test: " << cups_->why();
    env_ = std::make_unique<ScopedEnv>("CUPS_SERVER", cups_->socket());
    svc::set_print_service(nullptr);  // the system's: libcups
    ASSERT_TRUE(cups_->add_queue("Front_Desk", true)) << cups_->why();
    ASSERT_TRUE(cups_->add_queue("Back_Office")) << cups_->why();
    staff_day();
  }
  void TearDown() override {
    env_.reset();
    cups_.reset();
    PrintingApp::TearDown();
  }
  // The text of a PDF that landed on a queue.
  std::string landed(const std::string& queue) {
    const auto bytes = cups_->take_output(queue);
    if (!bytes) {
      ADD_FAILURE() << "nothing reached " << queue << "\n" << cups_->error_log();
      return "";
    }
    EXPECT_EQ(bytes->rfind("%PDF-", 0), 0u);
    PdfFile pdf(*bytes);
    EXPECT_EQ(pdf.qpdf_faults(), "");
    return pdf.text(0, false);
  }

  std::unique_ptr<CupsServer> cups_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(PrintingOnCups, PrinterListAgreesWithLpstat) {
  const auto lpstat = cups_->client("lpstat", {"-e"});
  ASSERT_EQ(lpstat.exit_code, 0) << lpstat.err;
  std::vector<std::string> listed;
  std::istringstream lines(lpstat.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) listed.push_back(line);
  std::sort(listed.begin(), listed.end());
  for (const char* target : {"/api/printers", "/api/printers?test=1"}) {
    Reply r = get(target, admin_);
    ASSERT_EQ(r.status, 200) << r.body;
    auto names = r.json["printers"].get<std::vector<std::string>>();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, listed) << target;
    EXPECT_EQ(names, (std::vector<std::string>{"Back_Office", "Front_Desk"}));
  }
}

TEST_F(PrintingOnCups, TestPrintAndDailyPrintLandAsTheDaysSummary) {
  // The test print, on the printer it names, for one employee.
  Reply r = post("/api/auto-print/test", {{"printer", "Back_Office"}, {"pins", "12"}}, admin_);
  ASSERT_EQ(r.json, (ordered_json{{"ok", true}})) << cups_->error_log();
  std::string text = landed("Back_Office");
  EXPECT_NE(text.find("Ben Ruiz"), std::string::npos) << text;
  EXPECT_EQ(text.find("Ada Park"), std::string::npos) << text;
  EXPECT_NE(text.find("2025-03-05"), std::string::npos) << text;

  // The configured daily print, on the default printer, for everyone.
  setting("auto_print_enabled", "1");
  setting("auto_print_time", "18:00");
  hooks_->set_now(printing::at(2025, 3, 5, 18, 0, 20));
  svc::_pass(app::runtime::DB.string());
  text = landed("Front_Desk");
  EXPECT_NE(text.find("Ben Ruiz"), std::string::npos) << text;
  EXPECT_NE(text.find("Ada Park"), std::string::npos) << text;
  EXPECT_NE(text.find("2025-03-05"), std::string::npos) << text;
  EXPECT_TRUE(svc::day_record().printed);
}

TEST_F(PrintingOnCups, AnUnknownPrinterFailsWithItsName) {
  sync::LogCapture log("auto_print");
  Reply r = post("/api/auto-print/test", {{"printer", "Basement"}}, admin_);
  EXPECT_EQ(r.json, (ordered_json{{"ok", false},
                                  {"error", "printer \"Basement\": the print service knows no printer of that name"}}));
  EXPECT_EQ(log.starting("WARNING auto-print failed: "),
            std::vector<std::string>{
                "WARNING auto-print failed: printer \"Basement\": the print service knows no printer of that name"});
  EXPECT_EQ(log.starting("WARNING auto-print: printer rejected ").size(), 1u);
}

}  // namespace
}  // namespace talvo::test
