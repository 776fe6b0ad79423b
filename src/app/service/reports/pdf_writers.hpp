// The PDF documents of the reports: table reports in the minimal and modern
// layouts with payslip cards, and the monthly attendance cards with their
// salary summary. Every writer builds the whole file in memory and returns its
// bytes; none touches the database or the file system.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/pdf/layout.hpp"
#include "app/service/reports/columns.hpp"
#include "app/service/reports/common.hpp"

namespace talvo::app::service::reports {

using Lines = std::optional<std::vector<std::string>>;

// The local time "%Y-%m-%d %H:%M" that every stamp of a document shows (subtitle,
// title band, card band, footer). Tests pin it through set_stamp_source.
std::string stamp_now();
// Replaces the clock of the stamps; an empty function restores the local clock.
void set_stamp_source(std::function<std::string()> source);

// The table report PDF. Portrait A4 for up to six columns, landscape beyond.
// `log_check` is the chain check that the caller ran for the punch log's
// punches, or none when no check ran.
std::string to_pdf(const std::string& title, const std::string& subtitle, const ReportRows& rows, Cols cols,
                   const Lines& details = std::nullopt, std::string_view kind = "",
                   std::optional<PunchLogCheck> log_check = std::nullopt);

// Column widths in points sharing the width between the side margins by the
// kind's weights; none for a kind without weights.
std::optional<std::vector<double>> _col_widths(std::string_view kind, Cols cols, double page_w_mm);

// An itemised payslip card for a salary or ledger row, or the ledger's grand total.
pdf::FlowablePtr _payslip_card(const Json& r, double page_w_mm, bool is_total = false);

// The attendance card PDF: one card per page (more when a card runs over).
std::string to_card_pdf(const std::string& title, const std::string& subtitle, const ReportRows& cards,
                        const Lines& details = std::nullopt);

// The salary summary block under a card's day grid; none when the card has no salary.
pdf::FlowablePtr _salary_summary(const Json& c);

namespace pdfdoc {

// Organisation and report title from a title "Org — Site — Kind": ("Org", "Site — Kind").
// Without an em dash both are the title, the organisation trimmed.
std::pair<std::string, std::string> split_title(const std::string& title);

// The footer every page gets once the layout ends: "Generated …" and "Page X of Y".
void footer(pdf::PageCanvas& c, int page, int pages);

// The value of a row's key; null when the row lacks it or is no map.
const Json& field(const Json& row, std::string_view key);
// Whether a value counts as set: not null, false, zero or the empty text.
bool is_set(const Json& v);
// A value read as an amount: a number, or a text holding one; null, false and the
// empty text read as 0. Throws ReportDataError naming `what` for anything else.
double amount(const Json& v, std::string_view what);
// Rounded to `decimals` (ties to even on the exact double), with "," between thousands.
std::string grouped(double x, int decimals);
// The plain text of a value as a cell shows it (null as "").
std::string text_of(const Json& v);

}  // namespace pdfdoc

}  // namespace talvo::app::service::reports
