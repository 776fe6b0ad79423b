// The monthly attendance card PDF and the salary summary under each card.
#include "app/service/reports/cells.hpp"
#include "app/service/reports/ledger.hpp"
#include "app/service/reports/numbers.hpp"
#include "app/service/reports/pdf_writers.hpp"
#include "app/service/reports/vocab.hpp"

namespace talvo::app::service::reports {

using namespace pdf;

namespace {

using pdfdoc::amount;
using pdfdoc::field;
using pdfdoc::grouped;
using pdfdoc::is_set;
using pdfdoc::text_of;

// Returns a reference into c, so c must outlive its use. A key that is present but null passes; a
// missing key throws with what and key in the message.
const Json& required(const Json& c, std::string_view key, std::string_view what) {
    if (!c.is_object() || !c.contains(key)) {
        throw ReportDataError(std::string(what) + " has no " + std::string(key));
    }
    return *c.find(key);
}

// With optional set, a missing or null member reads as empty text. A value of another type, such
// as a number, throws either way.
std::string text_field(const Json& c, std::string_view key, std::string_view what, bool optional = false) {
    if (!c.is_object() || !c.contains(key)) {
        if (optional) return "";
        throw ReportDataError(std::string(what) + " has no " + std::string(key));
    }
    const Json& v = *c.find(key);
    if (optional && v.is_null()) return "";
    if (!v.is_string()) throw ReportDataError(std::string(what) + ": " + std::string(key) + " is not text");
    return v.get<std::string>();
}

// A whole-number count of the card or salary row.
std::int64_t count_of(const Json& v, std::string_view what) {
    // Null and empty text count as 0 and true as 1. Fractions are cut, so 2.9 gives 2, while text
    // must be a whole number: "7" gives 7 and "7.5" throws.
    if (v.is_null()) return 0;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return trunc_whole(v.get<double>(), what);
    if (v.is_string()) {
        if (v.get_ref<const std::string&>().empty()) return 0;
        if (auto w = read_whole(v.get_ref<const std::string&>())) return *w;
    }
    throw ReportDataError(std::string(what) + " is not a whole number: " + (v.is_string() ? v.get<std::string>() : v.dump()));
}

// The comparison also matches negative zero and replaces it with plain zero, so no stray minus
// sign is printed.
std::string whole(double x) { return grouped(x == 0 ? 0.0 : x, 0); }

ParagraphStyle pstyle(Face face, double size, const char* color, Align align = Align::Left) {
    ParagraphStyle s;
    s.face = face;
    s.size = size;
    s.color = hex(color);
    s.align = align;
    return s;
}

// Counts code points, not bytes, so a name with multi-byte characters is not cut inside one.
std::string first_chars(const std::string& s, std::size_t n) {
    const std::u32string cps = decode_utf8(s);
    std::string out;
    for (std::size_t i = 0; i < cps.size() && i < n; ++i) append_utf8(out, cps[i]);
    return out;
}

}  // namespace

// Builds the two-column block under a card: day counts on the left, money on the right. The
// figures are read before any table is made, so a missing or unreadable one throws before layout
// starts. The amounts are shown as the salary row gives them; nothing is added up again here.
FlowablePtr _salary_summary(const Json& c) {
    const Json& salary = field(c, "salary");
    // A card without salary data yields null, and to_card_pdf then leaves the summary out.
    if (!salary.is_object() || salary.empty()) return nullptr;

    const std::string_view card = "attendance card";
    const bool exempt = is_set(field(c, "exempt"));
    const Json& tally_v = field(c, "tally");
    // A tally that is missing or not an object becomes an empty one, so both leave counts are
    // looked up in the same way.
    const Json tally = tally_v.is_object() ? tally_v : Json::object();
    const std::int64_t paid_leave = count_of(field(tally, "LV"), "tally LV");
    const std::int64_t unpaid_leave = count_of(field(tally, "UL"), "tally UL");
    auto money = [&](const char* key) { return amount(field(salary, key), key); };
    const double base = money("monthly_salary");
    const double overtime_pay = money("overtime_pay");
    const double holiday_pay = money("holiday_work_pay");
    const double gross = money("gross");
    const double late_ded = money("late_deduction");
    const double missed_ded = money("missed_out_deduction");
    const double unpaid_ded = money("unpaid_leave_deduction");
    const double absent_ded = money("absent_deduction");
    // The salary row's own count wins whenever the key is present, even if its value is null and
    // so counts as 0. Otherwise the card's count is used and must exist. The DEDUCTIONS line can
    // therefore show another number than the Absent line under ATTENDANCE.
    const std::int64_t absent_days = salary.contains("absent_days")
                                         ? count_of(salary["absent_days"], "absent_days")
                                         : count_of(required(c, "absent", card), "absent");
    const double total_ded = money("deductions");
    double net = money("estimated_pay");
    // An estimated_pay of 0 falls back to net_pay, the name the ledger rows use for the same
    // figure.
    if (net == 0) net = money("net_pay");
    // Minutes become hours here and are printed with one decimal below: 95 minutes show as 1.6 h.
    const double overtime_h = money("overtime_min") / 60.0;
    const std::int64_t holiday_work_days = count_of(field(salary, "holiday_work_days"), "holiday_work_days");
    // Unlike the leave counts, these card members have to be present; a missing one throws.
    auto card_count = [&](const char* key) { return std::to_string(count_of(required(c, key, card), key)); };
    const std::string workdays = card_count("workdays"), present = card_count("present"), late = card_count("late"),
                      early = card_count("early"), missing = card_count("missing"), absent = card_count("absent"),
                      holiday = card_count("holiday");

    const ParagraphStyle sec = pstyle(Face::HelveticaBold, 6.6, "#ffffff");
    const ParagraphStyle k = pstyle(Face::Helvetica, 6.6, "#334155");
    // The value styles share one size and differ in colour: dark for neutral figures, green for
    // additions, red for deductions and a grey oblique for waived ones.
    const ParagraphStyle vr = pstyle(Face::Helvetica, 6.6, "#0f172a", Align::Right);
    const ParagraphStyle vg = pstyle(Face::Helvetica, 6.6, "#15803d", Align::Right);
    const ParagraphStyle vd = pstyle(Face::Helvetica, 6.6, "#b91c1c", Align::Right);
    const ParagraphStyle vm = pstyle(Face::HelveticaOblique, 6.6, "#64748b", Align::Right);
    const ParagraphStyle ex = pstyle(Face::HelveticaOblique, 6, "#64748b");
    const ParagraphStyle nl = pstyle(Face::HelveticaBold, 8, "#ffffff");
    const ParagraphStyle nv = pstyle(Face::HelveticaBold, 9.5, "#ffffff", Align::Right);

    // Width of one column. On A4, 210 mm wide, 24 mm go to the sides and half of the 4 mm gutter
    // comes off each half: 186 / 2 - 2 = 91 mm, and 91 + 4 + 91 fills the 186 again.
    const double hw = (kA4W - 24 * kMm) / 2 - 2 * kMm;
    struct Pair {
        std::string label, value;
        // Points at one of the local styles above, so a Pair must not outlive this function.
        const ParagraphStyle* style;
    };
    // Makes one titled section: a heading row, then a label and a value for each pair. The title
    // also names the table.
    auto sect = [&](const std::string& title, const std::vector<Pair>& pairs) {
        // The heading row carries an empty second cell so that it has as many cells as the pair
        // rows; the span then joins the two.
        std::vector<std::vector<Cell>> rows = {{{para(title, sec)}, {}}};
        for (const Pair& p : pairs) rows.push_back({{para(p.label, k)}, {para(p.value, *p.style)}});
        auto t = std::make_shared<Table>(std::move(rows), std::vector<std::optional<double>>{0.6 * hw, 0.4 * hw}, 0,
                                         "salary summary section " + title);
        // The thin lines run from the first pair to the last but one, which leaves the heading and
        // the bottom edge without a line.
        t->span(0, 1, 0)
            .background(Range{0, 0, -1, 0}, hex("#4338ca"))
            .line_below(Range{0, 1, -1, -2}, 0.25, hex("#e2e8f0"))
            .valign(Range{}, VAlign::Middle)
            .padding(Range{}, 3, 3, 1, 1);
        return t;
    };
    // The real minus sign, put in front of the deduction amounts, which are expected as positive
    // numbers.
    const std::string minus = "\u2212";
    const std::string days_suffix = " d";

    Cell left = {
        sect("ATTENDANCE", {{"Workdays", workdays, &vr},
                            {"Present", present, &vr},
                            {"Late \u00b7 Early", late + " \u00b7 " + early, &vr},
                            {"Missing punch", missing, &vr},
                            {"Absent", absent, &vr}}),
        spacer(1.5 * kMm),
        sect("LEAVE", {{"Approved (paid)", std::to_string(paid_leave) + days_suffix, &vr},
                       {"Unpaid (deducted)", std::to_string(unpaid_leave) + days_suffix, &vd}}),
        spacer(1.5 * kMm),
        sect("HOLIDAYS", {{"Week-off / gazetted", holiday + days_suffix, &vr},
                          {"Worked on holiday", std::to_string(holiday_work_days) + days_suffix, &vg}}),
    };
    // Explains the word "exempt" that replaces the late and missing-punch amounts on the right.
    if (exempt) {
        left.push_back(spacer(1.5 * kMm));
        left.push_back(para("Late / missing-punch deductions waived (exempt).", ex));
    }

    // A table of its own, as wide as a section, so that the net amount can take a larger type and
    // a darker fill.
    std::vector<std::vector<Cell>> net_rows = {{{para("NET PAYABLE", nl)}, {para("Rs " + whole(net), nv)}}};
    auto net_box = std::make_shared<Table>(std::move(net_rows),
                                           std::vector<std::optional<double>>{0.55 * hw, 0.45 * hw}, 0, "net box");
    net_box->background(Range{}, hex("#312e81")).valign(Range{}, VAlign::Middle).padding(Range{}, 4, 4, 3, 3);

    // An exemption changes the text of the late and missing-punch lines alone. Unpaid leave,
    // absence and the total still print their amounts from the salary row.
    Cell right = {
        sect("EARNINGS", {{"Base salary", "Rs " + whole(base), &vr},
                          {"Overtime " + fixed_text(overtime_h, 1) + " h", "+" + whole(overtime_pay), &vg},
                          {"Holiday work " + std::to_string(holiday_work_days) + days_suffix, "+" + whole(holiday_pay),
                           &vg},
                          {"GROSS", "Rs " + whole(gross), &vr}}),
        spacer(1.5 * kMm),
        sect("DEDUCTIONS",
             {{"Late " + late + days_suffix, exempt ? "exempt" : minus + whole(late_ded), exempt ? &vm : &vd},
              {"Missing punch " + missing + days_suffix, exempt ? "exempt" : minus + whole(missed_ded),
               exempt ? &vm : &vd},
              {"Unpaid leave " + std::to_string(unpaid_leave) + days_suffix, minus + whole(unpaid_ded), &vd},
              {"Absent " + std::to_string(absent_days) + days_suffix, minus + whole(absent_ded), &vd},
              {"TOTAL", minus + whole(total_ded), &vd}}),
        spacer(1.5 * kMm),
        net_box,
    };

    // The empty middle cell is the 4 mm gutter between the columns.
    std::vector<std::vector<Cell>> outer = {{std::move(left), {}, std::move(right)}};
    auto block = std::make_shared<Table>(std::move(outer), std::vector<std::optional<double>>{hw, 4 * kMm, hw}, 0,
                                         "salary summary");
    // Top alignment keeps both columns starting at the same height though their lengths differ;
    // zero padding lets the sections use the full column width.
    block->valign(Range{}, VAlign::Top).padding(Range{}, 0, 0, 0, 0);
    return block;
}

namespace {

// The paragraph styles of a card document.
struct CardStyles {
    // Made once per document by card_styles and passed by reference to the builders of the card's
    // parts.
    ParagraphStyle hdr, hdrsub, title, sub, emp, row_label, cell, legend;
};

CardStyles card_styles() {
    CardStyles st;
    st.hdr = pstyle(Face::HelveticaBold, 14, "#ffffff");
    st.hdrsub = pstyle(Face::Helvetica, 7.5, "#c7d2fe", Align::Right);
    st.title = pstyle(Face::HelveticaBold, 12, "#1e293b");
    st.title.space_before = 2;
    st.title.space_after = 1;
    st.sub = pstyle(Face::Helvetica, 7.5, "#64748b");
    st.sub.space_after = 2;
    st.emp = pstyle(Face::HelveticaBold, 9.5, "#312e81");
    st.emp.space_before = 1;
    st.emp.space_after = 1;
    st.row_label = pstyle(Face::HelveticaBold, 6, "#475569");
    st.cell = pstyle(Face::Helvetica, 6, "#1e293b", Align::Center);
    // Set by hand because pstyle leaves the leading alone; 6.8 for 6 point text keeps the seven
    // rows of a block close together.
    st.cell.leading = 6.8;
    st.legend = pstyle(Face::Helvetica, 6.5, "#000000");
    return st;
}

// The indigo band at the top of every card: the organisation and the stamp.
FlowablePtr card_band(const std::string& org_text, double W, const CardStyles& st) {
    // The organisation is escaped because para reads its text as markup; the bold tags around it
    // are meant as markup and stay outside.
    std::vector<std::vector<Cell>> rows = {
        {{para("<b>" + escape(org_text) + "</b>", st.hdr)}, {para("generated " + stamp_now(), st.hdrsub)}}};
    // The two halves add up to the page width less 24 mm, the width the day grid has as well.
    auto b = std::make_shared<Table>(std::move(rows),
                                     std::vector<std::optional<double>>{W / 2 - 12 * kMm, W / 2 - 12 * kMm}, 0,
                                     "card band");
    b->background(Range{}, hex("#4f46e5")).padding(Range{}, {}, {}, 7, 7);
    return b;
}

// The day states' codes and labels in two rows.
FlowablePtr legend(double inner, const CardStyles& st) {
    // Rounded up so that two rows hold the states: nine states would give five columns, with the
    // last cell left empty.
    const std::size_t n = (CARD_STATES.size() + 1) / 2;
    std::vector<std::vector<Cell>> rows(2, std::vector<Cell>(n));
    for (std::size_t i = 0; i < CARD_STATES.size(); ++i) {
        const CardState& cs = CARD_STATES[i];
        // Filled row by row: with five columns, state 7 lands in row 1, column 2.
        rows[i / n][i % n] = {para("<font color='" + std::string(cs.text) + "'><b>" + std::string(cs.code) +
                                       "</b></font> <font size='6' color='#475569'>" + std::string(cs.label) +
                                       "</font>",
                                   st.legend)};
    }
    auto l = std::make_shared<Table>(std::move(rows),
                                     std::vector<std::optional<double>>(n, inner / static_cast<double>(n)), 0,
                                     "legend");
    l->grid(Range{}, 0.3, hex("#e2e8f0")).valign(Range{}, VAlign::Middle).padding(Range{}, 4, {}, 2, 2);
    return l;
}

// Rows of the day grid: seven rows per block of ten days, the status cells
// with the fill each takes.
struct DayRows {
    std::vector<std::vector<Cell>> rows;
    // Parallel to fills: entry i here is painted with fills[i], so add_day appends to both
    // together.
    std::vector<std::pair<int, int>> status_cells;  // (column, row)
    std::vector<std::string> fills;
};

// card_grid is laid out for this number too: its eleven widths, the division by ten and the
// centred columns 1 to 10 must change with it.
constexpr std::size_t kDaysPerBlock = 10;
// Must equal the number of labels in day_rows and the six texts plus the status that add_day
// writes.
constexpr std::size_t kDayRows = 7;

// One day's column of a block: date, weekday, shift, timing, in-out, hours, status.
void add_day(DayRows& out, std::size_t first_row, std::size_t slot, const Json& day, const std::string& name,
             const CardStyles& st) {
    // Names the employee in the message when a member of the day is missing.
    const std::string what = "a day of the attendance card of " + name;
    const std::string in = text_of(required(day, "in", what));
    const std::string out_text = text_of(required(day, "out", what));
    // The weekday is cut to three characters, so Monday shows as Mon. Without a punch-in the
    // In–Out cell stays blank even if a punch-out exists; with a punch-in alone the dash is
    // followed by nothing.
    const std::string texts[6] = {
        text_of(required(day, "date", what)),
        first_chars(text_of(required(day, "weekday", what)), 3),
        text_of(required(day, "shift", what)),
        text_of(required(day, "shift_range", what)),
        in.empty() ? std::string() : in + "\u2013" + out_text,
        text_of(required(day, "hours", what)),
    };
    // Cells are appended, not placed by index, so the days of a block have to arrive in slot order
    // after the row labels.
    for (std::size_t r = 0; r < 6; ++r) out.rows[first_row + r].push_back({para(escape(texts[r]), st.cell)});
    const std::string code = text_of(required(day, "status", what));
    const CardState* cs = card_state(code);
    // An unknown code is still printed as it is but takes the colours of the "-" state, which
    // therefore has to exist: the pointer is used without another check.
    if (cs == nullptr) cs = card_state("-");
    out.rows[first_row + 6].push_back(
        {para("<font color='" + std::string(cs->text) + "'><b>" + escape(code) + "</b></font>", st.cell)});
    // Column 0 holds the labels, hence slot + 1. The thirteenth day, index 12, is slot 2 of the
    // second block, whose first row is 7, so its status sits at column 3, row 13.
    out.status_cells.emplace_back(static_cast<int>(slot + 1), static_cast<int>(first_row + 6));
    out.fills.emplace_back(cs->fill);
}

// Stacks blocks of ten days on top of each other in one table. A month of 31 days gives four
// blocks and 28 rows, the last block with one day and nine blank columns.
DayRows day_rows(const Json& days, const std::string& name, const CardStyles& st) {
    static const char* kLabels[] = {"Date", "Day", "Shift", "Timing", "In\u2013Out", "Hrs", "Status"};
    DayRows out;
    const std::size_t n = days.size();
    for (std::size_t block = 0; block * kDaysPerBlock < n; ++block) {
        const std::size_t first_row = out.rows.size();
        // Starts the seven rows of the block with their labels; the day columns are appended to
        // these rows next.
        for (const char* label : kLabels) out.rows.push_back({Cell{para(label, st.row_label)}});
        for (std::size_t slot = 0; slot < kDaysPerBlock; ++slot) {
            const std::size_t d = block * kDaysPerBlock + slot;
            if (d >= n) {
                // Blank cells fill up the last block so that its rows are as long as the others.
                for (std::size_t r = 0; r < kDayRows; ++r) out.rows[first_row + r].push_back({});
                continue;
            }
            add_day(out, first_row, slot, days[d], name, st);
        }
    }
    return out;
}

// The card's days in blocks of ten, each status cell filled with its state's colour.
FlowablePtr card_grid(const Json& c, const std::string& name, double inner, const CardStyles& st) {
    const Json& days = field(c, "days");
    // A grid without days would have no rows to lay out, so this stops the document with a message
    // that names the employee.
    if (!days.is_array() || days.empty()) {
        throw ReportDataError("the attendance card of " + name +
                              " has no days: its period must not start after it ends");
    }
    DayRows dr = day_rows(days, name, st);
    // The label column takes 14 mm and the ten day columns share the rest: with 186 mm inside,
    // (186 - 14) / 10 = 17.2 mm each.
    std::vector<std::optional<double>> widths(11, (inner - 14 * kMm) / 10);
    widths[0] = 14 * kMm;
    // The rows are moved into the table; the status cells and fills in dr stay usable for the loop
    // below.
    auto g = std::make_shared<Table>(std::move(dr.rows), widths, 0, "day grid of " + name);
    g->grid(Range{}, 0.3, hex("#e2e8f0"))
        .background(Range{0, 0, 0, -1}, hex("#f8fafc"))
        .valign(Range{}, VAlign::Middle)
        .align(Range{1, 0, 10, -1}, Align::Center)
        .padding(Range{}, 2, 2, 1, 1);
    // Each status cell has a colour of its own, so the fills are set cell by cell after the
    // general styling.
    for (std::size_t i = 0; i < dr.status_cells.size(); ++i) {
        const auto [col, row] = dr.status_cells[i];
        g->background(Range{col, row, col, row}, hex(dr.fills[i]));
    }
    return g;
}

// "N. Name (Department).Shift Shift", the department left out when empty.
std::string employee_line(std::size_t number, const std::string& name, const std::string& dept,
                          const std::string& shift) {
    // Name, department and shift are escaped because the finished line goes through para, where an
    // unescaped < would be read as markup.
    std::string line = std::to_string(number);
    line += ". ";
    line += escape(name);
    if (!dept.empty()) {
        line += " (";
        line += escape(dept);
        line += ")";
    }
    line += ".";
    line += escape(shift);
    line += " Shift";
    return line;
}

// What the first page shows under the band: the heading, subtitle, detail lines and the legend.
void add_opening(std::vector<FlowablePtr>& story, const std::string& heading, const std::string& subtitle,
                 const Lines& details, double inner, const CardStyles& st) {
    // to_card_pdf calls this for the first card alone, so the later pages go straight from the
    // band to the employee line.
    story.push_back(para(escape(heading), st.title));
    story.push_back(para(escape(subtitle), st.sub));
    if (details) {
        for (const auto& line : *details) story.push_back(para(escape(line), st.sub));
    }
    story.push_back(spacer(1 * kMm));
    story.push_back(legend(inner, st));
    story.push_back(spacer(1.5 * kMm));
}

}  // namespace

// Collects the parts of the cards in order into one story and lays it out at the end. Because
// layout comes last, a malformed card throws before any PDF is built, and one bad card stops the
// whole document.
std::string to_card_pdf(const std::string& title, const std::string& subtitle, const ReportRows& cards,
                        const Lines& details) {
    PageSetup page;
    page.margin_top = 9 * kMm;
    page.margin_bottom = 12 * kMm;
    const double W = page.width;
    // The width shared by the legend and the day grid. _salary_summary works out the same width
    // from kA4W, so a page of another width needs both places changed.
    const double inner = W - 24 * kMm;

    const auto [org, report_title] = pdfdoc::split_title(title);
    // With an em dash the part before it goes into the band and the rest becomes the heading;
    // without one the full title serves as both.
    const bool has_dash = title.find("\u2014") != std::string::npos;
    const std::string org_text = has_dash ? org : title;
    const CardStyles st = card_styles();

    std::vector<FlowablePtr> story;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const Json& c = cards[i];
        const std::string what = "attendance card " + std::to_string(i + 1);
        // Name and shift are required text; the department may be missing or null and is then left
        // out of the employee line.
        const std::string name = text_field(c, "name", what);
        const std::string dept = text_field(c, "department", what, true);
        const std::string shift = text_field(c, "shift", what);
        // The break goes before the second and later cards, so the document does not begin with an
        // empty page.
        if (i > 0) story.push_back(std::make_shared<PageBreak>());
        story.push_back(card_band(org_text, W, st));
        if (i == 0) add_opening(story, has_dash ? report_title : title, subtitle, details, inner, st);
        story.push_back(para(employee_line(i + 1, name, dept, shift), st.emp));
        story.push_back(card_grid(c, name, inner, st));
        // The spacer is added together with the summary, so a card without salary data ends at its
        // day grid.
        if (FlowablePtr summary = _salary_summary(c)) {
            story.push_back(spacer(2.5 * kMm));
            story.push_back(summary);
        }
    }
    return build(page, story, pdfdoc::footer);
}

}  // namespace talvo::app::service::reports
