// Report PDFs checked from outside with qpdf and poppler: texts, geometry,
// fonts and a few pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "app/service/reports/columns.hpp"
#include "app/service/reports/ledger.hpp"
#include "app/service/reports/pdf_writers.hpp"
#include "app/storage/db.hpp"
#include "app/storage/punches.hpp"
#include "app/storage/schema.hpp"
#include "support/pdf_tools.hpp"

namespace {

using namespace talvo::app::service::reports;
using talvo::app::service::pdf::kMm;
using talvo::test::PdfFile;

// Builds report PDFs from hand-made rows and reads them back with outside tools, so what is
// checked is the finished file and not the writer's inner state. The row helpers make salary,
// ledger and card data; to_pdf or to_card_pdf turns it into bytes; Doc runs qpdf over these and
// gives text, word boxes, fonts and pixels. The fixture holds the clock stamp still, which lets
// texts be compared exactly. Tests that read a PDF skip when one of the tools is not installed,
// while those that expect an exception run without them.
#define REQUIRE_TOOLS()                                                                \
    do {                                                                               \
        std::string why;                                                               \
        for (const char* t : {"qpdf", "pdftotext", "pdffonts", "pdfinfo", "pdftoppm"}) \
            if (!talvo::test::have_tool(t, &why)) GTEST_SKIP() << why;                 \
    } while (0)

class ReportPdf : public ::testing::Test {
protected:
    // The stamp ends up in the printed text, so it is pinned to one value that the title and
    // footer checks can search for.
    void SetUp() override {
        set_stamp_source([] { return std::string("2025-03-07 10:15"); });
    }
    // An empty source takes the pinned one out again, so that the fixed time does not reach tests
    // outside this fixture.
    void TearDown() override { set_stamp_source({}); }
};

Cols order(const char* kind) { return order_of(kind); }

// A PDF checked with qpdf, ready for text and geometry checks.
struct Doc {
    // A fault is reported here without stopping the test, so the text checks after it still run
    // and show more of what went wrong. The fault text is kept for tests that compare it again
    // with the name of their case.
    explicit Doc(const std::string& bytes) : file(bytes) {
        faults = file.qpdf_faults();
        EXPECT_EQ(faults, "") << "qpdf --check";
    }
    PdfFile file;
    std::string faults;
    std::string text(int page = 0) const { return file.text(page); }
    // The false turns the layout mode off. Searches for whole sentences and counts of headings use
    // this form, as layout mode pads text with blanks to keep columns in place.
    std::string raw() const { return file.text(0, false); }
    int pages() const { return std::stoi(file.info()["Pages"]); }
};

// The -layout line holding `needle` ("" when none).
std::string line_with(const std::string& text, const std::string& needle) {
    // The first match wins, so a needle that also occurs higher up in the text gives that earlier
    // line.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(needle) != std::string::npos) return line;
    }
    return "";
}

// The search goes on behind each match, so overlapping ones count once. The needle must not be
// empty: the step would be zero and the loop would not end.
int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
}

// Deductions are gross less pay, while each itemised deduction stays 0. With gross 1000 and pay
// 900 the row states 100 of deductions that no single item explains; a test that needs the items
// to add up must set them itself.
Json salary_row(const std::string& pin, const std::string& name, double gross, double pay) {
    return Json{{"pin", pin},           {"name", name},           {"department", "Ops"}, {"days", 20},
                {"monthly_salary", gross}, {"overtime_pay", 0.0}, {"holiday_work_pay", 0.0},
                {"gross", gross},       {"late_deduction", 0.0}, {"missed_out_deduction", 0.0},
                {"unpaid_leave_deduction", 0.0}, {"absent_deduction", 0.0}, {"deductions", gross - pay},
                {"estimated_pay", pay}, {"net_pay", pay}};
}

// Gives one row more than there are employees, as the total comes last. ledger(5) has six rows,
// the last with gross 5000 and pay 4500.
ReportRows ledger(int employees) {
    ReportRows rows;
    for (int i = 1; i <= employees; ++i) {
        Json r = salary_row(std::to_string(i), "Emp" + std::to_string(i), 1000, 900);
        // Without estimated_pay, the net figure has to come from net_pay.
        r.erase("estimated_pay");
        rows.push_back(r);
    }
    Json total = salary_row("", "TOTAL", 1000.0 * employees, 900.0 * employees);
    total.erase("estimated_pay");
    // The mark is what makes this the total row. The name TOTAL does not, since an employee may be
    // called that.
    total[LEDGER_TOTAL_MARK] = true;
    rows.push_back(total);
    return rows;
}

// ---------------------------------------------------------------- cell texts

TEST(ReportCells, ColumnWidthsFillTheWidthBetweenMargins) {
    for (std::string_view kind : TYPES) {
        // Cards have no column widths; the check further down expects none for this kind.
        if (kind == "attendance_card") continue;
        const Cols cols = order_of(kind);
        // More than six columns turn the page to landscape, 297 mm wide instead of 210.
        const double page = cols.size() > 6 ? 297 : 210;
        const auto w = _col_widths(kind, cols, page);
        ASSERT_TRUE(w.has_value()) << kind;
        double sum = 0;
        for (double v : *w) sum += v;
        // The 24 is a 12 mm margin on each side. The tolerance is there because scaled widths are
        // summed in floating point.
        EXPECT_NEAR(sum, (page - 24) * kMm, 1e-6) << kind;
    }
    const std::vector<std::string_view> one = {"a"}, two = {"name", "extra"};
    EXPECT_FALSE(_col_widths("", one, 210).has_value());
    EXPECT_FALSE(_col_widths("attendance_card", one, 210).has_value());
    // A key the kind has no weight for counts 20 before scaling.
    const auto w = _col_widths("devices", two, 210);
    ASSERT_TRUE(w.has_value());
    // Scaling cancels out in the ratio, which leaves the weights: 20 for the unknown key against
    // 40 for the name. Of the 186 mm between the margins the name gets 124 and the other column
    // 62.
    EXPECT_NEAR((*w)[1] / (*w)[0], 20.0 / 40.0, 1e-9);
}

