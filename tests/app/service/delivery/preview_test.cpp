// The preview of stored CSV and XLSX reports, with Python's csv module and openpyxl as the
// oracle for files they wrote, and workbooks that are not what they claim to be.
#include "app/service/delivery/preview.hpp"
#include "app/service/delivery/xlsx_reader.hpp"
#include "app/service/reports/render.hpp"

#include "support/pdf_tools.hpp"
#include "support/sheet_tools.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
namespace dl = talvo::app::service::delivery;
namespace rep = talvo::app::service::reports;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Writes the fixtures with Python: CSV files through its csv module, workbooks through openpyxl.
const char* const kMakeFixtures = R"PY(
import csv, os, sys
import openpyxl
d = sys.argv[1]

def write_csv(name, rows, bom=True):
    with open(os.path.join(d, name), "w", newline="", encoding="utf-8-sig" if bom else "utf-8") as f:
        w = csv.writer(f)
        for r in rows:
            w.writerow(r)

write_csv("header_only.csv", [["PIN", "Name", "Hours"]])
write_csv("empty.csv", [])
write_csv("many.csv", [["n", "square"]] + [[i, i * i] for i in range(1, 250)])
write_csv("quoted.csv", [["a", "b,c", 'say "hi"'], ["line\nbreak", "x\r\ny", ""], ["\u00e4\u00f6\u00fc", "\u20ac", "end"]])
write_csv("no_bom.csv", [["x", "y"], ["1", "2"]], bom=False)

def book(name, rows, title="Report"):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = title
    for r in rows:
        ws.append(r)
    wb.save(os.path.join(d, name))

data = [[str(1000 + i), "Employee %d" % i, 8.5 if i % 2 else 8] for i in range(150)]
book("band_upper.xlsx", [["EMPLOYEE PROFILE", None, None], ["PIN", "Name", "Hours"]] + data)
book("band_lower.xlsx", [["employee profile", None, None], ["PIN", "Name", "Hours"]] + data)
book("band_middle.xlsx", [["THE DAILY LOG"], ["PIN", "Name"], ["1", "a"]])
book("single_band.xlsx", [["EMPLOYEE", "x"]])
book("zeros.xlsx", [[0, "Name", False, None, 0.0], [0, "a", False, None, 1.5], ["", 3, True, 2.25, 10]])
book("numbers.xlsx", [["v"], [1], [1.5], [-0.25], [123456789012], [1234.5678]])

wb = openpyxl.Workbook()
ws = wb.active
ws["A1"] = "h1"
ws["C1"] = "h3"
ws["B3"] = "mid"
ws["A4"] = "short"
wb.save(os.path.join(d, "gaps.xlsx"))

wb = openpyxl.Workbook()
wb.active.append(["first", "sheet"])
second = wb.create_sheet("Second")
second.append(["PIN", "Name"])
second.append(["7", "Seven"])
wb.active = 1
wb.save(os.path.join(d, "active_second.xlsx"))

wb = openpyxl.Workbook()
wb.save(os.path.join(d, "no_rows.xlsx"))
)PY";

// The preview of a workbook as the rules say, computed from openpyxl's read-only reading.
const char* const kOracle = R"PY(
import json, sys
import openpyxl
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
ws = wb.active
rows = []
for r in ws.iter_rows(values_only=True):
    rows.append(list(r))
    if len(rows) >= 100:
        break
wb.close()
def text(v):
    if v is None: return ""
    if isinstance(v, bool): return str(v)
    if isinstance(v, float) and v.is_integer(): return str(int(v))
    return str(v)
def head(v):
    return "" if v is None or v is False or v == 0 or v == "" else text(v)
words = ["EMPLOYEE", "DEVICE", "SHIFT", "DAILY", "PROFILE"]
if not rows:
    out = {"cols": [], "rows": []}
else:
    band = len(rows) >= 2 and len(rows[0]) > 0 and any(w in head(rows[0][0]) for w in words)
    h = 1 if band else 0
    out = {"cols": [head(v) for v in rows[h]], "rows": [[text(v) for v in r] for r in rows[h + 1:100]]}
