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

const Json& required(const Json& c, std::string_view key, std::string_view what) {
    if (!c.is_object() || !c.contains(key)) {
        throw ReportDataError(std::string(what) + " has no " + std::string(key));
    }
    return *c.find(key);
}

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

std::string whole(double x) { return grouped(x == 0 ? 0.0 : x, 0); }

ParagraphStyle pstyle(Face face, double size, const char* color, Align align = Align::Left) {
    ParagraphStyle s;
    s.face = face;
    s.size = size;
    s.color = hex(color);
    s.align = align;
    return s;
}

std::string first_chars(const std::string& s, std::size_t n) {
    const std::u32string cps = decode_utf8(s);
    std::string out;
    for (std::size_t i = 0; i < cps.size() && i < n; ++i) append_utf8(out, cps[i]);
    return out;
}

}  // namespace

FlowablePtr _salary_summary(const Json& c) {
    const Json& salary = field(c, "salary");
    if (!salary.is_object() || salary.empty()) return nullptr;

    const std::string_view card = "attendance card";
    const bool exempt = is_set(field(c, "exempt"));
    const Json& tally_v = field(c, "tally");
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
    const std::int64_t absent_days = salary.contains("absent_days")
                                         ? count_of(salary["absent_days"], "absent_days")
                                         : count_of(required(c, "absent", card), "absent");
    const double total_ded = money("deductions");
    double net = money("estimated_pay");
    if (net == 0) net = money("net_pay");
    const double overtime_h = money("overtime_min") / 60.0;
    const std::int64_t holiday_work_days = count_of(field(salary, "holiday_work_days"), "holiday_work_days");
    auto card_count = [&](const char* key) { return std::to_string(count_of(required(c, key, card), key)); };
    const std::string workdays = card_count("workdays"), present = card_count("present"), late = card_count("late"),
                      early = card_count("early"), missing = card_count("missing"), absent = card_count("absent"),
                      holiday = card_count("holiday");

    const ParagraphStyle sec = pstyle(Face::HelveticaBold, 6.6, "#ffffff");
    const ParagraphStyle k = pstyle(Face::Helvetica, 6.6, "#334155");
    const ParagraphStyle vr = pstyle(Face::Helvetica, 6.6, "#0f172a", Align::Right);
    const ParagraphStyle vg = pstyle(Face::Helvetica, 6.6, "#15803d", Align::Right);
    const ParagraphStyle vd = pstyle(Face::Helvetica, 6.6, "#b91c1c", Align::Right);
    const ParagraphStyle vm = pstyle(Face::HelveticaOblique, 6.6, "#64748b", Align::Right);
    const ParagraphStyle ex = pstyle(Face::HelveticaOblique, 6, "#64748b");
    const ParagraphStyle nl = pstyle(Face::HelveticaBold, 8, "#ffffff");
    const ParagraphStyle nv = pstyle(Face::HelveticaBold, 9.5, "#ffffff", Align::Right);

    const double hw = (kA4W - 24 * kMm) / 2 - 2 * kMm;
    struct Pair {
        std::string label, value;
        const ParagraphStyle* style;
    };
    auto sect = [&](const std::string& title, const std::vector<Pair>& pairs) {
        std::vector<std::vector<Cell>> rows = {{{para(title, sec)}, {}}};
        for (const Pair& p : pairs) rows.push_back({{para(p.label, k)}, {para(p.value, *p.style)}});
        auto t = std::make_shared<Table>(std::move(rows), std::vector<std::optional<double>>{0.6 * hw, 0.4 * hw}, 0,
                                         "salary summary section " + title);
        t->span(0, 1, 0)
            .background(Range{0, 0, -1, 0}, hex("#4338ca"))
            .line_below(Range{0, 1, -1, -2}, 0.25, hex("#e2e8f0"))
            .valign(Range{}, VAlign::Middle)
            .padding(Range{}, 3, 3, 1, 1);
        return t;
    };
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
    if (exempt) {
        left.push_back(spacer(1.5 * kMm));
        left.push_back(para("Late / missing-punch deductions waived (exempt).", ex));
    }

    std::vector<std::vector<Cell>> net_rows = {{{para("NET PAYABLE", nl)}, {para("Rs " + whole(net), nv)}}};
    auto net_box = std::make_shared<Table>(std::move(net_rows),
                                           std::vector<std::optional<double>>{0.55 * hw, 0.45 * hw}, 0, "net box");
    net_box->background(Range{}, hex("#312e81")).valign(Range{}, VAlign::Middle).padding(Range{}, 4, 4, 3, 3);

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

    std::vector<std::vector<Cell>> outer = {{std::move(left), {}, std::move(right)}};
    auto block = std::make_shared<Table>(std::move(outer), std::vector<std::optional<double>>{hw, 4 * kMm, hw}, 0,
                                         "salary summary");
    block->valign(Range{}, VAlign::Top).padding(Range{}, 0, 0, 0, 0);
    return block;
}

