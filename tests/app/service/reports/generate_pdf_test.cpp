// The pipeline's PDF documents end to end: every kind renders a sound PDF, and
// the punch log states what the stored punch chain says at the time it is made.
#include "app/service/reports/folder.hpp"
#include "app/service/reports/generate.hpp"
#include "app/service/reports/report_fixture.hpp"
#include "app/storage/punches.hpp"
#include "support/pdf_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/utf8.hpp"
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

// Staff names in the scripts offices write them in. Every PDF kind gives each one
// back as stored, embeds only subset fonts and makes poppler and qpdf say nothing.
class ReportPdfScripts : public ReportGeneratePdf {
 protected:
  void SetUp() override {
    ReportGeneratePdf::SetUp();
    if (IsSkipped()) return;
    int pin = 10;
    for (const std::string& name : names()) {
      user(std::to_string(pin), name, 20000);
      for (int d = 3; d <= 5; ++d) {
        stored_punch(std::to_string(pin), "2025-03-0" + std::to_string(d) + " 09:03:00");
        stored_punch(std::to_string(pin), "2025-03-0" + std::to_string(d) + " 18:04:00");
      }
      ++pin;
    }
  }
  static std::vector<std::string> names() {
    return {
        "Zo\u00eb \u00c5ngstr\u00f6m-\u0141ukasiewicz",                      // Latin with diacritics
        "\u0645\u062d\u0645\u062f \u0639\u0628\u062f \u0627\u0644\u0644\u0647",              // Arabic
        "\u0639\u0645\u0631\u0627\u0646 \u062e\u0627\u0646 \u0679\u06cc\u067e\u0648",       // Urdu
        "\u05d3\u05d5\u05d3 \u05db\u05d4\u05df",                                  // Hebrew
        "\u738b\u5c0f\u660e",                                                   // Chinese
        "\u0930\u093e\u091c\u0947\u0936 \u0915\u0941\u092e\u093e\u0930",                   // Devanagari
        "Maximilian Alexander Bartholomew Fitzgerald-Worthington Jnr.",  // 60 characters
    };
  }
};

// pdftotext's text in reading order (right-to-left runs ordered by the bidirectional
// algorithm), the direction marks it puts around them left out and every run of white
// space (line breaks included) as one blank.
std::string plain_words(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char32_t c : base::decode_utf8(text)) {
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F) continue;
    if (c == U' ' || c == U'\n' || c == U'\f' || c == U'\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    base::append_utf8(out, c);
  }
  return out;
}

TEST_F(ReportPdfScripts, EveryKindGivesBackEveryName) {
  ASSERT_EQ(names().back().size(), 60u);
  for (const char* kind : {"attendance", "timesheet", "attendance_summary", "salary", "salary_ledger", "users",
                           "devices", "attendance_card"}) {
    talvo::test::PdfFile f(made(kind));
    EXPECT_EQ(f.qpdf_faults(), "") << kind;
    EXPECT_EQ(f.poppler_warnings(), "") << kind;
    const auto fonts = f.fonts();
    EXPECT_FALSE(fonts.empty()) << kind;
    for (const auto& font : fonts) EXPECT_TRUE(font.embedded && font.subset) << kind << ": " << font.name;
    if (std::string(kind) == "devices") continue;
    // pdftotext joins a line that ends in a hyphen to the next and drops the hyphen,
    // so a name broken after its hyphen is compared without hyphens.
    const auto unhyphenated = [](std::string t) {
      t.erase(std::remove(t.begin(), t.end(), '-'), t.end());
      return t;
    };
    const std::string text = unhyphenated(plain_words(f.reading_text()));
    for (const std::string& name : names()) {
      EXPECT_NE(text.find(unhyphenated(name)), std::string::npos) << kind << ": " << name << "\n" << text;
    }
  }
}

}  // namespace
}  // namespace talvo::app::service::reports
