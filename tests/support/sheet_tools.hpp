// Checks of CSV and XLSX documents from outside: python3 (openpyxl, csv) and,
// where installed, LibreOffice, run as child processes with a time-out on a
// copy of the document in a private folder. A missing program makes the
// check report a reason naming its Debian package, for GTEST_SKIP.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::test {

// The python3 that can import `module`, or none with the reason (naming the
// Debian package, e.g. python3-openpyxl) in `reason`.
std::optional<std::string> python_with(const std::string& module, std::string* reason);

// The records of a CSV document as Python's csv module reads it (UTF-8 with
// its byte-order mark). Throws std::runtime_error when python3 fails.
std::vector<std::vector<std::string>> read_csv(std::string_view bytes);

// An XLSX document as openpyxl reads it, as JSON:
//   {"sheets": [titles], "active": title, "merged": ["A1:C1", ...],
//    "rows": {"1": height or null, ...}, "cols": {"A": width or null, ...},
//    "cells": {"A1": {"v": value, "t": data_type, "font": {"name", "size", "bold", "color"},
//                     "fill": {"type", "fg"}, "h": horizontal, "v_align": vertical, "wrap": bool,
//                     "border": {"left": [style, colour], "right": ..., "top": ..., "bottom": ...},
//                     "fmt": number_format}}}
// Throws std::runtime_error when python3 fails.
nlohmann::json read_xlsx(std::string_view bytes);

// Whether LibreOffice is installed; when not, the reason names its Debian package.
bool have_soffice(std::string* reason);
// The first sheet as LibreOffice writes it to CSV (shown texts), via a private
// profile folder per run. Throws std::runtime_error when the conversion fails.
std::string soffice_csv(std::string_view bytes, std::string_view ext = "xlsx");

}  // namespace talvo::test