std::string to_card_pdf(const std::string& title, const std::string& subtitle, const ReportRows& cards,
                        const Lines& details) {
    PageSetup page;
    page.margin_top = 9 * kMm;
    page.margin_bottom = 12 * kMm;
    const double W = page.width;
    const double inner = W - 24 * kMm;

    const auto [org, report_title] = pdfdoc::split_title(title);
    const bool has_dash = title.find("\u2014") != std::string::npos;
    const std::string org_text = has_dash ? org : title;

    ParagraphStyle hdr = pstyle(Face::HelveticaBold, 14, "#ffffff");
    ParagraphStyle hdrsub = pstyle(Face::Helvetica, 7.5, "#c7d2fe", Align::Right);
    ParagraphStyle t = pstyle(Face::HelveticaBold, 12, "#1e293b");
    t.space_before = 2;
    t.space_after = 1;
    ParagraphStyle s = pstyle(Face::Helvetica, 7.5, "#64748b");
    s.space_after = 2;
    ParagraphStyle emp = pstyle(Face::HelveticaBold, 9.5, "#312e81");
    emp.space_before = 1;
    emp.space_after = 1;
    const ParagraphStyle rl = pstyle(Face::HelveticaBold, 6, "#475569");
    ParagraphStyle cl = pstyle(Face::Helvetica, 6, "#1e293b", Align::Center);
    cl.leading = 6.8;
    const ParagraphStyle lg = pstyle(Face::Helvetica, 6.5, "#000000");

    auto band = [&] {
        std::vector<std::vector<Cell>> rows = {
            {{para("<b>" + escape(org_text) + "</b>", hdr)}, {para("generated " + stamp_now(), hdrsub)}}};
        auto b = std::make_shared<Table>(std::move(rows), std::vector<std::optional<double>>{W / 2 - 12 * kMm,
                                                                                             W / 2 - 12 * kMm},
                                         0, "card band");
        b->background(Range{}, hex("#4f46e5")).padding(Range{}, {}, {}, 7, 7);
        return b;
    };

    auto legend = [&] {
        const std::size_t n = (CARD_STATES.size() + 1) / 2;
        std::vector<std::vector<Cell>> rows(2, std::vector<Cell>(n));
        for (std::size_t i = 0; i < CARD_STATES.size(); ++i) {
            const CardState& st = CARD_STATES[i];
            rows[i / n][i % n] = {para("<font color='" + std::string(st.text) + "'><b>" + std::string(st.code) +
                                           "</b></font> <font size='6' color='#475569'>" + std::string(st.label) +
                                           "</font>",
                                       lg)};
        }
        auto l = std::make_shared<Table>(std::move(rows),
                                         std::vector<std::optional<double>>(n, inner / static_cast<double>(n)), 0,
                                         "legend");
        l->grid(Range{}, 0.3, hex("#e2e8f0")).valign(Range{}, VAlign::Middle).padding(Range{}, 4, {}, 2, 2);
        return l;
    };

    auto card_grid = [&](const Json& c, const std::string& name) {
        const Json& days = field(c, "days");
        if (!days.is_array() || days.empty()) {
            throw ReportDataError("the attendance card of " + name +
                                  " has no days: its period must not start after it ends");
        }
        static const char* kLabels[] = {"Date", "Day", "Shift", "Timing", "In\u2013Out", "Hrs", "Status"};
        std::vector<std::vector<Cell>> rows;
        std::vector<std::pair<int, int>> status_cells;  // (column, row)
        std::vector<std::string> fills;
        const std::size_t n = days.size();
        for (std::size_t block = 0; block * 10 < n; ++block) {
            const std::size_t first_row = rows.size();
            for (const char* label : kLabels) rows.push_back({Cell{para(label, rl)}});
            for (std::size_t slot = 0; slot < 10; ++slot) {
                const std::size_t d = block * 10 + slot;
                if (d >= n) {
                    for (std::size_t r = 0; r < 7; ++r) rows[first_row + r].push_back({});
                    continue;
                }
                const Json& day = days[d];
                const std::string what = "a day of the attendance card of " + name;
                const std::string in = text_of(required(day, "in", what));
                const std::string out = text_of(required(day, "out", what));
                const std::string texts[6] = {
                    text_of(required(day, "date", what)),
                    first_chars(text_of(required(day, "weekday", what)), 3),
                    text_of(required(day, "shift", what)),
                    text_of(required(day, "shift_range", what)),
                    in.empty() ? std::string() : in + "\u2013" + out,
                    text_of(required(day, "hours", what)),
                };
                for (std::size_t r = 0; r < 6; ++r) rows[first_row + r].push_back({para(escape(texts[r]), cl)});
                const std::string code = text_of(required(day, "status", what));
                const CardState* st = card_state(code);
                if (st == nullptr) st = card_state("-");
                rows[first_row + 6].push_back(
                    {para("<font color='" + std::string(st->text) + "'><b>" + escape(code) + "</b></font>", cl)});
                status_cells.emplace_back(static_cast<int>(slot + 1), static_cast<int>(first_row + 6));
                fills.emplace_back(st->fill);
            }
        }
        std::vector<std::optional<double>> widths(11, (inner - 14 * kMm) / 10);
        widths[0] = 14 * kMm;
        auto g = std::make_shared<Table>(std::move(rows), widths, 0, "day grid of " + name);
        g->grid(Range{}, 0.3, hex("#e2e8f0"))
            .background(Range{0, 0, 0, -1}, hex("#f8fafc"))
            .valign(Range{}, VAlign::Middle)
            .align(Range{1, 0, 10, -1}, Align::Center)
            .padding(Range{}, 2, 2, 1, 1);
        for (std::size_t i = 0; i < status_cells.size(); ++i) {
            const auto [col, row] = status_cells[i];
            g->background(Range{col, row, col, row}, hex(fills[i]));
        }
        return g;
    };

    std::vector<FlowablePtr> story;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const Json& c = cards[i];
        const std::string what = "attendance card " + std::to_string(i + 1);
        const std::string name = text_field(c, "name", what);
        const std::string dept = text_field(c, "department", what, true);
        const std::string shift = text_field(c, "shift", what);
        if (i > 0) story.push_back(std::make_shared<PageBreak>());
        story.push_back(band());
        if (i == 0) {
            story.push_back(para(escape(has_dash ? report_title : title), t));
            story.push_back(para(escape(subtitle), s));
            if (details) {
                for (const auto& line : *details) story.push_back(para(escape(line), s));
            }
            story.push_back(spacer(1 * kMm));
            story.push_back(legend());
            story.push_back(spacer(1.5 * kMm));
        }
        std::string line = std::to_string(i + 1);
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
        story.push_back(para(line, emp));
        story.push_back(card_grid(c, name));
        if (FlowablePtr summary = _salary_summary(c)) {
            story.push_back(spacer(2.5 * kMm));
            story.push_back(summary);
        }
    }
    return build(page, story, pdfdoc::footer);
}

}  // namespace talvo::app::service::reports