// ---------------------------------------------------------------- table PDF

TEST_F(ReportPdf, OrientationFollowsTheColumnCount) {
    REQUIRE_TOOLS();
    const std::vector<std::string_view> six_cols = {"a", "b", "c", "d", "e", "f"};
    const std::vector<std::string_view> seven_cols = {"a", "b", "c", "d", "e", "f", "g"};
    Doc six(to_pdf("T", "S", {}, six_cols));
    Doc seven(to_pdf("T", "S", {}, seven_cols));
    EXPECT_EQ(six.faults, "");
    EXPECT_EQ(seven.faults, "");
    // A4 in points, with the sides swapped for seven columns. Sixteen characters cover both
    // numbers and drop whatever pdfinfo writes after them.
    EXPECT_EQ(six.file.info()["Page size"].substr(0, 16), "595.276 x 841.89");
    EXPECT_EQ(seven.file.info()["Page size"].substr(0, 16), "841.89 x 595.276");
}

TEST_F(ReportPdf, EmptyKindIsMinimalWithOneHeaderRowAndLiteralTexts) {
    REQUIRE_TOOLS();
    // These characters mean something in paragraph markup. They must come out as typed, which
    // shows that cell texts are escaped before they are parsed; the title and the note below are
    // tried in the same way.
    ReportRows rows = {Json{{"a", "R&D <x> \"q\" 'a'"}, {"b", "fine"}}};
    const std::vector<std::string_view> cols = {"a", "b"};
    Doc d(to_pdf("Title & <Co>", "", rows, cols, std::vector<std::string>{"note \"R&D\""}));
    EXPECT_EQ(d.faults, "");
    const std::string t = d.text();
    EXPECT_NE(d.raw().find("Title & <Co>"), std::string::npos) << d.raw();
    EXPECT_NE(t.find("R&D <x> \"q\" 'a'"), std::string::npos) << t;
    EXPECT_NE(t.find("note \"R&D\""), std::string::npos) << t;
    EXPECT_NE(t.find("\u00b7 2025-03-07 10:15"), std::string::npos) << t;  // empty subtitle, then the stamp
    EXPECT_NE(line_with(t, "A ").find("B"), std::string::npos) << t;        // one header row: A and B
    EXPECT_NE(t.find("Page 1 of 1"), std::string::npos);
}

TEST_F(ReportPdf, LongReportRepeatsHeadersAndStatesOnePageCount) {
    REQUIRE_TOOLS();
    ReportRows rows;
    // Enough rows to run over at least two page breaks, so that there is a middle page as well as
    // a first and a last.
    for (int i = 0; i < 120; ++i) {
        rows.push_back(Json{{"pin", std::to_string(i)}, {"name", "N" + std::to_string(i)}, {"department", "D"},
                            {"present", 1}, {"missing_out", 0}, {"late", 0}, {"leave_days", 0}, {"hours", 8.0},
                            {"overtime_min", 0}, {"attendance_pct", 100.0}});
    }
    Doc d(to_pdf("Org \u2014 Site \u2014 Attendance_Summary", " \u00b7 2025-03-07 \u2192 2025-03-07 \u00b7 120 rows",
                 rows, order("attendance_summary"), std::nullopt, "attendance_summary"));
    EXPECT_EQ(d.faults, "");
    const int pages = d.pages();
    ASSERT_GE(pages, 3);
    for (int p = 1; p <= pages; ++p) {
        const std::string t = d.text(p);
        EXPECT_NE(t.find("DAILY ATTENDANCE"), std::string::npos) << "page " << p;
        EXPECT_NE(t.find("Employee Name"), std::string::npos) << "page " << p;
        // The total has to be the same on each page, the first included, although it is known only
        // once the whole table is laid out.
        EXPECT_NE(t.find("Page " + std::to_string(p) + " of " + std::to_string(pages)), std::string::npos);
    }
    EXPECT_NE(d.text(1).find("2025-03-07 \u2192 2025-03-07"), std::string::npos);
}

TEST_F(ReportPdf, FooterSitsTwelveMillimetresInAndEightAboveTheBottom) {
    REQUIRE_TOOLS();
    const std::vector<std::string_view> one = {"a"};
    for (const Cols cols : {Cols(one), order("salary")}) {
        Doc d(to_pdf("T", "S", {}, cols));
        // The page size follows the same rule of six columns as the writer, so each case is
        // measured against the edges of its own page.
        const double W = cols.size() > 6 ? 297 * kMm : 210 * kMm;
        const double H = cols.size() > 6 ? 210 * kMm : 297 * kMm;
        const auto words = d.file.words();
        const auto find = [&](const std::string& w) {
            // Searched from the end because "Page 1 of 1" holds the word "1" twice. The last one
            // touches the right margin; the first would give a wrong edge.
            for (auto it = words.rbegin(); it != words.rend(); ++it)
                if (it->text == w) return *it;
            return talvo::test::PdfFile::Word{};
        };
        const auto generated = find("Generated");
        const auto last = find("1");  // "Page 1 of 1" ends with this word
        EXPECT_NEAR(generated.x_min, 12 * kMm, 0.5);
        EXPECT_NEAR(last.x_max, W - 12 * kMm, 0.5);
        // The word box ends at the descent below the baseline (7 pt: about 1.5 pt).
        EXPECT_NEAR(generated.y_max, H - 8 * kMm, 2.5);
        // Word boxes measure y downwards from the top. The baseline lies 8 mm above the bottom
        // edge, so a box that includes the descent cannot end higher than that.
        EXPECT_GE(generated.y_max, H - 8 * kMm);
        EXPECT_NEAR(last.y_max, generated.y_max, 0.01);
    }
}

