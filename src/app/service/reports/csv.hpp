// The CSV document of a table report.
#pragma once

#include "app/service/reports/columns.hpp"
#include "app/service/reports/common.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::service::reports {

// A text that a spreadsheet would take as a formula or a control sequence
// (it begins with "=", "+", "-", "@", TAB or CR) gets a leading "'".
std::string guard_formula(std::string_view text);

// One field as written: in double quotes (inner quotes doubled) only when it
// holds a comma, a double quote, CR or LF.
std::string csv_field(std::string_view text);

// One record: fields joined by commas, ended by CR LF; a record of one empty
// field is written as "" so that the line is not empty.
void append_csv_record(std::string& out, const std::vector<std::string>& fields);

// The byte-order mark, the header record (_header_label of every column) and
// one record per row (_fmt_val of every column). Texts printed as they stand
// pass the formula guard; texts made from numbers do not.
std::string to_csv(const ReportRows& rows, Cols cols, std::string_view kind = "");

}  // namespace talvo::app::service::reports
