/*
 * Builds a one-sheet workbook through libxlsxwriter and hands it back as a byte string. The
 * constructor makes the folder, the workbook and its sheet. The cell, row and column calls then
 * fill that sheet, with looks taken from format(), which keeps one library format per distinct
 * style. save() closes the workbook and reads the file back, after which the object can only be
 * destroyed; the destructor removes the folder.
 */
#include "app/service/reports/xlsx_book.hpp"

#include "app/service/pdf/fonts.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace talvo::app::service::reports {
namespace {

namespace fs = std::filesystem;

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

lxw_color_t lxw_colour(std::uint32_t rgb) {
  // The library reads 0 as "no colour"; black has a value of its own.
  return rgb == 0 ? static_cast<lxw_color_t>(LXW_COLOR_BLACK) : rgb;
}

}  // namespace

std::uint32_t hex_colour(std::string_view hash_hex) {
  if (!hash_hex.empty() && hash_hex.front() == '#') hash_hex.remove_prefix(1);
  // strtoul stops at the first character that is not a hex digit, so an empty text gives 0, which
  // is black. The string copy supplies the terminating NUL that a string_view does not promise.
  return static_cast<std::uint32_t>(std::strtoul(std::string(hash_hex).c_str(), nullptr, 16));
}

XlsxBook::XlsxBook(const std::string& sheet_title) {
  std::string tmpl = (fs::temp_directory_path() / "talvo-xlsx-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl must be writable and holds the real folder name
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot make a folder for the workbook");
  dir_ = tmpl;
  tmpdir_ = dir_.string();
  lxw_workbook_options options{};
  options.constant_memory = LXW_FALSE;
  options.tmpdir = tmpdir_.data();
  options.use_zip64 = LXW_FALSE;
  wb_ = workbook_new_opt((dir_ / "book.xlsx").c_str(), &options);
  // A constructor that throws gets no destructor call, so the folder, and further down the
  // workbook too, is released here by hand. The error_code form of remove_all keeps a failed
  // removal from replacing the XlsxError.
  if (wb_ == nullptr) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw XlsxError("workbook: the library could not create a workbook");
  }
  ws_ = workbook_add_worksheet(wb_, sheet_title.c_str());
  if (ws_ == nullptr) {
    lxw_workbook_free(wb_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw XlsxError("workbook: the library refused the sheet title " + sheet_title);
  }
}

XlsxBook::~XlsxBook() {
  // wb_ is null once save() has run; a book that was never saved is freed here without being
  // written.
  if (wb_ != nullptr) lxw_workbook_free(wb_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void XlsxBook::check(lxw_error err) const {
  if (err != LXW_NO_ERROR) throw XlsxError(std::string("workbook: ") + lxw_strerror(err));
}

// The returned pointer belongs to the workbook, so it must not be used after save() or in another
// book.
lxw_format* XlsxBook::format(const CellStyle& style) {
  if (const auto it = formats_.find(style); it != formats_.end()) return it->second;
  lxw_format* f = workbook_add_format(wb_);
  if (f == nullptr) throw XlsxError("workbook: the library could not add a format");
  if (!style.font_name.empty()) format_set_font_name(f, style.font_name.c_str());
  if (style.font_size > 0) format_set_font_size(f, style.font_size);
  if (style.bold) format_set_bold(f);
  if (style.font_color) format_set_font_color(f, lxw_colour(*style.font_color));
  if (style.fill) {
    format_set_pattern(f, LXW_PATTERN_SOLID);
    format_set_bg_color(f, lxw_colour(*style.fill));
  }
  if (style.align != LXW_ALIGN_NONE) format_set_align(f, style.align);
  // The library keeps horizontal and vertical alignment apart and tells them by value, so this
  // call does not undo the one before it.
  if (style.valign != LXW_ALIGN_NONE) format_set_align(f, style.valign);
  if (style.wrap) format_set_text_wrap(f);
  if (style.border) {
    format_set_border(f, LXW_BORDER_THIN);
    format_set_border_color(f, lxw_colour(*style.border));
  }
  if (!style.num_format.empty()) format_set_num_format(f, style.num_format.c_str());
  formats_.emplace(style, f);
  return f;
}

namespace {
// The text as a cell can hold it: valid UTF-8 and no NUL, which the file
// format cannot carry (the library would silently cut the text there).
std::string cell_text(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) throw XlsxError("workbook: a text holds a NUL character");
  // Plain ASCII is already valid UTF-8 and skips the repair.
  return is_ascii(s) ? std::string(s) : pdf::repair_utf8(s);
}
}  // namespace

void XlsxBook::text(std::uint32_t row, std::uint16_t col, std::string_view s, lxw_format* fmt) {
  const std::string clean = cell_text(s);
  check(worksheet_write_string(ws_, row, col, clean.c_str(), fmt));
}

void XlsxBook::number(std::uint32_t row, std::uint16_t col, double v, lxw_format* fmt) {
  check(worksheet_write_number(ws_, row, col, v, fmt));
}

void XlsxBook::merge(std::uint32_t row, std::uint16_t first_col, std::uint16_t last_col, std::string_view s,
                     lxw_format* fmt) {
  const std::string clean = cell_text(s);
  // The range stays within one row. The library refuses to merge a single cell, so first_col equal
  // to last_col ends in an XlsxError.
  check(worksheet_merge_range(ws_, row, first_col, row, last_col, clean.c_str(), fmt));
}

void XlsxBook::row_height(std::uint32_t row, double points) {
  check(worksheet_set_row(ws_, row, points, nullptr));
}

void XlsxBook::col_width(std::uint16_t first_col, std::uint16_t last_col, double chars) {
  check(worksheet_set_column(ws_, first_col, last_col, chars, nullptr));
}

std::string XlsxBook::save() {
  if (wb_ == nullptr) throw XlsxError("workbook: already saved");
  lxw_workbook* wb = wb_;
  // Cleared before the result is checked: if check() throws, the destructor must not free the
  // workbook a second time.
  wb_ = nullptr;  // workbook_close frees it whatever it returns
  check(workbook_close(wb));
  std::ifstream in(dir_ / "book.xlsx", std::ios::binary);
  if (!in) throw XlsxError("workbook: the saved file cannot be read back");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw XlsxError("workbook: the saved file cannot be read back");
  return bytes;
}

}  // namespace talvo::app::service::reports
