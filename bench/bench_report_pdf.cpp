// A monthly salary PDF for 500 employees through the report writer, beside
// libharu alone drawing the same texts in the same faces at fixed positions over
// as many pages, in the same run. Prints both times, their ratio (goal: at most
// 3x) and each side's peak memory, measured in a forked child per side.

#include <hpdf.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/service/pdf/fonts.hpp"
#include "app/service/reports/cells.hpp"
#include "app/service/reports/columns.hpp"
#include "app/service/reports/pdf_writers.hpp"
#include "timing.hpp"

namespace {

using namespace talvo::app::service;
using reports::Json;

constexpr int kEmployees = 500;
constexpr int kRuns = 5;

reports::Cols salary_cols() { return reports::order_of("salary"); }

reports::ReportRows salary_rows() {
    reports::ReportRows rows;
    for (int i = 1; i <= kEmployees; ++i) {
        const double base = 20000 + (i % 37) * 250.5;
        rows.push_back(Json{{"pin", std::to_string(1000 + i)},
                            {"name", "Employee Number " + std::to_string(i)},
                            {"department", i % 3 ? "Operations" : "R&D"},
                            {"days", 22},
                            {"monthly_salary", base},
                            {"overtime_pay", 250.0},
                            {"holiday_work_pay", i % 5 ? 0.0 : 1000.0},
                            {"gross", base + 250},
                            {"late_deduction", 500.0},
                            {"missed_out_deduction", 0.0},
                            {"unpaid_leave_deduction", 1000.0},
                            {"absent_deduction", 0.0},
                            {"deductions", 1500.0},
                            {"estimated_pay", base - 1250},
                            {"net_pay", base - 1250}});
    }
    return rows;
}

std::string render_report() {
    static const std::vector<std::string> details = {
        "Policy: Standard (hash: 3f9a0c1e) \u00b7 Pay per day: monthly salary / 30 days",
        "Holiday work rate: 2.0\u00d7 daily rate \u00b7 Holidays (4 saved): no late/early penalties on those dates."};
    return reports::to_pdf("North \u2014 Depot \u2014 Salary", "1 Main St \u00b7 2025-03-01 \u2192 2025-03-31 \u00b7 500 rows",
                           salary_rows(), salary_cols(), details, "salary");
}

int count_pages(const std::string& pdf) {
    int n = 0;
    for (std::size_t at = 0; (at = pdf.find("/Type /Page", at)) != std::string::npos; at += 11) {
        if (pdf.compare(at + 11, 1, "s") != 0) ++n;
    }
    return n;
}

void no_error(HPDF_STATUS, HPDF_STATUS, void*) {}

// libharu alone: every text of the report (headers, cells, titles) at fixed
// positions, spread evenly over `pages` pages, standard faces for WinAnsi text
// and the embedded DejaVu face for the rest, as the writer does.
std::string render_baseline(int pages) {
    const auto rows = salary_rows();
    const auto cols = salary_cols();
    struct Text {
        std::string s;
        bool bold;
    };
    std::vector<Text> texts;
    texts.push_back({"North", true});
    texts.push_back({"Depot \u2014 Salary", true});
    for (std::string_view c : cols) texts.push_back({reports::_header_label(c, "salary"), true});
    for (const auto& r : rows) {
        for (std::string_view c : cols) texts.push_back({reports::_fmt_val(reports::cell_of(r, c), c), false});
    }

    HPDF_Doc doc = HPDF_New(no_error, nullptr);
    HPDF_SetCompressionMode(doc, HPDF_COMP_ALL);
    HPDF_UseUTFEncodings(doc);
    HPDF_Font regular = HPDF_GetFont(doc, "Helvetica", "WinAnsiEncoding");
    HPDF_Font bold = HPDF_GetFont(doc, "Helvetica-Bold", "WinAnsiEncoding");
    HPDF_Font fallback = nullptr;
    const std::size_t per_page = (texts.size() + pages - 1) / pages;
    HPDF_Page page = nullptr;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i % per_page == 0) {
            if (page) HPDF_Page_EndText(page);
            page = HPDF_AddPage(doc);
            HPDF_Page_SetWidth(page, 841.89f);
            HPDF_Page_SetHeight(page, 595.28f);
            HPDF_Page_BeginText(page);
        }
        const std::size_t k = i % per_page;
        const float x = 40 + static_cast<float>(k % 14) * 55;
        const float y = 560 - static_cast<float>(k / 14) * 9;
        std::string bytes;
        bool ansi = true;
        for (char32_t cp : pdf::decode_utf8(texts[i].s)) {
            const int b = pdf::winansi_byte(cp);
            if (b < 0) ansi = false;
            else bytes.push_back(static_cast<char>(b));
        }
        if (ansi) {
            HPDF_Page_SetFontAndSize(page, texts[i].bold ? bold : regular, 6.5f);
            HPDF_Page_TextOut(page, x, y, bytes.c_str());
        } else {
            if (!fallback) {
                const char* name = HPDF_LoadTTFontFromFile(
                    doc, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", HPDF_TRUE);
                fallback = HPDF_GetFont(doc, name, "UTF-8");
            }
            HPDF_Page_SetFontAndSize(page, fallback, 6.5f);
            HPDF_Page_TextOut(page, x, y, texts[i].s.c_str());
        }
    }
    if (page) HPDF_Page_EndText(page);
    HPDF_SaveToStream(doc);
    std::string out(HPDF_GetStreamSize(doc), '\0');
    HPDF_UINT32 n = static_cast<HPDF_UINT32>(out.size());
    HPDF_GetContents(doc, reinterpret_cast<HPDF_BYTE*>(out.data()), &n);
    HPDF_Free(doc);
    return out;
}

}  // namespace

int main() {
    // Peaks first, from a parent that holds nothing yet.
    int pages = 0;
    const long writer_peak = talvo::bench::child_peak_kib([] { (void)render_report(); });
    {
        const std::string doc = render_report();
        pages = count_pages(doc);
        std::printf("report PDF: %d employees, %d pages, %zu bytes\n", kEmployees, pages, doc.size());
    }
    const long baseline_peak = talvo::bench::child_peak_kib([pages] { (void)render_baseline(pages); });

    const auto t = talvo::bench::best_alternating(
        kRuns, [] { (void)render_report(); }, [pages] { (void)render_baseline(pages); });
    std::printf("report writer      %8.1f ms  peak %ld KiB\n", t.ours_ms, writer_peak);
    std::printf("libharu alone      %8.1f ms  peak %ld KiB\n", t.baseline_ms, baseline_peak);
    std::printf("PDF ratio writer/libharu: %.2fx (goal <= 3x)\n", t.ratio());
    return 0;
}