// The darkest pixel inside the first box of `word`, rendered at 4 pixels per point.
std::string ink_of(const Doc& d, const std::string& word, int page = 1) {
    for (const auto& w : d.file.words()) {
        if (w.text != word || w.page != page) continue;
        // 288 dots per inch over 72 points per inch gives the factor 4 used below to turn a word
        // box into pixels. Change one and the other must follow.
        const auto img = d.file.render(page, 288);
        std::string best;
        // Three channels add up to 765 at most, so the first pixel looked at always replaces this
        // start value.
        int best_sum = 1000;
        for (int y = static_cast<int>(w.y_min * 4); y < static_cast<int>(w.y_max * 4); ++y) {
            for (int x = static_cast<int>(w.x_min * 4); x < static_cast<int>(w.x_max * 4); ++x) {
                // Pixels lie row by row with three bytes each, red first.
                const std::size_t i = (static_cast<std::size_t>(y) * img.width + x) * 3;
                const int sum = img.rgb[i] + img.rgb[i + 1] + img.rgb[i + 2];
                // Smoothed edges mix the text colour with the page. On a light ground the darkest
                // pixel is the one nearest to the colour the text was set in.
                if (sum < best_sum) {
                    best_sum = sum;
                    best = img.at(x, y);
                }
            }
        }
        return best;
    }
    // An empty string also fails near_colour, so a word that is not on the page cannot pass as a
    // colour match.
    return "";
}

// Both colours are "#rrggbb", and each channel may differ by tol. Anything of another length is no
// match, which keeps the stoi calls below off short strings.
bool near_colour(const std::string& got, const std::string& want, int tol = 24) {
    if (got.size() != 7 || want.size() != 7) return false;
    for (int k = 0; k < 3; ++k) {
        // For k = 1 this reads the characters at 3 and 4, the green pair.
        const int a = std::stoi(got.substr(1 + 2 * k, 2), nullptr, 16);
        const int b = std::stoi(want.substr(1 + 2 * k, 2), nullptr, 16);
        if (std::abs(a - b) > tol) return false;
    }
    return true;
}

TEST_F(ReportPdf, MinimalHeadersReadOnTheWhitePage) {
    REQUIRE_TOOLS();
    Doc d(to_pdf("T", "S", {}, order("attendance_summary"), std::nullopt, "attendance_summary"));
    const std::string band = ink_of(d, "DAILY");
    const std::string header = ink_of(d, "Employee");
    // Thin strokes at text size may not reach the full colour, hence a near match and not an equal
    // one.
    EXPECT_TRUE(near_colour(band, "#94a3b8")) << band;
    EXPECT_TRUE(near_colour(header, "#475569")) << header;
}

// The minimal title (18 pt) and subtitle never share a pixel row: between the title's
// ink and the subtitle's, rendered at 100 dpi, lies a row without ink across both.
TEST_F(ReportPdf, MinimalTitleAndSubtitleInkNeverMeet) {
    REQUIRE_TOOLS();
    // One title in Latin letters and one mostly in Arabic, which is drawn with another face whose
    // letters reach to other heights.
    for (const char* title : {"Kingsway Group \u2014 Depot \u2014 Attendance_Summary (Daily)",
                              "\u0645\u062c\u0645\u0648\u0639\u0629 \u2014 \u0645\u0633\u062a\u0648\u062f\u0639 \u2014 Attendance_Summary"}) {
        Doc d(to_pdf(title, "(Gate) \u00b7 2025-03-07 \u2192 2025-03-07 \u00b7 3 rows", {}, order("attendance_summary"),
                     std::nullopt, "attendance_summary"));
        const auto words = d.file.words();
        // The title is the first line of words; the subtitle the next.
        ASSERT_FALSE(words.empty());
        const double title_top = words.front().y_min;
        // Tops and left edges start far too large and bottoms and right edges at zero, so that the
        // first word found sets them.
        double left = 1e9, right = 0, sub_top = 1e9, sub_bottom = 0, title_bottom = 0;
        for (const auto& w : words) {
            if (w.page != 1) continue;
            // Words whose tops lie within a point of the first word's count as the title's line.
            // The lowest of their bottoms closes it.
            if (std::abs(w.y_min - title_top) < 1) {
                title_bottom = std::max(title_bottom, w.y_max);
            }
        }
        for (const auto& w : words) {
            // The subtitle is looked for from one point above the title's bottom to 20 points
            // below it, which keeps table headers further down out of it.
            if (w.page != 1 || w.y_min < title_bottom - 1 || w.y_min > title_bottom + 20) continue;
            if (std::abs(w.y_min - title_top) < 1) continue;
            sub_top = std::min(sub_top, w.y_min);
            sub_bottom = std::max(sub_bottom, w.y_max);
        }
        // A second pass, since sub_bottom is not final until the first has ended. It takes the
        // span from the leftmost to the rightmost word of both lines, so a row counts as blank
        // only if it is blank across the two.
        for (const auto& w : words) {
            if (w.page == 1 && w.y_min <= sub_bottom) {
                left = std::min(left, w.x_min);
                right = std::max(right, w.x_max);
            }
        }
        // Still at its start value when no subtitle word was found; the rows worked out below
        // would then mean nothing.
        ASSERT_LT(sub_top, 1e9) << title;
        const double scale = 100.0 / 72;
        // Pixels decide here because word boxes can overlap where the drawn letters do not.
        const auto img = d.file.render(1, 100);
        auto ink_in_row = [&](int y) {
            for (int x = static_cast<int>(left * scale); x <= static_cast<int>(right * scale); ++x) {
                if (img.at(x, y) != "#ffffff") return true;
            }
            return false;
        };
        // From the middle of the title's box down to the middle of the subtitle's.
        const int from = static_cast<int>((title_top + title_bottom) / 2 * scale);
        const int to = static_cast<int>((sub_top + sub_bottom) / 2 * scale);
        bool gap = false;
        // Stops at the first blank row. As the search starts inside the title's ink, the white
        // above the title cannot be taken for the gap.
        for (int y = from; y <= to && !gap; ++y) gap = !ink_in_row(y);
        EXPECT_TRUE(gap) << title << ": no blank row between title and subtitle (rows " << from << ".." << to << ")";
    }
}

