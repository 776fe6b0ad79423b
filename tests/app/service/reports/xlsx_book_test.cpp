// The workbook wrapper: styles, merges, sizes and failures, read back by openpyxl.
#include "app/service/reports/xlsx_book.hpp"

#include "support/sheet_tools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace talvo::app::service::reports {
namespace {

namespace fs = std::filesystem;

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave only the helper. The do-while makes it act as one statement.
#define NEED_OPENPYXL()                                                    \
  do {                                                                     \
    std::string why;                                                       \
    if (!talvo::test::python_with("openpyxl", &why)) GTEST_SKIP() << why;  \
  } while (0)

TEST(ReportXlsxBook, StylesMergesAndSizesReadBack) {
  NEED_OPENPYXL();
  XlsxBook book("report");
  CellStyle band;
  band.font_name = "Arial";
  band.font_size = 9;
  band.bold = true;
  band.font_color = 0xFFFFFF;
  band.fill = hex_colour("#312e81");
  band.align = LXW_ALIGN_CENTER;
  band.valign = LXW_ALIGN_VERTICAL_CENTER;
  // Asking twice for an equal style must give the same pointer, so callers can request a format
  // for every cell without filling the workbook with copies.
  lxw_format* f = book.format(band);
  EXPECT_EQ(book.format(band), f);  // one format per style
  // Rows and columns count from zero and the last column is included, so row 0, columns 0 to 2
  // read back as A1:C1.
  book.merge(0, 0, 2, "EMPLOYEE PROFILE", f);
  book.text(0, 3, "=HYPERLINK(\"http://x\")", f);
  CellStyle money;
  money.border = 0xCBD5E1;
  money.num_format = "#,##0.00";
  book.number(1, 0, 2500, book.format(money));
  book.row_height(0, 24);
  book.col_width(0, 0, 12);
  book.col_width(1, 10, 13);
  const auto x = talvo::test::read_xlsx(book.save());

  EXPECT_EQ(x["active"], "report");
  EXPECT_EQ(x["merged"], nlohmann::json::array({"A1:C1"}));
  const auto& a1 = x["cells"]["A1"];
  EXPECT_EQ(a1["v"], "EMPLOYEE PROFILE");
  EXPECT_EQ(a1["fill"]["type"], "solid");
  // The reader reports colours with a leading alpha byte, so 312e81 comes back as FF312E81.
  EXPECT_EQ(a1["fill"]["fg"], "FF312E81");
  EXPECT_EQ(a1["font"]["name"], "Arial");
  EXPECT_EQ(a1["font"]["size"], 9.0);
  EXPECT_EQ(a1["font"]["bold"], true);
  EXPECT_EQ(a1["font"]["color"], "FFFFFFFF");
  EXPECT_EQ(a1["h"], "center");
  EXPECT_EQ(a1["v_align"], "center");
  const auto& d1 = x["cells"]["D1"];
  EXPECT_EQ(d1["t"], "s");  // a string cell, never a formula
  EXPECT_EQ(d1["v"], "=HYPERLINK(\"http://x\")");
  const auto& a2 = x["cells"]["A2"];
  EXPECT_EQ(a2["v"], 2500);
  EXPECT_EQ(a2["fmt"], "#,##0.00");
  EXPECT_EQ(a2["border"]["left"], nlohmann::json::array({"thin", "FFCBD5E1"}));
  EXPECT_EQ(a2["border"]["bottom"], nlohmann::json::array({"thin", "FFCBD5E1"}));
  EXPECT_EQ(x["rows"]["1"], 24.0);
  // The stored width includes five pixels of padding at seven pixels a character: 12 + 5/7 =
  // 12.71.
  EXPECT_NEAR(x["cols"]["A"].get<double>(), 12.71, 0.01);  // the writer's padding
  EXPECT_NEAR(x["cols"]["B"].get<double>(), 13.71, 0.01);
}

TEST(ReportXlsxBook, BadBytesAreRepaired) {
  NEED_OPENPYXL();
  XlsxBook book("report");
  book.text(0, 0, "Ana\xff\xfe");
  book.text(1, 0, "tab\there\x01");
  // The explicit length keeps the text behind the embedded NUL. This text is refused, yet the book
  // can still be saved with its other cells.
  EXPECT_THROW(book.text(2, 0, std::string("nul\0x", 5)), XlsxError);
  const auto x = talvo::test::read_xlsx(book.save());
  // Each invalid byte gets its own replacement character, hence two.
  EXPECT_EQ(x["cells"]["A1"]["v"], "Ana\uFFFD\uFFFD");
  // Control characters travel in the file's own escape form, which openpyxl shows as written.
  EXPECT_EQ(x["cells"]["A2"]["v"], "tab\there_x0001_");
}

// Every workbook folder is gone afterwards, on success and on failure.
TEST(ReportXlsxBook, FailureCarriesTheLibraryTextAndLeavesNothing) {
  // Pointing TMPDIR at a private folder makes leftovers visible; the process id keeps parallel
  // runs apart.
  const fs::path tmp = fs::temp_directory_path() / ("talvo-xlsx-test-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  const char* old = std::getenv("TMPDIR");
  // The value is copied because a later setenv may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  {
    XlsxBook book("report");
    try {
      book.text(0, 0, std::string(40000, 'x'));  // more than a cell holds
      ADD_FAILURE() << "an overlong text was accepted";
    } catch (const XlsxError& e) {
      EXPECT_NE(std::string(e.what()).find("workbook: "), std::string::npos);
      // Something must follow the prefix, but the library's wording is left open.
      EXPECT_GT(std::string(e.what()).size(), std::string("workbook: ").size());
    }
  }
  {
    XlsxBook book("report");
    book.text(0, 0, "fine");
    EXPECT_FALSE(book.save().empty());
  }
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  // Both books have left their blocks by now, the first without ever being saved, so their
  // clean-up has run.
  EXPECT_TRUE(fs::is_empty(tmp));
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace talvo::app::service::reports
