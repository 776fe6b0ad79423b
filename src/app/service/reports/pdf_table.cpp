// Table report PDFs: the page frame and footer, the cell grid, the minimal and
// modern layouts and the figures strip.
#include <ctime>
#include <mutex>
#include <set>

#include "app/service/reports/cells.hpp"
#include "app/service/reports/ledger.hpp"
#include "app/service/reports/numbers.hpp"
#include "app/service/reports/pdf_writers.hpp"
#include "base/text.hpp"

namespace talvo::app::service::reports {

using namespace pdf;

namespace {

// Guards the function held by stamp_source, which reports on several threads may read while it is
// being replaced.
std::mutex g_stamp_mu;
// Returns a reference to the shared function, so the caller must hold g_stamp_mu for as long as it
// uses that reference.
std::function<std::string()>& stamp_source() {
    static auto* f = new std::function<std::string()>();  // never destroyed: read from report threads
    return *f;
}

constexpr const char* kEmDash = "\u2014";

}  // namespace

// Gives the time text printed in the footer and the headings: from the installed source when there
// is one, otherwise local time such as "2024-03-05 14:07".
std::string stamp_now() {
    std::function<std::string()> src;
    {
        // The source is copied under the lock and called after it is released. A source that calls
        // set_stamp_source would otherwise deadlock, and a slow one would hold up other reports.
        std::lock_guard lock(g_stamp_mu);
        src = stamp_source();
    }
    if (src) return src();
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the local tm; std::localtime would share one static buffer between
    // threads.
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

// Passing an empty function brings the system clock back, since stamp_now tests the copy before
// calling it.
void set_stamp_source(std::function<std::string()> source) {
    std::lock_guard lock(g_stamp_mu);
    stamp_source() = std::move(source);
}

namespace pdfdoc {

std::pair<std::string, std::string> split_title(const std::string& title) {
    const auto at = title.find(kEmDash);
    if (at == std::string::npos) return {std::string(base::trim(title)), title};
    // The dash takes several bytes in UTF-8, so the second half starts after its full encoded
    // size; skipping one byte would leave broken text at the front.
    return {std::string(base::trim(std::string_view(title).substr(0, at))),
            std::string(base::trim(std::string_view(title).substr(at + std::string_view(kEmDash).size())))};
}

// Called back by build with the page number and the page count. The 12 mm side margins match the
// 24 mm that the table widths leave free.
void footer(PageCanvas& c, int page, int pages) {
    const Color grey = hex("#64748b");
    const double baseline = 8 * kMm;
    c.text(12 * kMm, baseline, "Generated " + stamp_now(), Face::Helvetica, 7, grey);
    c.text_right(c.page_width() - 12 * kMm, baseline,
                 "Page " + std::to_string(page) + " of " + std::to_string(pages), Face::Helvetica, 7, grey);
}

// Returns a reference into the row, or to one shared null when the key is missing or the row is
// not an object. Callers can chain lookups without checks, but the row must outlive the result.
const Json& field(const Json& row, std::string_view key) {
    static const Json null_value;  // never changed
    if (!row.is_object()) return null_value;
    auto it = row.find(key);
    return it == row.end() ? null_value : *it;
}

// Null, false, zero, empty text and empty arrays or objects count as unset. Text is judged by
// length alone, so "0" is set.
bool is_set(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

// Reads a field as a number: null and empty text give 0, true gives 1, and text goes through
// read_decimal. What remains, such as an array or the text "abc", throws with the field's name, so
// a bad value stops the report instead of counting as zero.
double amount(const Json& v, std::string_view what) {
    if (v.is_null()) return 0;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        if (s.empty()) return 0;
        if (auto d = read_decimal(s)) return *d;
    }
    throw ReportDataError(std::string(what) + " is not a number: " + text_of(v));
}

std::string grouped(double x, int decimals) {
    if (x == 0) x = 0;  // no "-0"
    const std::string fixed = fixed_text(x, decimals);
    const auto point = fixed.find('.');
    if (fixed.find_first_not_of("-0123456789.") != std::string::npos) return fixed;  // inf, nan
    // Digits are grouped in the whole part only, then the decimals go back on with their point.
    // With no decimals there is no point, and the first substr takes the whole text.
    return group_digits(std::string_view(fixed).substr(0, point)) +
           (point == std::string::npos ? std::string() : fixed.substr(point));
}

std::string text_of(const Json& v) { return _fmt_val(v, ""); }

}  // namespace pdfdoc

// Shares out the page width, less 24 mm of margins, in proportion to the columns' weights. Weights
// 20, 30 and 50 on a 210 mm page are scaled by 186 / 100 and give 37.2, 55.8 and 93 mm. A kind
// without weights yields nullopt, and report_grid then leaves the widths unset.
std::optional<std::vector<double>> _col_widths(std::string_view kind, Cols cols, double page_w_mm) {
    // Every kind with weights has one for the first column of its order.
    if (!has_order(kind) || !col_weight(kind, order_of(kind).front())) return std::nullopt;
    std::vector<double> nominal;
    double total = 0;
    for (std::string_view c : cols) {
        // A column without a weight of its own counts as 20, so an extra column still gets a share
        // and the total still fills the page.
        nominal.push_back(col_weight(kind, c).value_or(20.0));
        total += nominal.back();
    }
    const double scale = (page_w_mm - 24) / total;
    for (double& w : nominal) w = w * kMm * scale;
    return nominal;
}

namespace {

using pdfdoc::amount;
using pdfdoc::field;
using pdfdoc::grouped;
using pdfdoc::is_set;
using pdfdoc::text_of;

// ---- figures of the modern layout ----

using Figures = std::vector<std::pair<std::string, std::string>>;

std::string whole_units(double x) { return grouped(x, 0); }

// A sum of whole-number fields as they are: whole while every value is whole.
std::string plain_sum(const std::vector<const Json*>& rows, std::string_view key, bool group) {
    // Whole numbers are added as integers, which keeps them exact, until a set value of another
    // type turns up; from there the sum goes on as a double.
    std::int64_t whole = 0;
    double real = 0;
    bool is_real = false;
    for (const Json* r : rows) {
        const Json& v = field(*r, key);
        if (!is_set(v)) continue;
        if (v.is_number_integer() && !is_real) {
            whole += v.get<std::int64_t>();
        } else {
            // Carries the integer sum over once, at the switch. For 5, 3 and 2.5, whole is 8 when
            // 2.5 arrives, so real starts at 8 and ends at 10.5. Later integers are added to real
            // as well.
            if (!is_real) real = static_cast<double>(whole);
            is_real = true;
            real += amount(v, key);
        }
    }
    std::string text = is_real ? repr_double(real) : std::to_string(whole);
    return group ? group_digits(text) : text;
}

// The punch log's status: verified only when the chain checks and every punch of the log has its link.
std::string log_status(const std::optional<PunchLogCheck>& check) {
    if (!check) return "UNVERIFIED";
    // A broken chain outranks unlinked punches, so their count is shown only for a chain that
    // checks.
    if (!check->chain_ok) return "CHAIN BROKEN";
    if (check->unlinked > 0) return "UNVERIFIED (" + std::to_string(check->unlinked) + ")";
    return "VERIFIED";
}

// Picks the label and value pairs for a kind; a kind not named here gives none, and the strip is
// then left out. The valid rows must come without ledger totals, or the sums would count the same
// money twice. The texts go into markup unescaped, so they must hold no markup characters.
Figures figures(std::string_view kind, const std::vector<const Json*>& valid, const std::optional<PunchLogCheck>& chain) {
    auto money_sum = [&](std::string_view key) {
        double s = 0;
        for (const Json* r : valid) s += amount(field(*r, key), key);
        return s;
    };
    const std::string count = std::to_string(valid.size());
    if (kind == "salary" || kind == "salary_ledger") {
        double pay = 0;
        for (const Json* r : valid) {
            const Json& est = field(*r, "estimated_pay");
            // Takes the estimate when it is set and net_pay otherwise, row by row, so a list may
            // mix both kinds of row.
            pay += is_set(est) ? amount(est, "estimated_pay") : amount(field(*r, "net_pay"), "net_pay");
        }
        Figures f = {{"GROSS PAYROLL", whole_units(money_sum("gross"))},
                     {"TOTAL DEDUCTIONS", whole_units(money_sum("deductions"))},
                     {"NET DISBURSEMENT", whole_units(pay)}};
        if (kind == "salary") f.emplace_back("DAYS WORKED", plain_sum(valid, "days", false));
        else f.emplace_back("EMPLOYEES", count);
        return f;
    }
    if (kind == "timesheet") {
        std::size_t late = 0;
        for (const Json* r : valid) late += is_set(field(*r, "late")) ? 1 : 0;
        return {{"TOTAL SHIFTS", count},
                {"HOURS WORKED", grouped(money_sum("hours"), 1) + " h"},
                {"LATE ARRIVALS", std::to_string(late)},
                {"OVERTIME", plain_sum(valid, "overtime_min", true) + " min"}};
    }
    if (kind == "attendance") {
        // The set counts a pin once however many punches it has, and punches without a pin add
        // nobody.
        std::set<std::string> pins;
        for (const Json* r : valid) {
            const Json& p = field(*r, "pin");
            if (is_set(p)) pins.insert(text_of(p));
        }
        const std::string status = log_status(chain);
        return {{"TOTAL PUNCHES", count},
                {"EMPLOYEES", std::to_string(pins.size())},
                {"DEVICE EVENTS", count},
                {"LOG STATUS", status}};
    }
    if (kind == "users") {
        return {{"TOTAL EMPLOYEES", count},
                {"MONTHLY PAYROLL", "Rs " + whole_units(money_sum("monthly_salary"))},
                {"STATUS", "ACTIVE ROSTER"},
                {"DIRECTORY", "EXPORTED"}};
    }
    if (kind == "devices") {
        std::size_t online = 0;
        for (const Json* r : valid) {
            // Case is ignored, so "Online" counts. Any other status, a missing one included, falls
            // into OFFLINE, which is the remainder.
            online += base::lower(text_of(field(*r, "status"))) == "online" ? 1 : 0;
        }
        return {{"TOTAL HARDWARE", count},
                {"ONLINE", std::to_string(online)},
                {"OFFLINE", std::to_string(valid.size() - online)},
                {"HEALTH", "MONITORED"}};
    }
    return {};
}

ParagraphStyle style(Face face, double size, const char* color, Align align = Align::Left, double before = 0,
                     double after = 0) {
    ParagraphStyle s;
    s.face = face;
    s.size = size;
    s.color = hex(color);
    s.align = align;
    s.space_before = before;
    s.space_after = after;
    return s;
}

// The cells of the report table with what both layouts need to set it up.
struct Grid {
    std::vector<std::vector<Cell>> data;
    // One entry per column; an empty one means that no width was worked out.
    std::vector<std::optional<double>> widths;
    // A view that owns nothing: the list behind section_config must outlive the grid.
    std::span<const Band> bands;
    bool has_bands = false;
    // The number of header rows, 2 with a band row and 1 without; it also locates the column
    // header row.
    int repeat_rows = 1;
};

// The band row over the column headers: each band's label in its first column.
std::vector<Cell> band_row(std::span<const Band> bands, Cols cols) {
    const ParagraphStyle band_style = style(Face::HelveticaBold, 6.5, "#ffffff", Align::Center);
    // Starts with an empty cell for each column, so the row is as wide as the others and columns
    // outside the bands stay blank.
    std::vector<Cell> row(cols.size());
    for (const Band& b : bands) {
        // A band that starts outside the chosen columns is skipped, as its index would fall
        // outside the row.
        if (b.first >= 0 && static_cast<std::size_t>(b.first) < cols.size()) {
            row[static_cast<std::size_t>(b.first)] = {para("<b>" + std::string(b.text) + "</b>", band_style)};
        }
    }
    return row;
}

// The grid: band row (when the kind has bands), column headers, body rows; and
// the column widths by the kind's weights.
Grid report_grid(const ReportRows& rows, Cols cols, std::string_view kind, double page_w_mm) {
    ParagraphStyle cell_style = style(Face::Helvetica, 6.5, "#000000");
    cell_style.leading = 8;
    ParagraphStyle hdr_style = style(Face::HelveticaBold, 6, "#ffffff", Align::Center);
    hdr_style.leading = 7;

    Grid g;
    // The order of the rows is fixed from here on: bands at row 0 if there are any, then column
    // headers, then the body. The layouts and align_columns address rows by these positions.
    g.bands = section_config(kind);
    g.has_bands = !g.bands.empty();
    if (g.has_bands) g.data.push_back(band_row(g.bands, cols));
    std::vector<Cell> header;
    for (std::string_view c : cols) header.push_back({para(_header_label(c, kind), hdr_style)});
    g.data.push_back(std::move(header));
    g.repeat_rows = g.has_bands ? 2 : 1;
    for (const Json& r : rows) {
        std::vector<Cell> line;
        line.reserve(cols.size());
        // The value is formatted first and escaped last, so characters such as < in the data are
        // printed and not read as markup.
        for (std::string_view c : cols) line.push_back({para(escape(_fmt_val(field(r, c), c)), cell_style)});
        g.data.push_back(std::move(line));
    }

    // Sized before the weights are looked up, so a kind without weights still has one empty width
    // per column.
    g.widths.resize(cols.size());
    if (auto w = _col_widths(kind, cols, page_w_mm)) {
        for (std::size_t i = 0; i < w->size(); ++i) g.widths[i] = (*w)[i];
    }
    return g;
}

// Amounts and counts to the right, flags centred, below the header rows.
void align_columns(Table& t, Cols cols, bool has_bands) {
    const int start_row = has_bands ? 2 : 1;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        const int c = static_cast<int>(i);
        // Right alignment wins for a column that passes both tests. The range starts at start_row,
        // so the headers keep their own alignment.
        if (is_right_aligned(cols[i])) t.align(Range{c, start_row, c, -1}, Align::Right);
        else if (is_flag_col(cols[i])) t.align(Range{c, start_row, c, -1}, Align::Center);
    }
}

void add_detail_lines(std::vector<FlowablePtr>& story, const Lines& details, const ParagraphStyle& s) {
    // Details are optional; when absent, no lines are added to the story.
    if (!details) return;
    for (const auto& line : *details) {
        story.push_back(para("<font size=\"7\" color=\"#475569\">" + escape(line) + "</font>", s));
    }
}

// Minimal: title, subtitle with the stamp, detail lines, a rule, the table.
void minimal_story(std::vector<FlowablePtr>& story, const std::string& title, const std::string& subtitle,
                   const Lines& details, Grid grid, Cols cols) {
    ParagraphStyle title_style = style(Face::HelveticaBold, 18, "#0f172a", Align::Left, 4, 0);
    ParagraphStyle sub_style = style(Face::Helvetica, 8, "#94a3b8", Align::Left, 0, 4);
    story.push_back(para(escape(title), title_style));
    story.push_back(para(escape(subtitle) + " \u00b7 " + stamp_now(), sub_style));
    add_detail_lines(story, details, sub_style);
    story.push_back(std::make_shared<Rule>(0.5, hex("#cbd5e1"), 6, 8));
    const int repeat_rows = grid.repeat_rows;
    auto t = std::make_shared<Table>(std::move(grid.data), std::move(grid.widths), repeat_rows, "report table");
    t->line_below(Range{}, 0.4, hex("#e2e8f0"))
        .valign(Range{}, VAlign::Middle)
        .padding(Range{}, 2, 2, 5, 5);
    // Header text that reads on the white page: band labels light, column headers darker.
    if (grid.has_bands) t->text_color(Range{0, 0, -1, 0}, hex("#94a3b8"));
    // repeat_rows - 1 is the column header row: 1 under a band row, 0 without one. report_grid
    // styles header text white for the dark rows of the modern layout, so it needs another colour
    // here.
    t->text_color(Range{0, repeat_rows - 1, -1, repeat_rows - 1}, hex("#475569"));
    align_columns(*t, cols, grid.has_bands);
    story.push_back(t);
}

// The indigo band across the top: the organisation and the stamp.
FlowablePtr title_band(const std::string& company, double W) {
    ParagraphStyle b = style(Face::Helvetica, 15, "#ffffff");
    ParagraphStyle f = style(Face::Helvetica, 8, "#000000", Align::Right);
    std::vector<std::vector<Cell>> band_rows = {
        {{para("<b>" + escape(company) + "</b>", b)},
         {para("<font color=\"#c7d2fe\" size=\"8\">generated " + stamp_now() + "</font>", f)}}};
    // W is in page units, and the two halves of W / 2 - 12 mm add up to the page less its 24 mm of
    // margins, so the band lines up with the figures strip.
    auto band = std::make_shared<Table>(std::move(band_rows),
                                        std::vector<std::optional<double>>{W / 2 - 12 * kMm, W / 2 - 12 * kMm}, 0,
                                        "title band");
    band->background(Range{}, hex("#4f46e5")).padding(Range{}, {}, {}, 8, 8);
    return band;
}

// The strip of figure boxes with a space under it; nothing when the kind has no figures.
void add_figures_strip(std::vector<FlowablePtr>& story, const Figures& kpis, double W) {
    const ParagraphStyle k = style(Face::Helvetica, 6.5, "#000000", Align::Center);
    const ParagraphStyle v = style(Face::Helvetica, 13, "#000000", Align::Center);
    std::vector<Cell> boxes;
    for (const auto& [label, value] : kpis) {
        boxes.push_back({para("<font color=\"#6366f1\" size=\"6.5\"><b>" + label + "</b></font>", k),
                         para("<font size=\"13\"><b>" + value + "</b></font>", v)});
    }
    // Leaves before the width is worked out, which would divide by zero with no boxes.
    if (boxes.empty()) return;
    // Equal shares of the width inside the margins: four boxes on a 210 mm page get 186 / 4 = 46.5
    // mm.
    const double w = (W - 24 * kMm) / static_cast<double>(boxes.size());
    // The count comes from kpis because boxes is moved from in this same call, where the order of
    // evaluating the arguments is not fixed.
    auto strip = std::make_shared<Table>(std::vector<std::vector<Cell>>{std::move(boxes)},
                                         std::vector<std::optional<double>>(kpis.size(), w), 0, "figures strip");
    strip->background(Range{}, hex("#eef2ff"))
        .box(Range{}, 0.5, hex("#c7d2fe"))
        .inner_grid(Range{}, 0.4, hex("#c7d2fe"))
        .padding(Range{}, {}, {}, 4, 4);
    story.push_back(strip);
    story.push_back(spacer(3 * kMm));
}

// The table of the modern layout: dark column headers, coloured bands, striped rows.
FlowablePtr banded_table(Grid grid, Cols cols) {
    auto t = std::make_shared<Table>(std::move(grid.data), std::move(grid.widths), grid.repeat_rows,
                                     "report table");
    t->align(Range{0, 0, -1, 0}, Align::Center)
        .background(Range{0, 1, -1, 1}, hex("#475569"))
        .text_color(Range{0, 0, -1, 1}, hex("#ffffff"))
        .grid(Range{}, 0.3, hex("#cbd5e1"))
        .row_backgrounds(Range{0, 2, -1, -1}, {hex("#ffffff"), hex("#f8fafc")})
        .valign(Range{}, VAlign::Middle)
        .padding(Range{}, 2, 2, 4, 4);
    if (grid.has_bands) {
        for (const Band& bd : grid.bands) {
            // Merges the band's columns in row 0. The first of them holds the label, put there by
            // band_row, and the colour covers the whole stretch.
            t->span(bd.first, bd.last, 0).background(Range{bd.first, 0, bd.last, 0}, hex(bd.colour));
        }
    }
    // Comes after the centring of row 0 and starts below the headers, so the two alignments do not
    // touch the same cells.
    align_columns(*t, cols, grid.has_bands);
    return t;
}

// The payslip section under a salary table: up to three employees' slips, or
// the first two and the ledger's total.
void add_payslips(std::vector<FlowablePtr>& story, const ReportRows& rows, const std::vector<const Json*>& valid,
                  double page_w_mm) {
    story.push_back(spacer(3 * kMm));
    story.push_back(para("<b>ITEMIZED PAYROLL BREAKDOWN SLIPS & AUDIT</b>",
                         style(Face::HelveticaBold, 8.5, "#1e293b", Align::Left, 0, 1)));
    story.push_back(
        para("<font size='6.5' color='#64748b'>Each component is calculated and verified independently: "
             "Base Salary + Overtime Pay + Holiday Work Bonus \u2212 Late Arrivals \u2212 Missed Checkouts "
             "\u2212 Unpaid Leaves = Net Payable.</font>",
             style(Face::Helvetica, 6.5, "#64748b", Align::Left, 0, 3)));
    // Up to three slips are shown whole; more are cut to the first two and the totals.
    const bool all = valid.size() <= 3;
    // Stepping two places in is valid because this branch has at least four rows. Four employees
    // give slips for the first two, followed by the ledger's total rows.
    std::vector<const Json*> display(valid.begin(), all ? valid.end() : valid.begin() + 2);
    if (!all) {
        // Searches all the rows, since valid was built without the totals. The pointers lead into
        // rows, which must stay alive and unchanged until the cards are built.
        for (const Json& r : rows) {
            if (is_ledger_total(r)) display.push_back(&r);
        }
    }
    for (const Json* r : display) {
        story.push_back(_payslip_card(*r, page_w_mm, is_ledger_total(*r)));
        story.push_back(spacer(2 * kMm));
    }
}

// What the modern layout shows besides the grid.
struct ModernParts {
    // Holds references and views only, so it must not outlive the arguments of to_pdf; it is made
    // for a single call of modern_story.
    const std::string& title;
    const std::string& subtitle;
    const ReportRows& rows;
    const Lines& details;
    std::string_view kind;
    const std::optional<PunchLogCheck>& log_check;
};

// Modern: title band, heading, subtitle, figures, details, banded table, payslips.
void modern_story(std::vector<FlowablePtr>& story, const ModernParts& m, Grid grid, Cols cols,
                  const PageSetup& page) {
    const double W = page.width;
    // A title without an em dash appears twice, in the band and as the heading.
    const auto [company, report_title] = pdfdoc::split_title(m.title);
    story.push_back(title_band(company, W));

    const ParagraphStyle s = style(Face::Helvetica, 8, "#64748b", Align::Left, 0, 6);
    story.push_back(para(escape(report_title), style(Face::HelveticaBold, 13, "#1e293b", Align::Left, 6, 1)));
    story.push_back(para(escape(m.subtitle), s));

    // Rows other than ledger totals, kept as pointers into m.rows; both the figures and the
    // payslips work from this list.
    std::vector<const Json*> valid;
    for (const Json& r : m.rows) {
        if (!is_ledger_total(r)) valid.push_back(&r);
    }
    // With no rows the strip is left out, so a report without data does not show boxes full of
    // zeros.
    if (!m.rows.empty()) add_figures_strip(story, figures(m.kind, valid, m.log_check), W);
    add_detail_lines(story, m.details, s);

    story.push_back(banded_table(std::move(grid), cols));

    if ((m.kind == "salary" || m.kind == "salary_ledger") && !m.rows.empty()) {
        // Page sizes are in page units here, while the card expects millimetres, hence the
        // division by kMm.
        add_payslips(story, m.rows, valid, page.width / kMm);
    }
}

}  // namespace

// Builds the grid once, lets the kind's template choose the layout that turns it into a story, and
// has build lay the story out in pages with the footer. log_check reaches the modern layout alone,
// where the attendance figures use it. An unreadable amount there throws ReportDataError out of
// this call.
std::string to_pdf(const std::string& title, const std::string& subtitle, const ReportRows& rows, Cols cols,
                   const Lines& details, std::string_view kind, std::optional<PunchLogCheck> log_check) {
    PageSetup page;
    // More than six columns swap the page's sides. This must come before report_grid, which works
    // out the column widths from the page width.
    if (cols.size() > 6) std::swap(page.width, page.height);
    Grid grid = report_grid(rows, cols, kind, page.width / kMm);

    std::vector<FlowablePtr> story;
    if (template_kind(kind) != 'A') {
        // The grid is moved into whichever layout runs, so it must not be used after this branch.
        minimal_story(story, title, subtitle, details, std::move(grid), cols);
    } else {
        modern_story(story, ModernParts{title, subtitle, rows, details, kind, log_check}, std::move(grid), cols,
                     page);
    }
    return build(page, story, pdfdoc::footer);
}

}  // namespace talvo::app::service::reports