print(json.dumps(out))
)PY";

// Binary mode keeps the byte order mark and the CRLF line ends, both of which matter to the CSV
// comparison. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, std::string_view bytes) {
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read. An existing file is replaced, which lets tests reuse one path for several cases.
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The preview holds ordered JSON while the oracle's output is parsed as plain JSON; both sides of
// a comparison must have the same type.
json as_plain(const dl::PreviewTable& t) { return json{{"cols", t.cols}, {"rows", t.rows}}; }

// A ZIP archive of the given members, written with libzip (stored or deflated).
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  // Closing the archive drops its reference to the source. The extra reference taken here keeps
  // the buffer alive, so the finished bytes can be read from it afterwards.
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : members) {
    // The final 0 tells libzip not to free the data. It is read as late as zip_close, so `members`
    // must stay alive and unchanged until then.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
  }
  // This is where the archive is really written into the buffer; before it there is nothing to
  // read back.
  zip_close(z);
  zip_source_open(out);
  // Seeking to the end and asking for the position gives the size for the string; the second seek
  // returns to the start for the read.
  zip_source_seek(out, 0, SEEK_END);
  const auto size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  // Releases the reference taken by zip_source_keep.
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

// The parts of a minimal workbook around a sheet and shared strings of our choosing.
std::vector<std::pair<std::string, std::string>> workbook_parts(const std::string& sheet, const std::string& strings) {
  // A reader finds the sheet by following links: the package relationships name the workbook, the
  // workbook's sheet entry carries rId1, and the workbook's relationships map rId1 to sheet1.xml.
  // There is no content types part, so the cases built on this also need a reader that does
  // without it.
  std::vector<std::pair<std::string, std::string>> parts = {
      {"_rels/.rels",
       R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
      {"xl/workbook.xml",
       R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
       R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
       R"(<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
       R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", sheet},
  };
  // With empty `strings` the part is left out, while the relationship above still names it. Sheets
  // without shared strings must be readable, or fail for their own reason, despite that.
  if (!strings.empty()) parts.emplace_back("xl/sharedStrings.xml", strings);
  return parts;
}

// The rows are inserted as they are, without escaping or checking, so a test can pass broken
// markup on purpose.
std::string sheet_xml(const std::string& rows) {
  return R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
         rows + "</sheetData></worksheet>";
}

// Writes the Python fixtures once for the suite in a temporary folder. Without Python and
// openpyxl, or if the script fails, the reason is kept in `skip_` and each test of the suite is
// skipped with it.
class Preview : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    python_ = talvo::test::python_with("openpyxl", &why);
    if (!python_) {
      skip_ = why;
      return;
    }
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir_ = new fs::path(fs::temp_directory_path() / ("talvo-preview-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    const auto r = talvo::test::run_tool({*python_, "-c", kMakeFixtures, dir_->string()}, 120);
    if (r.exit_code != 0) skip_ = "fixtures could not be written: " + r.err;
  }
  static void TearDownTestSuite() {
    if (dir_) {
      std::error_code ec;
      // The error code overload keeps a failed cleanup from throwing out of the teardown.
      fs::remove_all(*dir_, ec);
      delete dir_;
      dir_ = nullptr;
    }
  }
  void SetUp() override {
    // The skip also protects `fixture` and `oracle`: without an interpreter `dir_` is null and
    // `python_` is empty, and both are dereferenced unchecked.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  static fs::path fixture(const std::string& name) { return *dir_ / name; }
  static json oracle(const fs::path& file) {
    const auto r = talvo::test::run_tool({*python_, "-c", kOracle, file.string()}, 60);
    if (r.exit_code != 0) throw std::runtime_error("openpyxl failed: " + r.err);
    return json::parse(r.out);
  }
  // Returns the message of the PreviewError, or an empty string if the file was accepted, which
  // then fails the caller's check of the text. Exceptions of other types pass through to the test.
  static std::string error_of(const fs::path& file) {
    try {
      (void)dl::preview_xlsx(file);
    } catch (const dl::PreviewError& e) {
      return e.what();
    }
    return "";
  }

  static inline std::optional<std::string> python_;
  static inline std::string skip_;
  static inline fs::path* dir_ = nullptr;
};

}  // namespace

TEST_F(Preview, CsvMatchesPythonsReader) {
  for (const std::string name : {"header_only.csv", "empty.csv", "many.csv", "quoted.csv", "no_bom.csv"}) {
    SCOPED_TRACE(name);
    const auto records = talvo::test::read_csv(read_file(fixture(name)));
    json expected{{"cols", json::array()}, {"rows", json::array()}};
    if (!records.empty()) expected["cols"] = records[0];
    // The limit of 100 counts the header, so at most 99 data rows are expected.
    for (std::size_t i = 1; i < records.size() && i < 100; ++i) expected["rows"].push_back(records[i]);
    EXPECT_EQ(as_plain(dl::preview_csv(fixture(name))), expected);
  }
  const auto many = dl::preview_csv(fixture("many.csv"));
  EXPECT_EQ(many.rows.size(), 99u);
  // many.csv has 249 data rows, and the last one shown is the 99th: 99 and its square 9801.
  EXPECT_EQ(many.rows.back(), ordered_json({"99", "9801"}));
  EXPECT_EQ(dl::preview_csv(fixture("header_only.csv")).rows, ordered_json::array());
}

TEST_F(Preview, CsvFaults) {
  const fs::path bad = *dir_ / "bad.csv";
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"a,b\r\n\xFF\xFE,c\r\n", "failed to parse CSV: the file is not valid UTF-8"},
      {"a,\"open\r\n", "failed to parse CSV: a quoted field is not closed at the end"},
  };
  for (const auto& k : cases) {
    write_file(bad, k.bytes);
    try {
      (void)dl::preview_csv(bad);
      ADD_FAILURE() << "no error for " << k.bytes;
    } catch (const dl::PreviewError& e) {
      EXPECT_EQ(std::string(e.what()), k.error);
    }
  }
  // A blank line is a record without fields, as Python's reader has it.
  write_file(bad, "h\r\n\r\nx\r\n");
  EXPECT_EQ(dl::preview_csv(bad).rows, ordered_json({ordered_json::array(), ordered_json({"x"})}));
  // A file that is missing raises the same exception type as one that cannot be parsed, so a
  // caller needs a single handler.
  EXPECT_THROW((void)dl::preview_csv(*dir_ / "none.csv"), dl::PreviewError);
}

