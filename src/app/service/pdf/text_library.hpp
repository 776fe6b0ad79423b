// The C libraries under the PDF writer (Pango, Cairo, fontconfig, GLib), loaded when a
// document is first made rather than when the program starts: they and the libraries they
// pull in take a good part of the program's start-up, and most runs make no document.
// Only their headers are used when building. After this header, a call such as
// pango_layout_new(ctx) goes through the loaded table, so the drawing code reads as the
// libraries' own documentation shows it. Include it after every other header of these
// libraries (it includes the ones the writer needs). Internal to the PDF writer.
#pragma once

#include <cairo-pdf.h>
#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

// Every function of these libraries the writer (and its benchmark, which draws lines of its
// own) calls, with the library that has it.
#define TALVO_PDF_TEXT_FUNCTIONS(X) \
    X(Glib, g_unichar_break_type) \
    X(Glib, g_unichar_ismark) \
    X(Gobject, g_object_unref) \
    X(Gobject, g_type_check_instance_cast) \
    X(Fontconfig, FcCharSetCreate) \
    X(Fontconfig, FcCharSetDestroy) \
    X(Fontconfig, FcCharSetHasChar) \
    X(Fontconfig, FcCharSetMerge) \
    X(Fontconfig, FcConfigAppFontAddFile) \
    X(Fontconfig, FcConfigCreate) \
    X(Fontconfig, FcConfigDestroy) \
    X(Fontconfig, FcConfigGetFonts) \
    X(Fontconfig, FcConfigParseAndLoadFromMemory) \
    X(Fontconfig, FcPatternGetCharSet) \
    X(Cairo, cairo_create) \
    X(Cairo, cairo_destroy) \
    X(Cairo, cairo_fill) \
    X(Cairo, cairo_font_options_create) \
    X(Cairo, cairo_font_options_destroy) \
    X(Cairo, cairo_font_options_set_hint_metrics) \
    X(Cairo, cairo_font_options_set_hint_style) \
    X(Cairo, cairo_line_to) \
    X(Cairo, cairo_move_to) \
    X(Cairo, cairo_pdf_surface_create_for_stream) \
    X(Cairo, cairo_rectangle) \
    X(Cairo, cairo_restore) \
    X(Cairo, cairo_save) \
    X(Cairo, cairo_set_line_width) \
    X(Cairo, cairo_set_scaled_font) \
    X(Cairo, cairo_set_source_rgb) \
    X(Cairo, cairo_show_page) \
    X(Cairo, cairo_show_text_glyphs) \
    X(Cairo, cairo_status) \
    X(Cairo, cairo_status_to_string) \
    X(Cairo, cairo_stroke) \
    X(Cairo, cairo_surface_destroy) \
    X(Cairo, cairo_surface_finish) \
    X(Cairo, cairo_surface_status) \
    X(Pango, pango_attr_foreground_new) \
    X(Pango, pango_attr_insert_hyphens_new) \
    X(Pango, pango_attr_list_insert) \
    X(Pango, pango_attr_list_new) \
    X(Pango, pango_attr_list_unref) \
    X(Pango, pango_attr_size_new_absolute) \
    X(Pango, pango_attr_weight_new) \
    X(Pango, pango_context_set_base_dir) \
    X(Pango, pango_context_set_language) \
    X(Pango, pango_context_set_round_glyph_positions) \
    X(Pango, pango_font_description_copy_static) \
    X(Pango, pango_font_description_free) \
    X(Pango, pango_font_description_from_string) \
    X(Pango, pango_font_description_set_absolute_size) \
    X(Pango, pango_font_description_set_style) \
    X(Pango, pango_font_description_set_weight) \
    X(Pango, pango_font_map_create_context) \
    X(Pango, pango_glyph_item_iter_init_start) \
    X(Pango, pango_glyph_item_iter_next_cluster) \
    X(Pango, pango_language_from_string) \
    X(Pango, pango_layout_get_extents) \
    X(Pango, pango_layout_get_line_count) \
    X(Pango, pango_layout_get_line_readonly) \
    X(Pango, pango_layout_get_text) \
    X(Pango, pango_layout_line_get_extents) \
    X(Pango, pango_layout_new) \
    X(Pango, pango_layout_set_attributes) \
    X(Pango, pango_layout_set_auto_dir) \
    X(Pango, pango_layout_set_font_description) \
    X(Pango, pango_layout_set_text) \
    X(Pango, pango_layout_set_width) \
    X(Pango, pango_layout_set_wrap) \
    X(PangoFt2, pango_fc_font_map_get_type) \
    X(PangoFt2, pango_fc_font_map_set_config) \
    X(PangoCairo, pango_cairo_context_set_font_options) \
    X(PangoCairo, pango_cairo_font_get_scaled_font) \
    X(PangoCairo, pango_cairo_font_get_type) \
    X(PangoCairo, pango_cairo_font_map_get_type) \
    X(PangoCairo, pango_cairo_font_map_new_for_font_type) \
    X(PangoCairo, pango_cairo_font_map_set_resolution) \
    X(PangoCairo, pango_cairo_show_layout_line)