// ---------------------------------------------------------------- modern layout

TEST_F(ReportPdf, ModernTitleSplitsAtTheFirstDash) {
    REQUIRE_TOOLS();
    Doc split(to_pdf("North \u2014 Depot \u2014 Timesheet", "sub", {}, order("timesheet"), std::nullopt, "timesheet"));
    const std::string t = split.text();
    EXPECT_NE(line_with(t, "North").find("generated 2025-03-07 10:15"), std::string::npos) << t;
    // The part before the first dash stands alone on its line. The second dash is not a split
    // point and stays in "Depot — Timesheet".
    EXPECT_EQ(line_with(t, "North").find("Depot"), std::string::npos) << t;
    EXPECT_NE(line_with(t, "Depot \u2014 Timesheet"), "") << t;
    Doc whole(to_pdf("  Plain Title ", "sub", {}, order("users"), std::nullopt, "users"));
    // With no dash to split at, the same words fill both the upper and the lower place, hence two.
    EXPECT_EQ(count_of(whole.text(), "Plain Title"), 2) << whole.text();
    // No rows: no figures strip.
    EXPECT_EQ(whole.text().find("TOTAL EMPLOYEES"), std::string::npos);
}

// One report and the figures its strip must show. An empty chain means that no verdict was passed
// in, which is a different state from false.
struct FigureCase {
    const char* name;
    const char* kind;
    ReportRows rows;
    std::vector<std::pair<std::string, std::string>> want;  // label, value
    std::optional<bool> chain = std::nullopt;
};

std::vector<FigureCase> figure_cases() {
    std::vector<FigureCase> out;
    {
        // Gross adds up to 53250.5 and net to 43250.5. Both halves go to the even neighbour, so
        // they show as 53,250 and 43,250; rounding halves up would end in 1. The days are 20 + 20.
        ReportRows r = {salary_row("1", "A", 26000.25, 20000), salary_row("2", "B", 27250.25, 23250.5)};
        out.push_back({"GrossRoundsHalfToEven", "salary", r,
                       {{"GROSS PAYROLL", "53,250"}, {"NET DISBURSEMENT", "43,250"}, {"DAYS WORKED", "40"}}});
    }
    {
        // There is no total mark on the first row, so its 1000 counts along with the other.
        // Leaving it out by name would show 1,000.
        ReportRows r = {salary_row("1", "TOTAL", 1000, 900), salary_row("2", "B", 1000, 900)};
        out.push_back({"EmployeeNamedTotalCounts", "salary", r, {{"GROSS PAYROLL", "2,000"}}});
    }
    {
        Json a = salary_row("1", "A", 1000, 0);
        // A zero in estimated_pay is treated like a missing value, and the 500 of net_pay is
        // shown.
        a["estimated_pay"] = 0;
        a["net_pay"] = 500;
        out.push_back({"NetFallsBackToNetPay", "salary", {a}, {{"NET DISBURSEMENT", "500"}}});
    }
    // Six rows go in, but the marked total is left out of the sums. Counting it would give six
    // employees and a gross of 10,000.
    out.push_back({"LedgerCountsEmployeesNotTheTotal", "salary_ledger", ledger(5),
                   {{"EMPLOYEES", "5"}, {"GROSS PAYROLL", "5,000"}, {"NET DISBURSEMENT", "4,500"}}});
    {
        ReportRows r;
        // "Online" and "ONLINE" make two. Any other status, "unknown" as well as "offline", counts
        // as offline, so the two figures add up to the four devices.
        for (const char* s : {"Online", "ONLINE", "offline", "unknown"}) r.push_back(Json{{"name", s}, {"status", s}});
        out.push_back({"OnlineIgnoresCase", "devices", r, {{"ONLINE", "2"}, {"OFFLINE", "2"}, {"TOTAL HARDWARE", "4"}}});
    }
    {
        ReportRows r;
        // The pins run 0, 1, 2 and over again, so ten punches belong to three employees.
        for (int i = 0; i < 10; ++i) r.push_back(Json{{"pin", std::to_string(i % 3)}, {"name", "x"}});
        // No chain verdict is given in this case, which reads UNVERIFIED; true and false are tried
        // in the two that follow.
        out.push_back({"PunchesAndEmployees", "attendance", r,
                       {{"TOTAL PUNCHES", "10"}, {"EMPLOYEES", "3"}, {"DEVICE EVENTS", "10"}, {"LOG STATUS", "UNVERIFIED"}}});
        out.push_back({"ChainVerified", "attendance", r, {{"LOG STATUS", "VERIFIED"}}, true});
        out.push_back({"ChainBroken", "attendance", r, {{"LOG STATUS", "CHAIN BROKEN"}}, false});
    }
    {
        // Lateness may come as a boolean or a number, and true counts as one arrival. Missing
        // hours and overtime add nothing, yet the figures are still printed with their units.
        ReportRows r = {Json{{"date", "2025-03-01"}, {"late", true}}, Json{{"date", "2025-03-02"}, {"late", 0}}};
        out.push_back({"TimesheetWithoutHours", "timesheet", r,
                       {{"HOURS WORKED", "0.0 h"}, {"OVERTIME", "0 min"}, {"LATE ARRIVALS", "1"}, {"TOTAL SHIFTS", "2"}}});
        // 1000.25 + 234.25 is 1234.5 hours and 1000 + 234 is 1234 minutes; both get a thousands
        // separator.
        ReportRows h = {Json{{"hours", 1000.25}, {"overtime_min", 1000}}, Json{{"hours", 234.25}, {"overtime_min", 234}}};
        out.push_back({"TimesheetSums", "timesheet", h, {{"HOURS WORKED", "1,234.5 h"}, {"OVERTIME", "1,234 min"}}});
    }
    {
        // One salary is a number and one a string of digits; together they make 1234567.4, shown
        // as 1,234,567. The third row has no salary and adds nothing, but it still counts as an
        // employee despite its name.
        ReportRows r = {Json{{"pin", "1"}, {"monthly_salary", 1000000.2}}, Json{{"pin", "2"}, {"monthly_salary", "234567.2"}},
                        Json{{"pin", "3"}, {"name", "TOTAL"}}};
        out.push_back({"UsersPayrollAndTotalName", "users", r,
                       {{"MONTHLY PAYROLL", "Rs 1,234,567"}, {"TOTAL EMPLOYEES", "3"}, {"STATUS", "ACTIVE ROSTER"}}});
    }
    {
        ReportRows r = {salary_row("1", "A", 10, 10), salary_row("2", "B", 10, 10)};
        r[0]["days"] = 1000;
        r[1]["days"] = 234;
        // Days are printed without a thousands separator, unlike amounts: 1000 + 234 shows as
        // 1234.
        out.push_back({"DaysUngrouped", "salary", r, {{"DAYS WORKED", "1234"}}});
    }
    return out;
}

