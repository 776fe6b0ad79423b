// The monthly timesheet and attendance card PDFs for 500 employees through the
// report writers, each beside Pango and Cairo alone drawing the same texts in the
// same faces and sizes on the same grid of columns and rows over as many pages,
// in the same run. Prints both times, their ratio (goal: at most 2x), the time
// per page and each side's peak memory, measured in a forked child per side.

#include <cairo-pdf.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/service/pdf/pango_text.hpp"
#include "app/service/reports/cells.hpp"
#include "app/service/reports/columns.hpp"
#include "app/service/reports/pdf_writers.hpp"
#include "report_rows.hpp"
#include "timing.hpp"

namespace {

using namespace talvo::app::service;
using reports::Json;

using talvo::bench::kEmployees;
constexpr int kRuns = 3;
using talvo::bench::cards;
using talvo::bench::day;
using talvo::bench::timesheet_rows;

const std::vector<std::string> kDetails = {"Policy: Standard (hash: 3f9a0c1e) \u00b7 Holidays (4 saved)"};

std::string render_timesheet(const reports::ReportRows& rows) {
    return reports::to_pdf("North \u2014 Depot \u2014 Timesheet", "2025-03-01 \u2192 2025-03-31", rows,
                           reports::order_of("timesheet"), kDetails, "timesheet");
}

std::string render_cards(const reports::ReportRows& cs) {
    return reports::to_card_pdf("North \u2014 Depot \u2014 Attendance_Card", "2025-03-01 \u2192 2025-03-31", cs,
                                kDetails);
}

// Counts page objects by searching the raw PDF bytes. "/Type /Page" is 11 characters long and also
// matches the page tree's "/Type /Pages", so a match followed by "s" is skipped: one tree node and
// two pages give 2. This needs page dictionaries that are written uncompressed and with exactly
// this spacing.
int count_pages(const std::string& pdf) {
    int n = 0;
    for (std::size_t at = 0; (at = pdf.find("/Type /Page", at)) != std::string::npos; at += 11) {
        if (pdf.compare(at + 11, 1, "s") != 0) ++n;
    }
    return n;
}

// One text to draw: its face, size and the width of its column.
struct Text {
    std::string s;
    pdf::Face face;
    double size, width;
};

// Cairo's stream callback: `out` is the std::string handed over when the surface was created, and
// each chunk is appended to it.
cairo_status_t append(void* out, const unsigned char* d, unsigned int n) {
    static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(d), n);
    return CAIRO_STATUS_SUCCESS;
}

// Pango and Cairo alone: every text in its own layout, broken to its column's width,
// placed row by row on a grid of the given columns (`pitch` points per row), over
// `pages` pages of the given size.
std::string render_baseline(const std::vector<Text>& texts, const std::vector<double>& cols, double pitch,
                            int pages, double w, double h) {
    std::string out;
    cairo_surface_t* s = cairo_pdf_surface_create_for_stream(append, &out, w, h);
    cairo_t* cr = cairo_create(s);
    // Rounds up so that no text is left over: 1000 texts on 3 pages give (1000 + 2) / 3 = 334 per
    // page. `pages` must be at least 1, or this divides by zero.
    const std::size_t per_page = (texts.size() + pages - 1) / pages;
    // Left edges of the columns, as running sums from a 34 point margin.
    std::vector<double> xs = {34};
    for (double c : cols) xs.push_back(xs.back() + c);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::size_t k = i % per_page;
        // Ends the previous page before the first text of the next one. The last page has no
        // successor, so it is emitted after the loop.
        if (k == 0 && i > 0) cairo_show_page(cr);
        // Position on the page decides the cell, row by row: with 11 columns, text 25 goes to
        // column 3 of row 2, at y = 60 + 2 * pitch.
        const std::size_t col = k % cols.size();
        const double y = 60 + static_cast<double>(k / cols.size()) * pitch;
        const Text& t = texts[i];
        pdf::detail::LayoutPtr l = pdf::detail::new_layout();
        // The shared description for the face must not change, so the size is set on a copy. The
        // layout keeps its own copy, which is why this one can be freed right after it is set.
        PangoFontDescription* d = pango_font_description_copy_static(pdf::detail::description(t.face));
        pango_font_description_set_absolute_size(d, t.size * PANGO_SCALE);
        pango_layout_set_font_description(l.get(), d);
        pango_font_description_free(d);
        pango_layout_set_text(l.get(), t.s.data(), static_cast<int>(t.s.size()));
        // With a width set, Pango wraps the text, so one entry may yield several lines.
        pango_layout_set_width(l.get(), static_cast<int>(t.width * PANGO_SCALE));
        double line_y = y;
        for (int n = 0; n < pango_layout_get_line_count(l.get()); ++n) {
            // cairo_move_to sets the baseline of the line, 2 points in from the column edge. That
            // is half of the 4 points the text builders take off each column width.
            cairo_move_to(cr, xs[col] + 2, line_y);
            pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(l.get(), n));
            line_y += t.size * 1.2;
        }
    }
    cairo_show_page(cr);
    cairo_destroy(cr);
    // Finishing the surface writes the rest of the PDF through append, so it has to happen before
    // `out` is returned.
    cairo_surface_finish(s);
    cairo_surface_destroy(s);
    return out;
}

