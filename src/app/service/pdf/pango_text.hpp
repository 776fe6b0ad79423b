// The text layer under the PDF writer: Pango shapes (HarfBuzz), orders (FriBidi)
// and breaks text and picks a face for every character, Cairo draws it. The
// fontconfig set of the faces is shared by every thread; each thread lays text out
// on a font map and context of its own, since Pango's may not be used by two threads
// at once. A layout stays on the thread that made it. Internal to the PDF writer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/service/pdf/fonts.hpp"
#include "app/service/pdf/text_library.hpp"

namespace talvo::app::service::pdf::detail {

// This thread's context, one unit per point; built on first use and again after the
// font folder changed. Throws FontMissing when the document face is not installed.
PangoContext* context();

// Counts the changes of the font folder: a measurement made under another count may differ.
unsigned fonts_generation();

// The description of the face (families in fallback order, weight, style), without a size.
const PangoFontDescription* description(Face f);

// The text (valid UTF-8) with every character that no installed face can draw
// replaced by U+FFFD. Throws FontMissing naming the package whose face would draw
// a character when that package is not installed.
std::string drawable(std::string_view utf8);

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, Unref>;

// An empty layout on this thread's context: left to right, no width limit, lines broken
// at word boundaries first and inside a word only when the word alone is wider than
// the line.
LayoutPtr new_layout();

}  // namespace talvo::app::service::pdf::detail