TEST_F(ReportPdf, ModernFigures) {
    REQUIRE_TOOLS();
    for (const auto& c : figure_cases()) {
        Doc d(to_pdf("Org \u2014 Site \u2014 X", "sub", c.rows, order(c.kind), std::nullopt, c.kind, c.chain));
        EXPECT_EQ(d.faults, "") << c.name;
        const std::string t = d.text(1);
        for (const auto& [label, value] : c.want) {
            // Labels stand on one line of the strip, values on the next, in the same order.
            const std::string labels = line_with(t, label);
            ASSERT_NE(labels, "") << c.name << ": " << label << "\n" << t;
            std::istringstream in(t);
            std::string line, values;
            while (std::getline(in, line)) {
                // Goes to the label line again by comparing whole lines, so that reading can carry
                // on from there to the line of values.
                if (line == labels) {
                    // Layout mode can leave blank lines between the labels and the values; these
                    // are passed over until there is text or the input ends.
                    do std::getline(in, values);
                    while (values.find_first_not_of(' ') == std::string::npos && in);
                    break;
                }
            }
            // The value is centred under its label: their columns overlap.
            const long col = static_cast<long>(labels.find(label));
            bool under = false;
            // A short value such as "2" may also turn up in another column, so each place where it
            // occurs is tried, not just the first.
            for (std::size_t at = values.find(value); at != std::string::npos; at = values.find(value, at + 1)) {
                const long a = static_cast<long>(at), b = a + static_cast<long>(value.size());
                // Two spans overlap when each starts before the other ends. With "EMPLOYEES" at 40
                // to 49 and "5" at 44 to 45, 44 <= 49 and 45 >= 40 both hold.
                under = under || (a <= col + static_cast<long>(label.size()) && b >= col);
            }
            EXPECT_TRUE(under) << c.name << ": " << label << " = " << value << "\n" << t;
        }
    }
}

TEST_F(ReportPdf, NonNumericAmountFailsTheDocument) {
    ReportRows rows = {salary_row("1", "A", 1000, 900)};
    rows[0]["gross"] = "abc";
    // Text in an amount column is an error for the whole report and not a silent zero. No tools
    // are needed, as no PDF comes out.
    EXPECT_THROW(to_pdf("T", "S", rows, order("salary"), std::nullopt, "salary"), ReportDataError);
}

TEST_F(ReportPdf, PayslipSampleIsAtMostThreeCards) {
    REQUIRE_TOOLS();
    auto salary = [](int n) {
        ReportRows r;
        for (int i = 1; i <= n; ++i) r.push_back(salary_row(std::to_string(i), "Emp" + std::to_string(i), 1000, 900));
        return r;
    };
    // Up to three employees each get a card. Beyond that there are two, and a ledger adds its
    // total as the third. ledger(3) has four rows but three employees, so it shows three cards and
    // no total: employees are counted, not rows.
    const struct {
        const char* kind;
        ReportRows rows;
        int cards;
        bool total;
    } cases[] = {
        {"salary", salary(5), 2, false},
        {"salary_ledger", ledger(5), 2, true},
        {"salary", salary(3), 3, false},
        {"salary_ledger", ledger(3), 3, false},
    };
    for (const auto& c : cases) {
        Doc d(to_pdf("O \u2014 S \u2014 K", "sub", c.rows, order(c.kind), std::nullopt, c.kind));
        const std::string t = d.raw();
        EXPECT_EQ(count_of(t, "ITEMIZED PAYSLIP AUDIT"), c.cards) << c.kind << " " << c.rows.size();
        // The total card has a heading of its own, so it is not among the cards counted above.
        EXPECT_EQ(count_of(t, "GRAND TOTAL PAYROLL SUMMARY AUDIT"), c.total ? 1 : 0) << c.kind;
    }
}

TEST_F(ReportPdf, EmployeeNamedTotalGetsAnOrdinaryCard) {
    REQUIRE_TOOLS();
    // The name is TOTAL but the row carries no mark, so the heading must show the pin, department
    // and days like any other.
    ReportRows rows = {salary_row("7", "TOTAL", 1000, 900)};
    Doc d(to_pdf("O \u2014 S \u2014 K", "sub", rows, order("salary"), std::nullopt, "salary"));
    const std::string t = d.raw();
    EXPECT_NE(t.find("ITEMIZED PAYSLIP AUDIT \u2014 #7 TOTAL (Ops) \u2014 20 Days Worked"), std::string::npos) << t;
    EXPECT_EQ(t.find("GRAND TOTAL"), std::string::npos);
}

