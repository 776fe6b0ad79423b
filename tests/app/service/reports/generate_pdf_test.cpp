// The pipeline's PDF documents end to end: every kind renders a sound PDF, and
// the punch log states what the stored punch chain says at the time it is made.
#include "app/service/reports/folder.hpp"
#include "app/service/reports/generate.hpp"
#include "app/service/reports/report_fixture.hpp"
#include "app/storage/punches.hpp"
#include "support/pdf_tools.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace talvo::app::service::reports {
namespace {

class ReportGeneratePdf : public testing::ReportDb {
 protected:
  void SetUp() override {
    std::string why;
    for (const char* t : {"qpdf", "pdftotext", "pdfinfo"})
      if (!talvo::test::have_tool(t, &why)) GTEST_SKIP() << why;
    ReportDb::SetUp();
    saved_dir_ = REPORTS_DIR;
    REPORTS_DIR = dir_ / "reports";
    user("1", "Ada Park", 26000);
    user("2", "Lee & <Co>", 30000);
    device("A", "Gate");
    for (int d = 3; d <= 5; ++d) {
      for (const char* pin : {"1", "2"}) {
        stored_punch(pin, "2025-03-0" + std::to_string(d) + " 09:01:00");
        stored_punch(pin, "2025-03-0" + std::to_string(d) + " 18:02:00");
      }
    }
  }
  void TearDown() override {
    REPORTS_DIR = saved_dir_;
    ReportDb::TearDown();
  }
  // A punch stored with its link in the hash chain, as the collection stores it.
  void stored_punch(const std::string& pin, const std::string& ts) {
    db.execute(
        "INSERT INTO attendance (device_serial, pin, timestamp, verify_method, punch_type) VALUES ('A', ?, ?, 1, '0')",
        {pin, ts});
    storage::record_attendance_hash(db, db.last_insert_rowid(), storage::PunchRecord{"A", pin, ts, 1, "0"});
    db.commit();
  }
  std::string made(const std::string& kind) {
    const auto rec = generate(db_path_, kind, "pdf", "custom", "2025-03-01", "2025-03-31");
    std::ifstream in(rec["file_path"].get<std::string>(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::filesystem::path saved_dir_;
};

TEST_F(ReportGeneratePdf, EveryKindIsASoundPdf) {
  for (const char* kind : {"attendance", "timesheet", "attendance_summary", "salary", "salary_ledger", "users",
                           "devices", "attendance_card"}) {
    talvo::test::PdfFile f(made(kind));
    EXPECT_EQ(f.qpdf_faults(), "") << kind;
    EXPECT_NE(f.text(0, false).find("Page 1 of"), std::string::npos) << kind;
    if (std::string(kind) != "devices") EXPECT_NE(f.text(0, false).find("Lee & <Co>"), std::string::npos) << kind;
  }
}

TEST_F(ReportGeneratePdf, PunchLogStatesTheChainCheck) {
  const auto status = [&](const std::optional<std::vector<std::int64_t>>& ids = std::nullopt) -> std::string {
    const auto rec = generate(db_path_, "attendance", "pdf", "custom", "2025-03-01", "2025-03-31", ids);
    std::ifstream in(rec["file_path"].get<std::string>(), std::ios::binary);
    const talvo::test::PdfFile f(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    EXPECT_EQ(f.qpdf_faults(), "");
    const std::string t = f.text(1, false);
    for (const char* s : {"CHAIN BROKEN", "UNVERIFIED (2)", "UNVERIFIED", "VERIFIED"})
      if (t.find(s) != std::string::npos) return s;
    return "none";
  };
  EXPECT_EQ(status(), "VERIFIED");
  // Two punches of employee 2 without a link (as a restore stores them).
  punch("2", "2025-03-06 09:00:00", "A");
  punch("2", "2025-03-06 18:00:00", "A");
  EXPECT_EQ(status(), "UNVERIFIED (2)");
  // A log of employee 1 alone lists only linked punches.
  const auto id1 = db.query_one("SELECT id FROM user WHERE pin = '1'")->get<std::int64_t>("id");
  EXPECT_EQ(status(std::vector<std::int64_t>{id1}), "VERIFIED");
  db.exec_script("UPDATE attendance SET timestamp = '2025-03-04 08:00:00' WHERE id = 3;");
  EXPECT_EQ(status(), "CHAIN BROKEN");
  EXPECT_EQ(status(std::vector<std::int64_t>{id1}), "CHAIN BROKEN");
}

}  // namespace
}  // namespace talvo::app::service::reports
