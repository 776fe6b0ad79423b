// Fonts of the PDF writer. The faces a document names (Helvetica and its bold and
// oblique forms) are drawn with Liberation Sans, whose widths match Helvetica's,
// so every width and line break of the layouts stays; characters it lacks come
// from the Noto faces, WenQuanYi Micro Hei or DejaVu Sans. Every face is embedded
// in the document as a subset. All faces come from Debian packages on this
// machine; none is fetched at run time.
#pragma once

#include "base/utf8.hpp"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvo::app::service::pdf {

enum class Face : std::uint8_t { Helvetica, HelveticaBold, HelveticaOblique, HelveticaBoldOblique };

// The face with bold switched on (Helvetica → Helvetica-Bold, Oblique → BoldOblique).
Face bolder(Face f);

// A font the document needs is not on this machine; the text names its Debian package.
struct FontMissing : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The folder holding the font packages' folders (liberation2, dejavu, noto, wqy);
// /usr/share/fonts/truetype unless set. Tests may point it elsewhere.
void set_font_dir(std::filesystem::path dir);
std::filesystem::path font_dir();

// Width in points of one line of text (UTF-8, no mark-up) at the given size.
double text_width(Face f, std::string_view utf8, double size);

// ---- UTF-8 ----

// The server's one decoder: every byte that starts no valid UTF-8 sequence (overlong forms,
// surrogates and values past U+10FFFF included) reads as U+FFFD.
using base::append_utf8;
using base::decode_utf8;
using base::repair_utf8;

}  // namespace talvo::app::service::pdf
