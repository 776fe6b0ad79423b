/*
 * Builds the CSV text of a table in memory. to_csv formats each cell, applies the formula guard to
 * verbatim texts, and hands the record to append_csv_record, which quotes fields where needed. The
 * guard comes before the quoting, so its apostrophe ends up inside the quotes.
 */
#include "app/service/reports/csv.hpp"

#include "app/service/reports/cells.hpp"

namespace talvo::app::service::reports {

std::string guard_formula(std::string_view text) {
  if (!text.empty()) {
    switch (text.front()) {
      case '=': case '+': case '-': case '@': case '\t': case '\r':
      {
        std::string out;
        out.reserve(text.size() + 1);
        out.push_back('\'');
        out.append(text);
        return out;
      }
      default:
        break;
    }
  }
  return std::string(text);
}

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // Writes the extra quote first, so a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void append_csv_record(std::string& out, const std::vector<std::string>& fields) {
  if (fields.size() == 1 && fields.front().empty()) {
    out += "\"\"\r\n";
    return;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += csv_field(fields[i]);
  }
  out += "\r\n";
}

std::string to_csv(const ReportRows& rows, Cols cols, std::string_view kind) {
  std::string out = "\xEF\xBB\xBF";
  std::vector<std::string> fields;
  fields.reserve(cols.size());
  for (std::string_view c : cols) fields.push_back(_header_label(c, kind));
  append_csv_record(out, fields);
  for (const Json& row : rows) {
    fields.clear();
    for (std::string_view c : cols) {
      CellText cell = format_cell(cell_of(row, c), c);
      // A number formatted as "-5.00" keeps its leading minus and stays a number for the
      // spreadsheet; a string value "-5x" that is passed through becomes "'-5x".
      fields.push_back(cell.verbatim ? guard_formula(cell.text) : std::move(cell.text));
    }
    append_csv_record(out, fields);
  }
  return out;
}

}  // namespace talvo::app::service::reports
