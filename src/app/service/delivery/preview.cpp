/*
 * Reads the top of a report file into header cells and data rows as JSON arrays of text. The CSV
 * path loads the whole file, checks it and lets a callback stop the parser at the row limit; the
 * XLSX path hands that limit to the sheet reader and then decides which row is the header. The
 * public functions wrap both readers, so any standard exception leaves as a `PreviewError` with
 * the format's prefix.
 */
#include "app/service/delivery/preview.hpp"

#include "app/service/delivery/xlsx_reader.hpp"
#include "app/service/terminals/archive_csv.hpp"
#include "base/utf8.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <string_view>

namespace talvo::app::service::delivery {

namespace {

namespace fs = std::filesystem;
namespace csv = ::talvo::app::service::terminals;

// The words of a section band above a sheet's column header, in this letter case.
constexpr std::array<std::string_view, 5> kBandWords = {"EMPLOYEE", "DEVICE", "SHIFT", "DAILY", "PROFILE"};

std::string read_text(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) throw PreviewError("failed to parse CSV: the file cannot be read (" + ec.message() + ")");
  // Checked before reading, because the whole file is then held in memory.
  if (size > PREVIEW_CSV_MAX_BYTES) {
    throw PreviewError("failed to parse CSV: the file is larger than " + std::to_string(PREVIEW_CSV_MAX_BYTES) +
                       " bytes");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw PreviewError("failed to parse CSV: the file cannot be opened");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file does not set `bad`, so this catches only real read errors.
  if (in.bad()) throw PreviewError("failed to parse CSV: the file cannot be read");
  return bytes;
}

// A header cell: a zero, false or empty value shows as "".
std::string header_text(const std::optional<CellValue>& cell) { return cell && !cell->falsy ? cell->text : std::string(); }
std::string data_text(const std::optional<CellValue>& cell) { return cell ? cell->text : std::string(); }

PreviewTable read_csv_preview(const fs::path& file);
PreviewTable read_xlsx_preview(const fs::path& file);

}  // namespace

PreviewTable preview_csv(const fs::path& file) {
  try {
    return read_csv_preview(file);
  } catch (const PreviewError&) {
    // Passed on unchanged, since the handler below would add the prefix a second time.
    throw;
  } catch (const std::exception& e) {
    throw PreviewError(std::string("failed to parse CSV: ") + e.what());
  }
}

PreviewTable preview_xlsx(const fs::path& file) {
  try {
    return read_xlsx_preview(file);
  } catch (const PreviewError&) {
    throw;
  } catch (const std::exception& e) {
    throw PreviewError(std::string("failed to parse XLSX: ") + e.what());
  }
}

namespace {

PreviewTable read_csv_preview(const fs::path& file) {
  const std::string bytes = read_text(file);
  std::string_view text = bytes;
  if (text.substr(0, csv::UTF8_BOM.size()) == csv::UTF8_BOM) text.remove_prefix(csv::UTF8_BOM.size());
  // The whole file is checked, so an invalid byte far below the last previewed row still refuses
  // it.
  if (!base::is_valid_utf8(text)) throw PreviewError("failed to parse CSV: the file is not valid UTF-8");
  PreviewTable out;
  std::size_t seen = 0;
  try {
    csv::read_csv_records(
        text,
        [&](std::vector<std::string>&& record) {
          nlohmann::ordered_json cells(std::move(record));
          // The first record becomes the header, even when it is a blank line with no fields.
          if (seen++ == 0) out.cols = std::move(cells);
          else out.rows.push_back(std::move(cells));
          // `seen` already counts this record, so the 100th is stored and then ends the parse: one
          // header and at most 99 data rows.
          return seen < PREVIEW_ROWS;
        },
        true);
  } catch (const csv::CsvError& e) {
    throw PreviewError(std::string("failed to parse CSV: ") + e.what());
  }
  return out;
}

PreviewTable read_xlsx_preview(const fs::path& file) {
  SheetRows sheet;
  try {
    XlsxLimits limits;
    limits.max_rows = PREVIEW_ROWS;
    sheet = read_active_sheet(file, limits);
  } catch (const XlsxError& e) {
    throw PreviewError(std::string("failed to parse XLSX: ") + e.what());
  }
  PreviewTable out;
  if (sheet.empty()) return out;
  bool band = false;
  // A lone row is taken as the header even if it holds a band word, so `sheet[header]` below
  // always exists.
  if (sheet.size() >= 2 && !sheet[0].empty()) {
    const std::string first = header_text(sheet[0][0]);
    // A substring match in capitals: "EMPLOYEE DETAILS" marks a band, "Employee" does not.
    for (auto word : kBandWords) band = band || first.find(word) != std::string::npos;
  }
  const std::size_t header = band ? 1 : 0;
  for (const auto& cell : sheet[header]) out.cols.push_back(header_text(cell));
  // The band row counts towards the limit, so a full sheet shows 98 data rows with a band and 99
  // without.
  for (std::size_t i = header + 1; i < sheet.size() && i < PREVIEW_ROWS; ++i) {
    nlohmann::ordered_json row = nlohmann::ordered_json::array();
    // Unlike the header, data cells keep the text of a zero or false value, which is real content
    // there.
    for (const auto& cell : sheet[i]) row.push_back(data_text(cell));
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace

}  // namespace talvo::app::service::delivery