TEST_F(Preview, XlsxMatchesOpenpyxl) {
  for (const std::string name : {"band_upper.xlsx", "band_lower.xlsx", "band_middle.xlsx", "single_band.xlsx",
                                 "zeros.xlsx", "numbers.xlsx", "gaps.xlsx", "active_second.xlsx", "no_rows.xlsx"}) {
    SCOPED_TRACE(name);
    // The oracle applies the same band, header and number rules to openpyxl's reading, so a
    // difference may lie in reading the cells or in laying them out.
    EXPECT_EQ(as_plain(dl::preview_xlsx(fixture(name))), oracle(fixture(name)));
  }
}

TEST_F(Preview, XlsxBandsHeadersAndCells) {
  const auto upper = dl::preview_xlsx(fixture("band_upper.xlsx"));
  EXPECT_EQ(upper.cols, ordered_json({"PIN", "Name", "Hours"}));
  // The sheet has 152 rows. Of the 100 that are read, one is the band and one the header, which
  // leaves 98.
  EXPECT_EQ(upper.rows.size(), 98u);
  EXPECT_EQ(upper.rows[0], ordered_json({"1000", "Employee 0", "8"}));
  EXPECT_EQ(upper.rows[1], ordered_json({"1001", "Employee 1", "8.5"}));
  const auto lower = dl::preview_xlsx(fixture("band_lower.xlsx"));
  // The band words are matched in upper case. In lower case the line is taken as the header, and
  // the real header row becomes the first of 99 data rows.
  EXPECT_EQ(lower.cols, ordered_json({"employee profile", "", ""}));
  EXPECT_EQ(lower.rows.size(), 99u);
  const auto single = dl::preview_xlsx(fixture("single_band.xlsx"));
  // A band is skipped if a row follows it to serve as the header; a sheet of one row keeps that
  // row as its header.
  EXPECT_EQ(single.cols, ordered_json({"EMPLOYEE", "x"}));
  EXPECT_EQ(single.rows, ordered_json::array());
  const auto zeros = dl::preview_xlsx(fixture("zeros.xlsx"));
  // 0, False and 0.0 are blank in the header, while the data rows below show them as "0" and
  // "False".
  EXPECT_EQ(zeros.cols, ordered_json({"", "Name", "", "", ""}));
  EXPECT_EQ(zeros.rows[0], ordered_json({"0", "a", "False", "", "1.5"}));
  EXPECT_EQ(zeros.rows[1], ordered_json({"", "3", "True", "2.25", "10"}));
  const auto gaps = dl::preview_xlsx(fixture("gaps.xlsx"));
  EXPECT_EQ(gaps.cols, ordered_json({"h1", "", "h3"}));
  // Row 2 has no cells at all and still appears, and shorter rows are filled up to the three
  // columns of the sheet. Dropping either would shift what the user sees against the workbook.
  EXPECT_EQ(gaps.rows, ordered_json({{"", "", ""}, {"", "mid", ""}, {"short", "", ""}}));
  const auto second = dl::preview_xlsx(fixture("active_second.xlsx"));
  EXPECT_EQ(second.cols, ordered_json({"PIN", "Name"}));
  // The arrays are spelled out because nlohmann::json reads a braced list of pairs that start with
  // a string as an object, here {"7": "Seven"}.
  EXPECT_EQ(second.rows, ordered_json::array({ordered_json::array({"7", "Seven"})}));
  EXPECT_EQ(as_plain(dl::preview_xlsx(fixture("no_rows.xlsx"))), (json{{"cols", json::array()}, {"rows", json::array()}}));
}