TEST_F(ReportPdf, PayslipTexts) {
    REQUIRE_TOOLS();
    // Missing fields fall back: the department to General, the days to 0, and gross to the monthly
    // salary of 1500. 21.7 days are cut to 21, not rounded to 22. Deductions are summed from their
    // items when not given, and 100 less 300 is held at 0. A net that the row states is kept: 777
    // is printed although 1000 less 100 is 900.
    const struct {
        const char* name;
        Json row;
        std::vector<std::string> want;
    } cases[] = {
        {"OnlySalary",
         Json{{"pin", 4}, {"name", "Lee"}, {"monthly_salary", 1500}},
         {"ITEMIZED PAYSLIP AUDIT \u2014 #4 Lee (General) \u2014 0 Days Worked", "Base Monthly Salary: Rs 1,500.00",
          "Overtime Pay: Rs 0.00", "Total Gross Earnings: Rs 1,500.00", "Total Deductions: Rs 0.00",
          "Rs 1,500.00 (Gross) \u2212 Rs 0.00 (Deductions) = Rs 1,500.00"}},
        {"MarkupCharactersPrintLiterally",
         Json{{"pin", "<1>"}, {"name", "O'Hara & \"Co\""}, {"department", "R&D"}, {"days", 21.7}},
         {"#<1> O'Hara & \"Co\" (R&D) \u2014 21 Days Worked"}},
        {"DeductionsAboveGrossGiveZeroNet",
         Json{{"pin", "2"}, {"name", "N"}, {"monthly_salary", 100}, {"late_deduction", 300}},
         {"Rs 100.00 (Gross) \u2212 Rs 300.00 (Deductions) = Rs 0.00"}},
        {"OwnNetKept",
         Json{{"pin", "3"}, {"name", "N"}, {"gross", 1000}, {"deductions", 100}, {"net_pay", 777}},
         {"Rs 1,000.00 (Gross) \u2212 Rs 100.00 (Deductions) = Rs 777.00"}},
    };
    for (const auto& c : cases) {
        Doc d(to_pdf("O \u2014 S \u2014 K", "sub", {c.row}, order("salary"), std::nullopt, "salary"));
        EXPECT_EQ(d.faults, "");
        const std::string t = d.raw();
        for (const auto& w : c.want) EXPECT_NE(t.find(w), std::string::npos) << c.name << ": " << w << "\n" << t;
    }
}

TEST_F(ReportPdf, LongNamesWrapInTheirColumn) {
    REQUIRE_TOOLS();
    // A name without blanks has to break inside the word, while one made of short words can break
    // between them. Both must fit the column without losing text.
    std::string unbroken(500, 'Q'), words;
    for (int i = 0; i < 100; ++i) words += "Zed ";
    ReportRows rows = {salary_row("1", unbroken, 1000, 900), salary_row("2", words, 1000, 900)};
    Doc d(to_pdf("O \u2014 S \u2014 K", "sub", rows, order("salary"), std::nullopt, "salary"));
    EXPECT_EQ(d.faults, "");
    std::string t;
    // Wrapping puts line ends at places the test does not choose. With blanks and line ends taken
    // out, the count no longer depends on them.
    for (char ch : d.raw()) {
        if (ch != ' ' && ch != '\n') t.push_back(ch);
    }
    // Every character arrives, in its table cell and in its payslip card heading.
    EXPECT_EQ(count_of(t, "Q"), 500 * 2);
    EXPECT_EQ(count_of(t, "Zed"), 100 * 2);
}

