// The itemised payslip card of a salary or ledger row.
#include <algorithm>

#include "app/service/reports/cells.hpp"
#include "app/service/reports/numbers.hpp"
#include "app/service/reports/pdf_writers.hpp"

namespace talvo::app::service::reports {

using namespace pdf;

namespace {

using pdfdoc::amount;
using pdfdoc::field;
using pdfdoc::grouped;
using pdfdoc::is_set;
using pdfdoc::text_of;

std::string rs(double x) { return grouped(x, 2); }

}  // namespace

// Builds one table of two columns and three rows: the title, the earnings beside the deductions,
// and the net line. is_total changes the title's text and colour and the table's name; the figures
// are read from the row the same way for a total as for an employee.
FlowablePtr _payslip_card(const Json& r, double page_w_mm, bool is_total) {
    const Json& pin_v = field(r, "pin");
    // Tests for null instead of is_set, so a pin of 0 still reaches text_of. Pin, name and
    // department are escaped here because they end up inside the markup given to para.
    const std::string pin = escape(pin_v.is_null() ? "" : text_of(pin_v));
    const std::string name = escape(text_of(field(r, "name")));
    const Json& dept_v = field(r, "department");
    const std::string dept = escape(is_set(dept_v) ? text_of(dept_v) : "General");

    // A missing, null or empty field counts as 0. Text that does not read as a number makes amount
    // throw with the key in its message, so no card is made.
    auto money = [&](const char* key) { return amount(field(r, key), key); };
    const double base = money("monthly_salary");
    const double overtime = money("overtime_pay");
    const double holiday = money("holiday_work_pay");
    double gross = money("gross");
    // Zero is taken as not stored, and the total comes from its parts: 30000 + 2000 + 500 gives
    // 32500. The deductions below follow the same rule.
    if (gross == 0) gross = base + overtime + holiday;
    const double late = money("late_deduction");
    const double missed = money("missed_out_deduction");
    const double unpaid = money("unpaid_leave_deduction");
    const double absent = money("absent_deduction");
    double deductions = money("deductions");
    if (deductions == 0) deductions = late + missed + unpaid + absent;
    // The stored estimate comes first, then net_pay, then the difference, which stops at zero:
    // gross 1000 with deductions 1500 gives 0. A stored negative net is printed as it is.
    double net = money("estimated_pay");
    if (net == 0) net = money("net_pay");
    if (net == 0) net = std::max(gross - deductions, 0.0);
    const std::int64_t days = trunc_whole(money("days"), "days");

    const std::string title = is_total ? "GRAND TOTAL PAYROLL SUMMARY AUDIT"
                                       : "ITEMIZED PAYSLIP AUDIT \u2014 #" + pin + " " + name + " (" + dept + ")";
    ParagraphStyle heading;
    heading.face = Face::HelveticaBold;
    heading.size = 7.5;
    heading.color = hex("#ffffff");
    ParagraphStyle body;
    body.size = 7;
    body.leading = 10.5;
    ParagraphStyle net_style;
    net_style.size = 7.5;
    net_style.align = Align::Center;

    const std::string earnings =
        "<font color='#065f46'><b>EARNINGS & ADDITIONS (+)</b></font><br/>\u2022 Base Monthly Salary: "
        "<font color='#1e293b'><b>Rs " + rs(base) +
        "</b></font><br/>\u2022 Overtime Pay: <font color='#1e293b'><b>Rs " + rs(overtime) +
        "</b></font><br/>\u2022 Holiday Work Bonus: <font color='#1e293b'><b>Rs " + rs(holiday) +
        "</b></font><br/><font color='#0f766e'><b>Total Gross Earnings: Rs " + rs(gross) + "</b></font>";
    const std::string deduction_text =
        "<font color='#991b1b'><b>DEDUCTIONS & PENALTIES (\u2212)</b></font><br/>\u2022 Late Arrival Deduction: "
        "<font color='#1e293b'><b>Rs " + rs(late) +
        "</b></font><br/>\u2022 Missed Punchout Penalty: <font color='#1e293b'><b>Rs " + rs(missed) +
        "</b></font><br/>\u2022 Unpaid Leave Deduction: <font color='#1e293b'><b>Rs " + rs(unpaid) +
        "</b></font><br/>\u2022 Absent Deduction: <font color='#1e293b'><b>Rs " + rs(absent) +
        "</b></font><br/><font color='#b91c1c'><b>Total Deductions: Rs " + rs(deductions) + "</b></font>";
    const std::string net_line = "<b>CALCULATED NET PAYABLE:</b> Rs " + rs(gross) + " (Gross) \u2212 Rs " +
                                 rs(deductions) + " (Deductions) = <font color='#312e81' size='8.5'><b>Rs " +
                                 rs(net) + "</b></font>";

    // The 24 takes 12 mm off both sides of the page, and kMm converts the result to page units. A
    // page 210 mm wide gives (210 - 24) / 2 = 93 mm a column.
    const double col = (page_w_mm - 24) / 2 * kMm;
    // The empty second cells keep the first and last rows two wide; the spans below merge them
    // into the first cell.
    std::vector<std::vector<Cell>> rows = {
        {{para("<b>" + title + "</b> \u2014 " + std::to_string(days) + " Days Worked", heading)}, {}},
        {{para(earnings, body)}, {para(deduction_text, body)}},
        {{para(net_line, net_style)}, {}},
    };
    auto t = std::make_shared<Table>(std::move(rows), std::vector<std::optional<double>>{col, col}, 0,
                                     is_total ? "grand total payslip card" : "payslip card of #" + text_of(pin_v));
    // A Range is first column, first row, last column, last row, with -1 for the last one; span
    // takes first column, last column, row.
    t->span(0, 1, 0)
        .span(0, 1, 2)
        .background(Range{0, 0, -1, 0}, hex(is_total ? "#1e1b4b" : "#3730a3"))
        .background(Range{0, 1, 0, 1}, hex("#f0fdf4"))
        .background(Range{1, 1, 1, 1}, hex("#fef2f2"))
        .background(Range{0, 2, -1, 2}, hex("#e0e7ff"))
        .box(Range{}, 0.5, hex("#6366f1"))
        .inner_grid(Range{}, 0.4, hex("#cbd5e1"))
        .padding(Range{}, 5, 5, 3, 3);
    return t;
}

}  // namespace talvo::app::service::reports