// Builds the baseline's texts, header first and then the cells row by row, in the column order
// render_baseline expects. The column widths go back through `widths`, since the grid needs them
// as well. Formatting the values happens here, before any timing starts.
std::vector<Text> timesheet_texts(const reports::ReportRows& rows, std::vector<double>& widths) {
    const auto cols = reports::order_of("timesheet");
    widths = *reports::_col_widths("timesheet", cols, 297);
    std::vector<Text> texts;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        texts.push_back({reports::_header_label(cols[i], "timesheet"), pdf::Face::HelveticaBold, 6, widths[i] - 4});
    }
    for (const auto& r : rows) {
        for (std::size_t i = 0; i < cols.size(); ++i) {
            texts.push_back({reports::_fmt_val(reports::cell_of(r, cols[i]), cols[i]), pdf::Face::Helvetica, 6.5,
                             widths[i] - 4});
        }
    }
    return texts;
}

// Flattens the cards into texts for an 11-column grid: a 14 mm label column and ten day columns of
// (186 - 14) / 10 = 17.2 mm.
std::vector<Text> card_texts(const reports::ReportRows& cs, std::vector<double>& widths) {
    const double mm = pdf::kMm;
    widths.assign(11, (186 * mm - 14 * mm) / 10);
    widths[0] = 14 * mm;
    static const char* kLabels[] = {"Date", "Day", "Shift", "Timing", "In\u2013Out", "Hrs", "Status"};
    std::vector<Text> texts;
    for (const auto& c : cs) {
        texts.push_back({c["name"].get<std::string>() + " (Stores).Morning Shift", pdf::Face::HelveticaBold, 9.5,
                         widths[0]});
        const auto& days = c["days"];
        // Days go in blocks of ten, each with seven rows of a label and its values. A card with 31
        // days gives four blocks, the last holding one day.
        for (std::size_t b = 0; b * 10 < days.size(); ++b) {
            for (int r = 0; r < 7; ++r) {
                texts.push_back({kLabels[r], pdf::Face::HelveticaBold, 6, widths[0] - 4});
                for (std::size_t k = b * 10; k < b * 10 + 10 && k < days.size(); ++k) {
                    const auto& d = days[k];
                    auto str = [&](const char* k) { return d[k].get<std::string>(); };
                    // The order must match kLabels, because r indexes both. The weekday is a fixed
                    // text, the same for each date.
                    const std::string v[7] = {str("date"),        "Wed",        str("shift"), str("shift_range"),
                                              str("in") + "\u2013" + str("out"), str("hours"), str("status")};
                    texts.push_back({v[r], pdf::Face::Helvetica, 6, widths[1] - 4});
                }
            }
        }
        // Fixed summary lines that stand in for the card's totals, the same for each employee.
        for (const char* label : {"ATTENDANCE", "Workdays", "27", "Present", "26", "Late \u00b7 Early", "2 \u00b7 1",
                                  "LEAVE", "Approved (paid)", "1 d", "EARNINGS", "Base salary", "Rs 26,000",
                                  "GROSS", "Rs 27,250", "DEDUCTIONS", "TOTAL", "\u22121,000", "NET PAYABLE",
                                  "Rs 26,250"}) {
            texts.push_back({label, pdf::Face::Helvetica, 6.6, widths[1] - 4});
        }
    }
    return texts;
}

// Measures one document both ways. The writer runs first because the baseline is spread over the
// page count found in the writer's output.
void compare(const char* what, const std::function<std::string()>& ours, const std::vector<Text>& texts,
             const std::vector<double>& cols, double pitch, double w, double h) {
    int pages = 0;
    const long ours_peak = talvo::bench::child_peak_kib([&] { (void)ours(); });
    {
        // The document lives in this block only, so its memory is released before the baseline's
        // child is forked.
        const std::string doc = ours();
        pages = count_pages(doc);
        std::printf("%s: %d employees, %d pages, %zu bytes\n", what, kEmployees, pages, doc.size());
    }
    // Captures `pages` by reference and divides by it, so it may run only after the count above.
    const auto baseline = [&] { (void)render_baseline(texts, cols, pitch, pages, w, h); };
    const long baseline_peak = talvo::bench::child_peak_kib(baseline);
    // Both sides are timed in this process, after the forked memory runs.
    const auto t = talvo::bench::best_alternating(kRuns, [&] { (void)ours(); }, baseline);
    std::printf("  report writer      %8.1f ms  %6.2f ms/page  peak %ld KiB\n", t.ours_ms, t.ours_ms / pages,
                ours_peak);
    std::printf("  Pango/Cairo alone  %8.1f ms  %6.2f ms/page  peak %ld KiB\n", t.baseline_ms,
                t.baseline_ms / pages, baseline_peak);
    std::printf("  ratio writer/alone: %.2fx (goal <= 2x)\n", t.ratio());
}

}  // namespace

int main() {
    // A fixed stamp keeps the output independent of the clock.
    reports::set_stamp_source([] { return std::string("2025-03-31 18:00"); });
    const double mm = pdf::kMm;
    {
        const auto rows = timesheet_rows();
        std::vector<double> widths;
        const auto texts = timesheet_texts(rows, widths);
        // Landscape A4 with 16 points per row; the cards below use portrait A4 with 12. The
        // separate blocks free the timesheet data before the cards are built.
        compare("timesheet PDF", [&] { return render_timesheet(rows); }, texts, widths, 16, 297 * mm, 210 * mm);
    }
    {
        const auto cs = cards();
        std::vector<double> widths;
        const auto texts = card_texts(cs, widths);
        compare("attendance card PDF", [&] { return render_cards(cs); }, texts, widths, 12, 210 * mm, 297 * mm);
    }
    return 0;
}