TEST_F(Preview, XlsxOfOurOwnWriter) {
  rep::ReportRows rows;
  for (int i = 0; i < 120; ++i) {
    // Two of three card numbers are empty and the privilege alternates between 0 and 14, so blanks
    // and zeros both pass through writer and reader.
    rows.push_back(rep::Json{{"pin", std::to_string(1 + i)}, {"name", "N" + std::to_string(i)},
                             {"card_no", i % 3 ? "" : "C" + std::to_string(i)}, {"privilege", i % 2 ? 14 : 0},
                             {"department", "Ops"}});
  }
  const std::string bytes = rep::render_document("users", rows, "xlsx", "Title", "Subtitle", {});
  const fs::path file = *dir_ / "own.xlsx";
  write_file(file, bytes);
  const auto preview = dl::preview_xlsx(file);
  // Compared with openpyxl and not with the input rows, so the test does not depend on how the
  // writer lays out its titles.
  EXPECT_EQ(as_plain(preview), oracle(file));
  EXPECT_FALSE(preview.cols.empty());
  // An upper bound is enough: 120 rows exceed the limit, and lines the writer puts above the data
  // may use up some of the 100 that are read.
  EXPECT_LE(preview.rows.size(), 99u);
}

TEST_F(Preview, WorkbooksThatAreNotWhatTheyClaim) {
  const fs::path file = *dir_ / "claim.xlsx";
  const std::string sst_head =
      R"(<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  struct Case {
    const char* what;
    std::string bytes;
  };
  // One cell of 80 MiB that deflates to next to nothing.
  const std::string bomb_sheet =
      sheet_xml("<row r=\"1\"><c t=\"inlineStr\"><is><t>" + std::string(80u << 20, 'A') + "</t></is></c></row>");
  // Each case breaks one layer: the ZIP container, the workbook inside it, the XML, the string
  // index, the column range or the number format. XFE is one past XFD, the last column of the
  // format, and index 5 points into a list of one string.
  const std::vector<Case> cases = {
      {"text renamed", "pin,name\r\n1,Ann\r\n"},
      {"empty file", ""},
      {"zip without a workbook", make_zip({{"hello.txt", "hi"}})},
      {"malformed sheet", make_zip(workbook_parts(sheet_xml("<row r=\"1\"><c><v>1</v></row>"), ""))},
      {"bomb", make_zip(workbook_parts(bomb_sheet, ""))},
      {"index past the strings", make_zip(workbook_parts(sheet_xml("<row r=\"1\"><c t=\"s\"><v>5</v></c></row>"),
                                                         sst_head + "<si><t>only</t></si></sst>"))},
      {"malformed strings", make_zip(workbook_parts(sheet_xml("<row r=\"1\"><c t=\"s\"><v>0</v></c></row>"),
                                                    sst_head + "<si><t>open</sst>"))},
      {"column past XFD", make_zip(workbook_parts(sheet_xml("<row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row>"), ""))},
      {"not a number", make_zip(workbook_parts(sheet_xml("<row r=\"1\"><c><v>12abc</v></c></row>"), ""))},
      {"doctype", make_zip(workbook_parts("<!DOCTYPE x [<!ENTITY a \"b\">]>" + sheet_xml(""), ""))},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    write_file(file, k.bytes);
    const std::string error = error_of(file);
    // The common prefix shows that the fault was turned into a PreviewError, whichever layer found
    // it.
    EXPECT_TRUE(error.starts_with("failed to parse XLSX: ")) << error;
  }
  // The bomb stops at the bound on what one member may inflate to, also a bound set lower.
  write_file(file, cases[4].bytes);
  // Index 4 is the bomb, so a case added before it would shift this. 67108864 bytes are 64 MiB,
  // less than the 80 MiB the sheet inflates to.
  EXPECT_EQ(error_of(file), "failed to parse XLSX: xl/worksheets/sheet1.xml is larger than 67108864 bytes");
  dl::XlsxLimits small;
  small.max_member_bytes = 1u << 20;
  try {
    (void)dl::read_active_sheet(std::string_view(cases[4].bytes), small);
    ADD_FAILURE() << "the bomb was read";
  } catch (const dl::XlsxError& e) {
    // Called directly, the reader throws XlsxError with the bare message; the "failed to parse
    // XLSX: " prefix is put on by preview_xlsx.
    EXPECT_EQ(std::string(e.what()), "xl/worksheets/sheet1.xml is larger than 1048576 bytes");
  }
}

