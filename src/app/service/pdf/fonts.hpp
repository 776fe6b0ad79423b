// Fonts of the PDF writer: the standard Helvetica faces for everything they can
// show (the WinAnsi repertoire), DejaVu Sans for every other character, and the
// widths the layout measures text with.
#pragma once

#include "base/utf8.hpp"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::service::pdf {

enum class Face : std::uint8_t { Helvetica, HelveticaBold, HelveticaOblique, HelveticaBoldOblique };

// The standard face name ("Helvetica-Bold" ...).
const char* face_name(Face f);
// The face with bold switched on (Helvetica → Helvetica-Bold, Oblique → BoldOblique).
Face bolder(Face f);

// A font the document needs is not on this machine.
struct FontMissing : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Folder of the DejaVu fonts; the Debian package fonts-dejavu-core puts them here.
// Tests may point it elsewhere; it is read when a document needs a fallback font.
void set_fallback_font_dir(std::filesystem::path dir);
std::filesystem::path fallback_font_dir();
// The DejaVu Sans file standing in for the face's style (regular, bold, oblique, bold oblique).
std::filesystem::path fallback_font_file(Face f);

// ---- UTF-8 ----

// The server's one decoder: every byte that starts no valid UTF-8 sequence (overlong forms,
// surrogates and values past U+10FFFF included) reads as U+FFFD.
using base::append_utf8;
using base::decode_utf8;
using base::repair_utf8;

// ---- Characters and widths ----

// The WinAnsi (code page 1252) byte of the character, or -1 when it has none.
int winansi_byte(char32_t cp);

// How one character is drawn: in the standard face, or in the fallback font
// (possibly as U+FFFD when the fallback lacks it too).
struct Glyph {
    bool fallback = false;
    char32_t cp = 0;       // the character actually drawn
    double width = 0;      // advance in thousandths of the type size
};
// Control characters come out as a blank. Throws FontMissing when the character
// needs a fallback font that is not installed.
Glyph glyph_for(Face f, char32_t cp);

// Width of the text (UTF-8) in points at the given size.
double text_width(Face f, std::string_view utf8, double size);

// A stretch of text drawn with one font: standard text as WinAnsi bytes,
// fallback text as UTF-8.
struct Run {
    bool fallback = false;
    std::string bytes;
    double width = 0;  // thousandths of the type size
};
std::vector<Run> split_runs(Face f, std::u32string_view text);

}  // namespace talvo::app::service::pdf