namespace talvo::app::service::pdf::detail {

// The libraries, in the order they are loaded (each after the ones it needs).
enum class TextLib : unsigned char { Glib, Gobject, Fontconfig, Cairo, Pango, PangoFt2, PangoCairo };

// One pointer for each function in the list above, under the function's own name. The struct has
// to stand before the redefinitions below, which would otherwise rewrite its member names.
struct TextLibrary {
// The type comes from the library's own header, so a call with wrong arguments still fails to
// compile. decltype does not evaluate its operand, so naming the function here creates no
// link-time dependency on the library.
#define TALVO_PDF_TEXT_MEMBER(lib, name) decltype(&::name) name = nullptr;
    // A new function needs an entry in the list and a matching define below. With the entry alone,
    // a call would still refer to the library directly and need it at link time.
    TALVO_PDF_TEXT_FUNCTIONS(TALVO_PDF_TEXT_MEMBER)
#undef TALVO_PDF_TEXT_MEMBER
};

// The loaded functions. The first call loads the libraries (once, whichever thread calls
// first); throws PdfError naming the library and its Debian package when one cannot be
// loaded or lacks a function, on that call and every later one.
const TextLibrary& text_library();

}  // namespace talvo::app::service::pdf::detail

#ifndef TALVO_PDF_TEXT_LOADER
// These are macros without parameters, so the bare name is replaced wherever it appears, not only
// in calls. The preprocessor does not expand a name again inside its own expansion, so the last
// word stays the plain member name. A library header read after this point would have its
// declarations rewritten too, which is why this header must come last. The function takes a whole
// code point, not a byte of UTF-8.
#define g_unichar_break_type ::talvo::app::service::pdf::detail::text_library().g_unichar_break_type
#define g_unichar_ismark ::talvo::app::service::pdf::detail::text_library().g_unichar_ismark
// Each use goes through text_library(), which can throw. Releasing an object that was made through
// the table cannot meet that error, because the outcome of loading is settled at the first call.
#define g_object_unref ::talvo::app::service::pdf::detail::text_library().g_object_unref
// Seldom written out by hand: GLib's checked cast macros, such as PANGO_FC_FONT_MAP(), expand to
// it. They are expanded where they are used, so they too go through the table.
#define g_type_check_instance_cast ::talvo::app::service::pdf::detail::text_library().g_type_check_instance_cast
// The caller owns the new set and gives it back with FcCharSetDestroy.
#define FcCharSetCreate ::talvo::app::service::pdf::detail::text_library().FcCharSetCreate
#define FcCharSetDestroy ::talvo::app::service::pdf::detail::text_library().FcCharSetDestroy
#define FcCharSetHasChar ::talvo::app::service::pdf::detail::text_library().FcCharSetHasChar
// Adds the second set to the first in place, so the first must be a set the caller may change, not
// one borrowed from a pattern.
#define FcCharSetMerge ::talvo::app::service::pdf::detail::text_library().FcCharSetMerge
// Adds the file to the application fonts of the given configuration, which are kept apart from its
// system fonts. The result tells whether it worked.
#define FcConfigAppFontAddFile ::talvo::app::service::pdf::detail::text_library().FcConfigAppFontAddFile
#define FcConfigCreate ::talvo::app::service::pdf::detail::text_library().FcConfigCreate
#define FcConfigDestroy ::talvo::app::service::pdf::detail::text_library().FcConfigDestroy
// The returned set belongs to the configuration and must not be destroyed by the caller.
#define FcConfigGetFonts ::talvo::app::service::pdf::detail::text_library().FcConfigGetFonts
#define FcConfigParseAndLoadFromMemory ::talvo::app::service::pdf::detail::text_library().FcConfigParseAndLoadFromMemory
// The character set handed back is still the pattern's own: destroying it would damage the
// pattern, and it must not be used after the pattern is gone.
#define FcPatternGetCharSet ::talvo::app::service::pdf::detail::text_library().FcPatternGetCharSet
// Does not return null on failure. The error is kept in the context and has to be asked for with
// cairo_status. The context holds its own reference to the surface.
#define cairo_create ::talvo::app::service::pdf::detail::text_library().cairo_create
#define cairo_destroy ::talvo::app::service::pdf::detail::text_library().cairo_destroy
// Uses up the current path, as cairo_stroke does, so the next shape starts from an empty one.
#define cairo_fill ::talvo::app::service::pdf::detail::text_library().cairo_fill
#define cairo_font_options_create ::talvo::app::service::pdf::detail::text_library().cairo_font_options_create
#define cairo_font_options_destroy ::talvo::app::service::pdf::detail::text_library().cairo_font_options_destroy
// With metrics hinting off, advances are not rounded to whole device units, which suits output
// that is not tied to a pixel grid.
#define cairo_font_options_set_hint_metrics ::talvo::app::service::pdf::detail::text_library().cairo_font_options_set_hint_metrics
#define cairo_font_options_set_hint_style ::talvo::app::service::pdf::detail::text_library().cairo_font_options_set_hint_style
#define cairo_line_to ::talvo::app::service::pdf::detail::text_library().cairo_line_to
#define cairo_move_to ::talvo::app::service::pdf::detail::text_library().cairo_move_to
// Width and height are in points. The file is passed to a callback piece by piece, so whatever the
// callback writes to must live until the surface is finished.
#define cairo_pdf_surface_create_for_stream ::talvo::app::service::pdf::detail::text_library().cairo_pdf_surface_create_for_stream
#define cairo_rectangle ::talvo::app::service::pdf::detail::text_library().cairo_rectangle
// Needs a matching cairo_save; one too many puts the context into an error state. The current path
// is not part of what is saved and restored.
#define cairo_restore ::talvo::app::service::pdf::detail::text_library().cairo_restore
#define cairo_save ::talvo::app::service::pdf::detail::text_library().cairo_save
// The width is measured in the coordinates in force when the line is stroked, not when the width
// is set.
#define cairo_set_line_width ::talvo::app::service::pdf::detail::text_library().cairo_set_line_width
#define cairo_set_scaled_font ::talvo::app::service::pdf::detail::text_library().cairo_set_scaled_font
#define cairo_set_source_rgb ::talvo::app::service::pdf::detail::text_library().cairo_set_source_rgb
#define cairo_show_page ::talvo::app::service::pdf::detail::text_library().cairo_show_page
// Takes the UTF-8 text along with the glyphs and the clusters that link them, which lets a PDF
// reader search and copy the text.
#define cairo_show_text_glyphs ::talvo::app::service::pdf::detail::text_library().cairo_show_text_glyphs
// Errors stick: after the first one, drawing calls on the context do nothing, so one check after a
// run of calls is enough to notice it.
#define cairo_status ::talvo::app::service::pdf::detail::text_library().cairo_status
#define cairo_status_to_string ::talvo::app::service::pdf::detail::text_library().cairo_status_to_string
#define cairo_stroke ::talvo::app::service::pdf::detail::text_library().cairo_stroke
#define cairo_surface_destroy ::talvo::app::service::pdf::detail::text_library().cairo_surface_destroy
// May still send output to the stream callback, so the file is complete only after this call.
#define cairo_surface_finish ::talvo::app::service::pdf::detail::text_library().cairo_surface_finish
#define cairo_surface_status ::talvo::app::service::pdf::detail::text_library().cairo_surface_status
// Channels are 16-bit, from 0 to 65535, whereas Color holds fractions from 0 to 1.
#define pango_attr_foreground_new ::talvo::app::service::pdf::detail::text_library().pango_attr_foreground_new
#define pango_attr_insert_hyphens_new ::talvo::app::service::pdf::detail::text_library().pango_attr_insert_hyphens_new
// The list takes over the attribute, so the caller must not free it. Start and end are byte
// offsets into the UTF-8 text, not character counts: after "é" the next character begins at 2.
#define pango_attr_list_insert ::talvo::app::service::pdf::detail::text_library().pango_attr_list_insert
#define pango_attr_list_new ::talvo::app::service::pdf::detail::text_library().pango_attr_list_new
// A layout holds its own reference to the list it was given, so the caller still has to drop the
// one from pango_attr_list_new.
#define pango_attr_list_unref ::talvo::app::service::pdf::detail::text_library().pango_attr_list_unref
// Sizes are in Pango units, 1024 to one device unit, so a size of 10 is passed as 10240.
#define pango_attr_size_new_absolute ::talvo::app::service::pdf::detail::text_library().pango_attr_size_new_absolute
#define pango_attr_weight_new ::talvo::app::service::pdf::detail::text_library().pango_attr_weight_new
#define pango_context_set_base_dir ::talvo::app::service::pdf::detail::text_library().pango_context_set_base_dir
#define pango_context_set_language ::talvo::app::service::pdf::detail::text_library().pango_context_set_language
// Pango rounds glyph positions to whole units unless this is turned off.
#define pango_context_set_round_glyph_positions ::talvo::app::service::pdf::detail::text_library().pango_context_set_round_glyph_positions
// The copy shares the family string with the original, so the original must outlive it and keep
// its family unchanged.
#define pango_font_description_copy_static ::talvo::app::service::pdf::detail::text_library().pango_font_description_copy_static
#define pango_font_description_free ::talvo::app::service::pdf::detail::text_library().pango_font_description_free
#define pango_font_description_from_string ::talvo::app::service::pdf::detail::text_library().pango_font_description_from_string
// An absolute size is in device units and is not scaled by the font map's resolution, unlike a
// size in points.
#define pango_font_description_set_absolute_size ::talvo::app::service::pdf::detail::text_library().pango_font_description_set_absolute_size
#define pango_font_description_set_style ::talvo::app::service::pdf::detail::text_library().pango_font_description_set_style
#define pango_font_description_set_weight ::talvo::app::service::pdf::detail::text_library().pango_font_description_set_weight
#define pango_font_map_create_context ::talvo::app::service::pdf::detail::text_library().pango_font_map_create_context
// Returns false when the item has no clusters, so the result must be checked before the first
// cluster is used.
#define pango_glyph_item_iter_init_start ::talvo::app::service::pdf::detail::text_library().pango_glyph_item_iter_init_start
#define pango_glyph_item_iter_next_cluster ::talvo::app::service::pdf::detail::text_library().pango_glyph_item_iter_next_cluster
// The result belongs to Pango and is not freed.
#define pango_language_from_string ::talvo::app::service::pdf::detail::text_library().pango_language_from_string
#define pango_layout_get_extents ::talvo::app::service::pdf::detail::text_library().pango_layout_get_extents
#define pango_layout_get_line_count ::talvo::app::service::pdf::detail::text_library().pango_layout_get_line_count
// The line must not be modified, and the pointer holds only until the layout's text, attributes or
// settings change.
#define pango_layout_get_line_readonly ::talvo::app::service::pdf::detail::text_library().pango_layout_get_line_readonly
// The string belongs to the layout and is replaced when new text is set.
#define pango_layout_get_text ::talvo::app::service::pdf::detail::text_library().pango_layout_get_text
// The rectangle is relative to the baseline, with y counting downwards, so its top is normally
// negative.
#define pango_layout_line_get_extents ::talvo::app::service::pdf::detail::text_library().pango_layout_line_get_extents
#define pango_layout_new ::talvo::app::service::pdf::detail::text_library().pango_layout_new
#define pango_layout_set_attributes ::talvo::app::service::pdf::detail::text_library().pango_layout_set_attributes
// Automatic direction is on by default and takes the base direction from the text itself; turned
// off, the context's direction counts.
#define pango_layout_set_auto_dir ::talvo::app::service::pdf::detail::text_library().pango_layout_set_auto_dir
#define pango_layout_set_font_description ::talvo::app::service::pdf::detail::text_library().pango_layout_set_font_description
// The length is in bytes, or -1 for text that ends in a zero byte. The layout keeps a copy.
#define pango_layout_set_text ::talvo::app::service::pdf::detail::text_library().pango_layout_set_text
// The width is in Pango units, so 100 becomes 102400; -1 removes the limit, and the wrap mode then
// has no effect.
#define pango_layout_set_width ::talvo::app::service::pdf::detail::text_library().pango_layout_set_width
#define pango_layout_set_wrap ::talvo::app::service::pdf::detail::text_library().pango_layout_set_wrap
// Reached through the PANGO_TYPE_FC_FONT_MAP and cast macros, as are the two other get_type
// functions below.
#define pango_fc_font_map_get_type ::talvo::app::service::pdf::detail::text_library().pango_fc_font_map_get_type
#define pango_fc_font_map_set_config ::talvo::app::service::pdf::detail::text_library().pango_fc_font_map_set_config
// The context copies the options, so the caller may destroy its own afterwards.
#define pango_cairo_context_set_font_options ::talvo::app::service::pdf::detail::text_library().pango_cairo_context_set_font_options
// The scaled font stays the property of the Pango font and must not be destroyed by the caller.
#define pango_cairo_font_get_scaled_font ::talvo::app::service::pdf::detail::text_library().pango_cairo_font_get_scaled_font
#define pango_cairo_font_get_type ::talvo::app::service::pdf::detail::text_library().pango_cairo_font_get_type
#define pango_cairo_font_map_get_type ::talvo::app::service::pdf::detail::text_library().pango_cairo_font_map_get_type
// Gives null when Cairo was built without support for the asked font type. Otherwise the caller
// owns the map.
#define pango_cairo_font_map_new_for_font_type ::talvo::app::service::pdf::detail::text_library().pango_cairo_font_map_new_for_font_type
// Sets how many device units a point-sized font gets: at 72 dots per inch one unit equals one
// point.
#define pango_cairo_font_map_set_resolution ::talvo::app::service::pdf::detail::text_library().pango_cairo_font_map_set_resolution
// Draws with the left end of the baseline at the current point, so a cairo_move_to has to come
// first.
#define pango_cairo_show_layout_line ::talvo::app::service::pdf::detail::text_library().pango_cairo_show_layout_line
#endif