TEST_F(Preview, OnlyTheRowsShownAreRead) {
  // A million rows whose tail could not be read (a string that does not exist, then markup that
  // never closes): the preview reads the first hundred and stops there.
  std::string rows;
  // A row takes about 43 bytes, so the sheet comes to some 43 MB. That is below the 64 MiB bound
  // on a member, which therefore plays no part in the result.
  rows.reserve(40u << 20);
  for (int r = 1; r <= 1000000; ++r) {
    // Odd rows name string 1 and even rows string 0. From row 101 on the index is 7, past the two
    // complete strings, so reading one row too many would fail.
    rows += "<row r=\"" + std::to_string(r) + "\"><c t=\"s\"><v>" + std::to_string(r <= 100 ? r % 2 : 7) + "</v></c></row>";
  }
  rows += "<row r=\"1000001\"><c><v>oops";
  // The shared strings the rows name, then ones that could not be read.
  const std::string strings =
      R"(<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      "<si><t>even</t></si><si><r><t>o</t></r><r><t>dd</t></r></si><si><t>never closed";
  const fs::path file = *dir_ / "long.xlsx";
  write_file(file, make_zip(workbook_parts(sheet_xml(rows), strings)));
  const auto big = dl::preview_xlsx(file);
  // Row 1 is odd and becomes the header. Its string is stored as the runs "o" and "dd", which have
  // to be joined.
  EXPECT_EQ(big.cols, ordered_json({"odd"}));
  ASSERT_EQ(big.rows.size(), 99u);
  EXPECT_EQ(big.rows[0], ordered_json({"even"}));
  // The last row shown is sheet row 100, an even one.
  EXPECT_EQ(big.rows.back(), ordered_json({"even"}));
}

