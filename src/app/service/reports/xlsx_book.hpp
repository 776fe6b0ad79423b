// A one-sheet XLSX workbook built with libxlsxwriter and returned as bytes.
//
// The library writes only to files, so every workbook lives in a private
// folder from mkdtemp (also the library's folder for its own temporary files);
// save() reads the finished file back and the folder is removed on every path.
// Every library call is checked: a failure throws XlsxError with the library's
// own text. Included only by the workbook writers.
#pragma once

#include <xlsxwriter.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvo::app::service::reports {

class XlsxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Everything a cell's look is made of; equal styles share one format.
struct CellStyle {
  std::string font_name;                  // empty: the writer's default face
  double font_size = 0;                   // 0: the writer's default size
  bool bold = false;
  std::optional<std::uint32_t> font_color;  // 0xRRGGBB
  std::optional<std::uint32_t> fill;        // solid fill, 0xRRGGBB
  std::uint8_t align = LXW_ALIGN_NONE;      // horizontal
  std::uint8_t valign = LXW_ALIGN_NONE;     // vertical
  bool wrap = false;
  std::optional<std::uint32_t> border;      // thin on all four sides, in this colour
  std::string num_format;                   // empty: general
  auto operator<=>(const CellStyle&) const = default;
};

// "#312e81" → 0x312E81.
std::uint32_t hex_colour(std::string_view hash_hex);

class XlsxBook {
 public:
  explicit XlsxBook(const std::string& sheet_title);
  ~XlsxBook();
  XlsxBook(const XlsxBook&) = delete;
  XlsxBook& operator=(const XlsxBook&) = delete;

  // The format of a style, made the first time the style is asked for.
  lxw_format* format(const CellStyle& style);

  // Rows and columns count from 0. Texts that are not valid UTF-8 are
  // repaired (U+FFFD) first; a text longer than a cell holds throws.
  void text(std::uint32_t row, std::uint16_t col, std::string_view s, lxw_format* fmt = nullptr);
  void number(std::uint32_t row, std::uint16_t col, double v, lxw_format* fmt = nullptr);
  void merge(std::uint32_t row, std::uint16_t first_col, std::uint16_t last_col, std::string_view s,
             lxw_format* fmt);
  void row_height(std::uint32_t row, double points);
  void col_width(std::uint16_t first_col, std::uint16_t last_col, double chars);

  // Finishes the workbook and returns the file's bytes; the book is spent.
  std::string save();

 private:
  void check(lxw_error err) const;

  std::filesystem::path dir_;
  std::string tmpdir_;  // kept alive for the library's options
  lxw_workbook* wb_ = nullptr;
  lxw_worksheet* ws_ = nullptr;
  std::map<CellStyle, lxw_format*> formats_;
};

}  // namespace talvo::app::service::reports