TEST_F(ReportPdf, LogStatusFollowsTheStoredChain) {
    REQUIRE_TOOLS();
    namespace st = talvo::app::storage;
    // The process id in the name keeps test processes that run at the same time out of each
    // other's database.
    const std::string dir = (std::filesystem::temp_directory_path() /
                             ("talvo-pdf-chain-" + std::to_string(::getpid())))
                                .string();
    std::filesystem::create_directories(dir);
    st::Connection c = st::connect(dir + "/app.db");
    st::seed(c);
    c.exec_script("INSERT INTO device (serial, site_id) VALUES ('A', 1);");
    for (int i = 0; i < 3; ++i) {
        const std::string ts = "2025-03-0" + std::to_string(i + 1) + " 09:00:00";
        c.execute("INSERT INTO attendance (device_serial, pin, timestamp, verify_method, punch_type) VALUES (?,?,?,?,?)",
                  {"A", "1", ts, 1, "0"});
        // Must follow its insert directly, because last_insert_rowid names the latest row of this
        // connection. The record repeats the inserted values, as the hash is later checked against
        // the stored row.
        st::record_attendance_hash(c, c.last_insert_rowid(), st::PunchRecord{"A", "1", ts, 1, "0"});
    }
    c.commit();
    ReportRows rows = {Json{{"pin", "1"}}};
    auto value_line = [&](bool ok) {
        // The verdict reaches the report as an argument. The report's own row has no tie to the
        // database, so one made-up punch is enough.
        Doc d(to_pdf("O \u2014 S \u2014 A", "s", rows, order("attendance"), std::nullopt, "attendance", ok));
        return d.raw();
    };
    EXPECT_NE(value_line(st::verify_attendance_chain(c).first).find("VERIFIED"), std::string::npos);
    EXPECT_EQ(value_line(st::verify_attendance_chain(c).first).find("CHAIN BROKEN"), std::string::npos);
    // Changes a stored punch without recording a new hash, so the second row no longer agrees with
    // the chain.
    c.exec_script("UPDATE attendance SET timestamp='2025-03-02 08:00:00' WHERE id=2;");
    EXPECT_NE(value_line(st::verify_attendance_chain(c).first).find("CHAIN BROKEN"), std::string::npos);
    // Closed before its folder is removed, so that the connection does not outlive its files.
    c.close();
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------- attendance cards

Json card_day(int d, const std::string& status, const std::string& in = "09:00", const std::string& out = "18:00") {
    char date[16];
    std::snprintf(date, sizeof date, "2025-03-%02d", d);
    // The weekday is Wednesday whatever the date, which lets a test count days by counting "Wed".
    // Without an in time the hours are blank too.
    return Json{{"date", date},        {"iso", date},     {"weekday", "Wednesday"}, {"shift", "Morning"},
                {"shift_range", "09:00-18:00"}, {"in", in}, {"out", out},     {"hours", in.empty() ? "" : "09:00"},
                {"late_min", 0},       {"early_min", 0},  {"overtime_min", 0},  {"status", status},
                {"label", ""}};
}

// Each day is marked present, but the counters stay at 0 and the tally empty: they are not worked
// out from the days. A test sets the ones it needs. An empty salary object means a card without a
// salary summary.
Json card(const std::string& name, const std::string& dept, const std::string& shift, int days, Json salary = Json::object()) {
    Json c = {{"pin", "7"}, {"name", name}, {"department", dept}, {"shift", shift}, {"shift_range", "09:00-18:00"}};
    Json list = Json::array();
    for (int d = 1; d <= days; ++d) list.push_back(card_day(d, "P"));
    c["days"] = list;
    c["total_hours"] = 0.0;
    c["tally"] = Json::object();
    for (const char* k : {"present", "late", "early", "overtime", "missing", "absent", "leave", "holiday", "workdays"}) c[k] = 0;
    c["exempt"] = false;
    c["salary"] = salary;
    return c;
}

TEST_F(ReportPdf, CardPagesAndEmployeeLines) {
    REQUIRE_TOOLS();
    ReportRows one = {card("Ada Park", "Stores", "Morning", 31)};
    Doc d1(to_card_pdf("North \u2014 Depot \u2014 Attendance_Card", "sub", one));
    EXPECT_EQ(d1.faults, "");
    // A full month of 31 days still fits on one page.
    EXPECT_EQ(d1.pages(), 1);
    EXPECT_NE(d1.text().find("Page 1 of 1"), std::string::npos);
    EXPECT_NE(d1.text().find("Depot \u2014 Attendance_Card"), std::string::npos);

    // Each employee starts a new page, numbered in the order given, and two of the same name stay
    // apart. An empty department drops its brackets, and an empty shift leaves just the word
    // Shift.
    ReportRows three = {card("Lee & <Co>", "", "Morning", 7), card("Ada Park", "", "", 10),
                        card("Ada Park", "Stores", "Morning", 11)};
    Doc d3(to_card_pdf("North \u2014 Depot \u2014 Attendance_Card", "sub", three, std::vector<std::string>{"detail"}));
    EXPECT_EQ(d3.faults, "");
    ASSERT_EQ(d3.pages(), 3);
    const std::string p1 = d3.text(1), p2 = d3.text(2), p3 = d3.text(3);
    EXPECT_NE(p1.find("1. Lee & <Co>.Morning Shift"), std::string::npos) << p1;
    EXPECT_NE(p2.find("2. Ada Park. Shift"), std::string::npos) << p2;
    EXPECT_NE(p3.find("3. Ada Park (Stores).Morning Shift"), std::string::npos) << p3;
    for (const auto* p : {&p1, &p2, &p3}) EXPECT_NE(p->find("North"), std::string::npos);  // every page has its band
    EXPECT_NE(p1.find("Present"), std::string::npos);  // legend and title on the first page only
    EXPECT_NE(p1.find("detail"), std::string::npos);
    EXPECT_EQ(p2.find("Approved leave"), std::string::npos);
    EXPECT_EQ(p3.find("Depot \u2014 Attendance_Card"), std::string::npos);
    EXPECT_NE(p3.find("Page 3 of 3"), std::string::npos);
}

TEST_F(ReportPdf, CardGridBlocksOfTen) {
    REQUIRE_TOOLS();
    // Days go ten to a block and the last block may be short: 10 fill one, 11 need two, and 31
    // need four. "Timing" stands once in each block and "Wed" once for each day.
    for (const auto& [days, blocks] : std::vector<std::pair<int, int>>{{7, 1}, {10, 1}, {11, 2}, {31, 4}}) {
        Doc d(to_card_pdf("T", "s", {card("A", "", "M", days)}));
        EXPECT_EQ(count_of(d.raw(), "Timing"), blocks) << days;
        EXPECT_EQ(count_of(d.raw(), "Wed"), days) << days;
    }
}

TEST_F(ReportPdf, CardDayCells) {
    REQUIRE_TOOLS();
    Json c = card("A", "", "M", 3);
    // An in time without an out time keeps the dash, which shows that the punch is open.
    c["days"][0] = card_day(1, "P", "09:05", "");
    c["days"][1] = card_day(2, "ZZ", "", "");
    c["days"][2] = card_day(3, "P", "<a&b>", "18:00");
    Doc d(to_card_pdf("T", "s", {c}));
    const std::string t = d.raw();
    EXPECT_NE(t.find("09:05\u2013"), std::string::npos) << t;
    EXPECT_NE(t.find("<a&b>\u201318:00"), std::string::npos) << t;
    EXPECT_NE(t.find("ZZ"), std::string::npos);
    // Status cells: "P" on its green fill, the unknown code in the colours of "-".
    const auto words = d.file.words();
    // At 72 dots per inch a pixel is a point, so word positions serve as pixel positions
    // unchanged.
    const auto img = d.file.render(1, 72);
    int checked = 0;
    for (const auto& w : words) {
        if (w.y_min < 200) continue;  // skip the legend at the top
        const int y = static_cast<int>((w.y_min + w.y_max) / 2);
        if (w.text == "P") {
            // Eight pixels left of the letter is inside the cell but clear of the ink, so this
            // reads the fill.
            EXPECT_EQ(img.at(static_cast<int>(w.x_min) - 8, y), "#dcfce7");
            ++checked;
        } else if (w.text == "ZZ") {
            EXPECT_EQ(img.at(static_cast<int>(w.x_min) - 8, y), "#ffffff");
            EXPECT_TRUE(near_colour(ink_of(d, "ZZ"), "#94a3b8", 40)) << ink_of(d, "ZZ");
            ++checked;
        }
    }
    // Two present days and one unknown code. Without this count the test would pass even if no
    // status cell had been found.
    EXPECT_EQ(checked, 3);
}

TEST_F(ReportPdf, CardWithoutDaysFailsClearly) {
    Json c = card("Ada", "", "M", 0);
    try {
        to_card_pdf("T", "s", {c});
        FAIL() << "no error";
    } catch (const ReportDataError& e) {
        // The message names the employee, so that the card at fault can be found among many.
        EXPECT_NE(std::string(e.what()).find("Ada has no days"), std::string::npos) << e.what();
    }
}

// The sums agree: 26000 + 250 + 1000 is 27250 gross, 500 + 500 + 1000 + 2000 is 4000 in
// deductions, and 23250 is left. The 90 minutes of overtime print as 1.5 h.
Json worked_salary() {
    return Json{{"monthly_salary", 26000.0}, {"overtime_pay", 250.0},   {"holiday_work_pay", 1000.0},
                {"gross", 27250.0},          {"late_deduction", 500.0}, {"missed_out_deduction", 500.0},
                {"unpaid_leave_deduction", 1000.0}, {"absent_deduction", 2000.0}, {"deductions", 4000.0},
                {"estimated_pay", 23250.0},  {"net_pay", 23250.0},      {"overtime_min", 90},
                {"holiday_work_days", 1},    {"absent_days", 2}};
}

TEST_F(ReportPdf, CardSalarySummaryWorkedExample) {
    REQUIRE_TOOLS();
    // Exemption changes the late and missing punch lines to a word. The leave and absence lines,
    // the total and the net must read the same in both passes, as they come from the same salary
    // figures.
    for (bool exempt : {false, true}) {
        Json c = card("Ada", "", "M", 5, worked_salary());
        // The day counts come from several places: late and missing from the card, unpaid leave
        // from its tally, and overtime, holiday work and absence from the salary.
        c["late"] = 2;
        c["missing"] = 1;
        c["tally"] = Json{{"UL", 1}};
        c["exempt"] = exempt;
        Doc d(to_card_pdf("T", "s", {c}));
        EXPECT_EQ(d.faults, "");
        const std::string t = d.text();
        const std::vector<std::pair<std::string, std::string>> want = {
            {"Base salary", "Rs 26,000"},
            {"Overtime 1.5 h", "+250"},
            {"Holiday work 1 d", "+1,000"},
            {"GROSS", "Rs 27,250"},
            {"Late 2 d", exempt ? "exempt" : "\u2212500"},
            {"Missing punch 1 d", exempt ? "exempt" : "\u2212500"},
            {"Unpaid leave 1 d", "\u22121,000"},
            {"Absent 2 d", "\u22122,000"},
            {"TOTAL", "\u22124,000"},
            {"NET PAYABLE", "Rs 23,250"},
        };
        for (const auto& [label, value] : want) {
            const std::string line = line_with(t, label);
            const auto at = line.find(label);
            EXPECT_NE(at, std::string::npos) << label << "\n" << t;
            // The value is searched from its label onwards, so an amount that stands to the left
            // on the same line does not count.
            if (at != std::string::npos) EXPECT_NE(line.find(value, at), std::string::npos) << label << ": " << line;
        }
        EXPECT_EQ(t.find("waived (exempt)") != std::string::npos, exempt);
        bool oblique = false;
        // The italic face is embedded only when some text uses it. Here that is the case for
        // exempt cards and not for the others.
        for (const auto& f : d.file.fonts()) oblique = oblique || f.name.ends_with("+LiberationSans-Italic");
        EXPECT_EQ(oblique, exempt);
    }
}

TEST_F(ReportPdf, CardSalarySummaryEdgeCases) {
    REQUIRE_TOOLS();
    // Zero amounts keep their signs, "+0" and "−0". An estimated pay of 0 gives way to net_pay.
    // Halves go to the even neighbour, so 1234.5 shows as 1,234 and 1235.5 as 1,236, while
    // 999999.9 rounds up to 1,000,000.
    const struct {
        const char* name;
        Json salary;
        std::vector<std::pair<std::string, std::string>> want;  // label, value on its line
        int absent = 0;
    } cases[] = {
        {"AllZero",
         Json{{"monthly_salary", 0}, {"gross", 0}},
         {{"Base salary", "Rs 0"}, {"Overtime 0.0 h", "+0"}, {"TOTAL", "\u22120"}, {"NET PAYABLE", "Rs 0"}}},
        {"NetFallsBackToNetPay", Json{{"estimated_pay", 0}, {"net_pay", 1500}}, {{"NET PAYABLE", "Rs 1,500"}}},
        {"AbsentDaysFromTheCard", Json{{"gross", 1}}, {{"Absent 4 d", "\u22120"}}, 4},
        {"HalvesToEven",
         Json{{"monthly_salary", 1234.5}, {"gross", 1235.5}, {"estimated_pay", 999999.9}},
         {{"Base salary", "Rs 1,234"}, {"GROSS", "Rs 1,236"}, {"NET PAYABLE", "Rs 1,000,000"}}},
    };
    for (const auto& cs : cases) {
        Json c = card("Ada", "", "M", 3, cs.salary);
        // The card's own count is printed when the salary has no absent_days: 4 here, with no
        // amount to deduct.
        c["absent"] = cs.absent;
        Doc d(to_card_pdf("T", "s", {c}));
        const std::string t = d.text();
        for (const auto& [label, value] : cs.want) {
            const std::string line = line_with(t, label);
            EXPECT_NE(line.find(value, line.find(label)), std::string::npos) << cs.name << ": " << label << "\n" << t;
        }
    }
    // With an empty salary object the summary is left out altogether, not printed with zeros.
    Doc none(to_card_pdf("T", "s", {card("Ada", "", "M", 3)}));
    EXPECT_EQ(none.text().find("NET PAYABLE"), std::string::npos);
}

}  // namespace