// A preview reply stays small whatever the workbook: each cell's text is cut, and rows whose
// text (empty cells counted) would pass the reply's budget are refused before they are laid out.
TEST(XlsxPreviewCaps, EachCellAndTheWholeReplyAreBounded) {
  const std::string sst_head =
      R"(<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  // Every cell of 100 rows names one string of 4 MiB.
  std::string named;
  // The file stays small because the 200,000 cells share one string. Even with each copy cut to
  // 1024 bytes, a single row of 2000 cells passes the budget of 1024 KiB.
  for (int r = 1; r <= 100; ++r) {
    named += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < 2000; ++c) named += "<c t=\"s\"><v>0</v></c>";
    named += "</row>";
  }
  const std::string one_long = sst_head + "<si><t>" + std::string(4u << 20, 'x') + "</t></si></sst>";
  // 100 rows that reach the last column: 1.6 million empty cells.
  std::string wide;
  // One cell in column XFD, number 16384, makes its row that wide. The text itself is 100
  // characters in all, so the refusal depends on empty cells being counted too.
  for (int r = 1; r <= 100; ++r) wide += "<row r=\"" + std::to_string(r) + "\"><c r=\"XFD" + std::to_string(r) + "\"><v>1</v></c></row>";
  const std::string refusal = "the first rows hold more than 1024 KiB of text, more than a preview shows";
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"one long shared string everywhere", make_zip(workbook_parts(sheet_xml(named), one_long))},
      {"the widest rows", make_zip(workbook_parts(sheet_xml(wide), ""))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      (void)dl::read_active_sheet(std::string_view(c.bytes));
      ADD_FAILURE() << "read in full";
    } catch (const dl::XlsxError& e) {
      EXPECT_EQ(std::string(e.what()), refusal);
    }
  }
  // A long cell is cut to 1024 bytes, never inside a character; a few such cells still show.
  std::string accents;
  // Each character is two bytes in UTF-8, so the text has 6000 bytes and a cut at an odd offset
  // would split a character.
  for (int i = 0; i < 3000; ++i) accents += "\xC3\xA9";
  // The archive is a temporary that is gone after this statement, so the returned cells must hold
  // their own text.
  const auto rows = dl::read_active_sheet(std::string_view(make_zip(workbook_parts(
      sheet_xml("<row r=\"1\"><c t=\"s\"><v>0</v></c><c t=\"inlineStr\"><is><t>a" + accents +
                "</t></is></c><c><v>7</v></c></row>"),
      sst_head + "<si><t>" + accents + "</t></si></sst>"))));
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 3u);
  // 1024 bytes are exactly 512 of the two-byte characters, so the cut uses the whole limit.
  EXPECT_EQ(rows[0][0]->text, accents.substr(0, 1024));
  // The leading "a" shifts the characters by one byte. Byte 1024 would be the first half of one,
  // so the cut falls back to 1023 bytes: the "a" and 511 characters.
  EXPECT_EQ(rows[0][1]->text, "a" + accents.substr(0, 1022));
  EXPECT_EQ(rows[0][2]->text, "7");
}

// Checks the text shown for a stored number: exponents are written out, a plus sign, needless
// zeros, outer blanks and the sign of a negative zero are dropped. The 30-digit integer keeps all
// its digits, which a double could not hold, while the long fraction is rounded to 17 significant
// digits.
TEST(PlainNumber, AsStoredInACell) {
  struct Case {
    const char* stored;
    std::optional<std::string> shown;
  } cases[] = {
      {"5", "5"},          {"5.0", "5"},      {"5E0", "5"},       {"-0", "0"},       {"0.0", "0"},
      {"0.10", "0.1"},     {"-0.25", "-0.25"}, {"1E-7", "0.0000001"}, {"1e3", "1000"}, {"007", "7"},
      {"+3", "3"},         {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"0.1234567890123456789", "0.12345678901234568"}, {" 42 ", "42"},
      {"12abc", std::nullopt}, {"", std::nullopt}, {"--1", std::nullopt}, {"0x10", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.stored);
    // An empty optional means that the text is not a decimal number. Trailing letters, a doubled
    // sign, hexadecimal and the empty string are rejected whole, not read up to the first bad
    // character.
    EXPECT_EQ(dl::plain_number(k.stored), k.shown);
  }
}
