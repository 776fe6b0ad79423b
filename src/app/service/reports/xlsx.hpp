// The XLSX document of a table report.
#pragma once

#include "app/service/reports/columns.hpp"
#include "app/service/reports/common.hpp"

#include <string>
#include <string_view>

namespace talvo::app::service::reports {

// One sheet titled "report". A kind with header bands gets the banded layout
// (band row, dark header row, typed and bordered value cells: amounts and
// whole numbers as numbers, flags as "✓", everything else as text); any other
// kind the plain layout (bold header row, _fmt_val texts). Every text goes in
// as a string cell, so nothing a name holds is ever taken as a formula.
std::string to_xlsx(const ReportRows& rows, Cols cols, std::string_view kind = "");

}  // namespace talvo::app::service::reports
