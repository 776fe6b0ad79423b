/*
 * Lays out paragraphs, rules and tables on pages and draws them into a PDF through Pango and
 * Cairo. build wraps the elements to the frame width and places them on pages first, then draws
 * the pages, so the finisher can be told the page count. An element must be wrapped before it is
 * drawn, because draw reads the lines, widths and heights that wrap stored. Layout coordinates
 * count upward from the bottom of the page, and PageCanvas and Paragraph::draw turn them over for
 * Cairo. Each thread keeps recent line breaks and short layouts for reuse.
 */
#include "app/service/pdf/layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "app/service/pdf/pango_text.hpp"

namespace talvo::app::service::pdf {

namespace {

// Slack in points for comparing summed heights, so that rounding in the sums does not push an
// element that fits exactly to the next page.
constexpr double kEps = 1e-6;
constexpr std::size_t kMeasuredTexts = 4096;  // texts whose lines a thread keeps
constexpr std::size_t kKeptLayouts = 512;     // short texts whose layouts a thread keeps
constexpr std::size_t kShortText = 40;        // bytes of a text whose layout may be kept

// What a thread keeps of the texts it laid out lately: the lines of each at its width,
// and the layouts of short ones, which table cells repeat page after page (dates, times,
// codes). Both are bounded, so a long document takes no more than a short one; both go
// when the fonts change.
struct Recent {
    // The font generation starts at 1, so 0 stands for a store not yet used and the first call of
    // recent() stamps the current number.
    unsigned generation = 0;
    std::unordered_map<std::string, std::vector<Line>> lines;
    std::unordered_map<std::string, detail::LayoutPtr> layouts;
};

// Gives this thread's store, emptied first if the font folder changed since the last use: the kept
// layouts belong to the old font map, and the kept lines were measured with its faces. Being
// thread-local, the store needs no lock.
Recent& recent() {
    thread_local Recent r;
    const unsigned generation = detail::fonts_generation();
    if (r.generation != generation) {
        r.lines.clear();
        r.layouts.clear();
        r.generation = generation;
    }
    return r;
}

std::string pt(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Control characters count as blanks too. The no-break space U+00A0 lies just past the second
// range, so it is kept as a visible character and is not merged with its neighbours.
bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c < 0x20 || (c >= 0x7F && c < 0xA0); }

constexpr char32_t kZeroWidthSpace = 0x200B;

// Characters that line breaking or clustering joins to the character before them:
// combining marks and what breaks like them (direction marks and embeddings, variation
// selectors), the joiners, tags and skin-tone modifiers.
bool joins_preceding(char32_t c) {
    const GUnicodeBreakType type = g_unichar_break_type(c);
    return g_unichar_ismark(c) || type == G_UNICODE_BREAK_COMBINING_MARK ||
           type == G_UNICODE_BREAK_ZERO_WIDTH_JOINER || c == 0x200C || (c >= 0xFF9E && c <= 0xFF9F) ||
           (c >= 0xE0020 && c <= 0xE007F) || (c >= 0x1F3FB && c <= 0x1F3FF);
}

// Pango positions are integers, PANGO_SCALE (1024) to the point: 1536 reads as 1.5.
double from_pango(int v) { return static_cast<double>(v) / PANGO_SCALE; }

// Maps a channel from 0..1 to Pango's 16 bits, clamping first so that the cast cannot overflow:
// 0.5 becomes 32768, and 1.2 becomes 65535.
guint16 channel(double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); }

void set_source(_cairo* cr, Color c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// The characters of a UTF-8 text in reverse order.
std::string reversed(std::string_view utf8) {
    // Reversed by code point rather than by byte, which keeps each multi-byte sequence whole.
    std::u32string cps = decode_utf8(utf8);
    std::reverse(cps.begin(), cps.end());
    std::string out;
    for (char32_t c : cps) append_utf8(out, c);
    return out;
}

// Draws one laid-out line with its baseline starting at (x, y) (Cairo's coordinates,
// y down). Glyphs go into the file in the order they stand on the page, left to
// right, each tied to the characters it shows; a right-to-left run's characters are
// tied in that visual order too, which is how text extraction (pdftotext and other
// readers that apply the bidirectional algorithm) expects a page and reads back the
// stored order.
void show_line(_cairo* cr, PangoLayoutLine* line, double x, double y) {
    const char* text = pango_layout_get_text(line->layout);
    std::vector<cairo_glyph_t> glyphs;
    std::vector<cairo_text_cluster_t> clusters;
    std::string chars;
    struct Cluster {
        int g0, g1;              // glyphs [g0, g1) in visual order
        std::string_view chars;  // in stored order
    };
    std::vector<Cluster> order;
    double run_x = x;
    for (GSList* l = line->runs; l != nullptr; l = l->next) {
        auto* run = static_cast<PangoGlyphItem*>(l->data);
        const PangoGlyphString* gs = run->glyphs;
        // In the bidirectional algorithm odd embedding levels run right to left and even ones left
        // to right.
        const bool rtl = (run->item->analysis.level % 2) != 0;

        order.clear();
        PangoGlyphItemIter it;
        for (gboolean more = pango_glyph_item_iter_init_start(&it, run, text); more;
             more = pango_glyph_item_iter_next_cluster(&it)) {
            // In a right-to-left run the iterator walks the glyphs backwards: start_glyph is the
            // last glyph of the cluster and end_glyph lies one before its first. A start of 4 and
            // an end of 2 thus give [3, 5), the glyphs 3 and 4.
            const int g0 = rtl ? it.end_glyph + 1 : it.start_glyph;
            const int g1 = rtl ? it.start_glyph + 1 : it.end_glyph;
            order.push_back({g0, g1, std::string_view(text + it.start_index,
                                                      static_cast<std::size_t>(it.end_index - it.start_index))});
        }
        // The iterator follows the stored order; turned round, the clusters follow the glyphs from
        // left to right.
        if (rtl) std::reverse(order.begin(), order.end());

        // Positions are worked out for every glyph of the run, also those skipped below, so that
        // an empty glyph still takes up its width. The x offset shifts its own glyph only and is
        // not added to the advance.
        std::vector<double> gx(static_cast<std::size_t>(gs->num_glyphs));
        int advance = 0;
        for (int g = 0; g < gs->num_glyphs; ++g) {
            gx[static_cast<std::size_t>(g)] = run_x + from_pango(advance + gs->glyphs[g].geometry.x_offset);
            advance += gs->glyphs[g].geometry.width;
        }

        glyphs.clear();
        clusters.clear();
        chars.clear();
        std::string carried;  // characters of a cluster that draws no glyph, joined to the next
        for (const Cluster& c : order) {
            std::string piece = carried + (rtl ? reversed(c.chars) : std::string(c.chars));
            int n = 0;
            for (int g = c.g0; g < c.g1; ++g) {
                const PangoGlyphInfo& gi = gs->glyphs[g];
                // An empty glyph draws nothing, and the unknown flag marks a character without a
                // face, whose value is no glyph index of the font.
                if (gi.glyph == PANGO_GLYPH_EMPTY || (gi.glyph & PANGO_GLYPH_UNKNOWN_FLAG) != 0) continue;
                glyphs.push_back({gi.glyph, gx[static_cast<std::size_t>(g)], y + from_pango(gi.geometry.y_offset)});
                ++n;
            }
            // A cluster that draws nothing hands its characters to the next one that does, so they
            // still reach the text tied to the page.
            if (n == 0) {
                carried = std::move(piece);
                continue;
            }
            carried.clear();
            chars += piece;
            // Cairo requires the byte and glyph counts of the clusters to add up exactly to the
            // lengths of chars and glyphs, and puts the context into an error state otherwise.
            clusters.push_back({static_cast<int>(piece.size()), n});
        }
        // Characters left over at the end of the run have no next cluster to join, so they go to
        // the last one drawn. When the run drew no glyph at all, they are dropped.
        if (!carried.empty() && !clusters.empty()) {
            chars += carried;
            clusters.back().num_bytes += static_cast<int>(carried.size());
        }

        if (!glyphs.empty()) {
            // The loop runs to the end of the list, so the last foreground attribute decides.
            // Without one, the colour the caller set stays in force.
            const PangoAttrColor* colour = nullptr;
            for (GSList* a = run->item->analysis.extra_attrs; a != nullptr; a = a->next) {
                const auto* attr = static_cast<const PangoAttribute*>(a->data);
                if (attr->klass->type == PANGO_ATTR_FOREGROUND) colour = reinterpret_cast<const PangoAttrColor*>(attr);
            }
            // Saved and restored around each run, so that its colour and font do not carry over to
            // the next one.
            cairo_save(cr);
            if (colour != nullptr) {
                cairo_set_source_rgb(cr, colour->color.red / 65535.0, colour->color.green / 65535.0,
                                     colour->color.blue / 65535.0);
            }
            cairo_set_scaled_font(cr, pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(run->item->analysis.font)));
            // The flags stay 0, without Cairo's backward flag, because the clusters of a
            // right-to-left run and their characters were already put in glyph order above.
            cairo_show_text_glyphs(cr, chars.data(), static_cast<int>(chars.size()), glyphs.data(),
                                   static_cast<int>(glyphs.size()), clusters.data(), static_cast<int>(clusters.size()),
                                   static_cast<cairo_text_cluster_flags_t>(0));
            cairo_restore(cr);
        }
        // Added even when the run drew nothing, so that the following run keeps its place.
        run_x += from_pango(advance);
    }
}

}  // namespace

// ---------------------------------------------------------------- Paragraph

// The text as Pango gets it, with the look of each piece. Only this is kept between
// laying a paragraph out and drawing it: a Pango layout holds a hundred times more,
// so one lives only while its paragraph is measured or drawn.
struct Paragraph::Text {
    // The look of the bytes [start, end) of shown. An unset size or colour leaves the paragraph's
    // own in force.
    struct Look {
        guint start, end;
        bool bold;
        std::optional<double> size;
        std::optional<Color> color;
    };
    std::string shown;
    std::vector<Look> looks;

    // Null when there is nothing to show.
    static std::unique_ptr<Text> prepare(const std::vector<Span>& spans);
    // What decides the lines of the text at a width, as bytes.
    std::string key(const ParagraphStyle& style, double avail) const;
    // The layout of the text broken for the width, on this thread's context.
    detail::LayoutPtr layout(const ParagraphStyle& style, double avail) const;
};

// Works in two steps, because the byte offsets of the looks can move. The first collapses blanks
// and notes which bytes come from which span; the second passes each piece through drawable and
// takes the offsets again from shown. A two-byte character replaced by U+FFFD, for instance, grows
// to three bytes and shifts all that follows.
std::unique_ptr<Paragraph::Text> Paragraph::Text::prepare(const std::vector<Span>& spans) {
    // The text as Pango gets it: runs of white space as one blank, none at the start
    // or end of a line, a forced break as a new line; each span's look as attributes.
    std::string text;
    struct Piece {
        std::size_t from, to;
        const Span* span;
    };
    std::vector<Piece> pieces;
    // Adds one character and stretches the last piece over it when the span is the same and the
    // piece ends here; otherwise it opens a new piece. The pieces therefore stand in text order
    // without overlapping.
    auto put = [&](char32_t c, const Span* sp) {
        const std::size_t at = text.size();
        append_utf8(text, c);
        if (pieces.empty() || pieces.back().span != sp || pieces.back().to != at) pieces.push_back({at, at, sp});
        pieces.back().to = text.size();
    };
    // The span of the latest blank that is not yet written. It is written only once a visible
    // character follows on the same line, which drops blanks at a line's end. Several blanks in a
    // row, even from different spans, become one with the look of the last.
    const Span* pending_space = nullptr;
    bool line_empty = true, any_break = false;
    for (const Span& s : spans) {
        if (s.line_break) {
            text.push_back('\n');
            pending_space = nullptr;
            line_empty = true;
            any_break = true;
            continue;
        }
        for (char32_t c : s.text) {
            if (is_blank(c)) {
                // Blanks before the first visible character of a line are forgotten.
                if (!line_empty) pending_space = &s;
                continue;
            }
            if (pending_space != nullptr) {
                put(U' ', pending_space);
                // A mark after a blank would make one cluster with it, which the line
                // cannot break before nor leave out at its end: the mark stands on its
                // own behind a zero-width space, after which the line may break.
                if (joins_preceding(c)) put(kZeroWidthSpace, pending_space);
            }
            pending_space = nullptr;
            put(c, &s);
            line_empty = false;
        }
    }
    // Blanks alone leave the text empty, but a lone forced break does not: it makes one empty line
    // with a height.
    if (text.empty() && !any_break) return nullptr;  // nothing to show

    auto out = std::make_unique<Text>();
    // Characters no installed face has become U+FFFD, piece by piece so the looks stay.
    std::string& shown = out->shown;
    std::size_t copied = 0;
    // Copies what lies between the pieces, which is only the new lines of forced breaks, as those
    // belong to no span's look.
    auto copy_plain = [&](std::size_t upto) {
        if (upto > copied) shown += detail::drawable(std::string_view(text).substr(copied, upto - copied));
        copied = upto;
    };
    for (const Piece& p : pieces) {
        copy_plain(p.from);
        const std::size_t start = shown.size();
        shown += detail::drawable(std::string_view(text).substr(p.from, p.to - p.from));
        copied = p.to;
        // A piece without a look of its own needs no entry, as the paragraph's style already
        // covers it.
        if (p.span->bold || p.span->size || p.span->color) {
            out->looks.push_back(
                {static_cast<guint>(start), static_cast<guint>(shown.size()), p.span->bold, p.span->size, p.span->color});
        }
    }
    copy_plain(text.size());
    return out;
}

// Equal keys must mean interchangeable lines and layouts, so whatever wrap and layout() read has
// to go in. The colours of the looks are included because a kept layout carries them as
// attributes. The paragraph's own alignment and colour are left out, since draw applies them anew
// at each call. A new style field that changes the measuring must be added here.
std::string Paragraph::Text::key(const ParagraphStyle& style, double avail) const {
    std::string k;
    auto put = [&k](const auto& v) { k.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(style.face);
    put(style.size);
    put(style.leading);
    put(avail);
    for (const Look& look : looks) {
        put(look.start);
        put(look.end);
        put(look.bold);
        // An unset size or colour goes in as -1, so that each look takes the same number of bytes
        // whether set or not.
        put(look.size.value_or(-1));
        const Color c = look.color.value_or(Color{-1, -1, -1});
        put(c.r);
        put(c.g);
        put(c.b);
    }
    put(looks.size());
    k += shown;
    return k;
}

// Builds a fresh layout that the caller owns. Inserted attributes belong to the list; the layout
// takes its own reference to the list and its own copy of the font description, which is why both
// are released here.
detail::LayoutPtr Paragraph::Text::layout(const ParagraphStyle& style, double avail) const {
    PangoAttrList* attrs = pango_attr_list_new();
    // A word broken inside gets no hyphen: the text reads back as it is stored.
    pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
    for (const Look& look : looks) {
        // Offsets are bytes of shown, the unit in which Pango counts attribute ranges.
        auto add = [&](PangoAttribute* a) {
            a->start_index = look.start;
            a->end_index = look.end;
            pango_attr_list_insert(attrs, a);
        };
        if (look.bold) add(pango_attr_weight_new(PANGO_WEIGHT_BOLD));
        // Sizes are rounded to whole Pango units: 9.5 points become 9728.
        if (look.size) add(pango_attr_size_new_absolute(static_cast<int>(std::lround(*look.size * PANGO_SCALE))));
        if (look.color) add(pango_attr_foreground_new(channel(look.color->r), channel(look.color->g), channel(look.color->b)));
    }
    detail::LayoutPtr l = detail::new_layout();
    PangoFontDescription* d = pango_font_description_copy_static(detail::description(style.face));
    pango_font_description_set_absolute_size(d, style.size * PANGO_SCALE);
    pango_layout_set_font_description(l.get(), d);
    pango_font_description_free(d);
    pango_layout_set_text(l.get(), shown.data(), static_cast<int>(shown.size()));
    pango_layout_set_attributes(l.get(), attrs);
    pango_attr_list_unref(attrs);
    // Rounded down so that Pango is not given more room than avail, and kept at 0 or above because
    // a width of -1 would switch wrapping off.
    pango_layout_set_width(l.get(), static_cast<int>(std::floor(std::max(0.0, avail) * PANGO_SCALE)));
    return l;
}

// Only parses the mark-up. The lines are made by wrap, and until then draw does nothing.
Paragraph::Paragraph(std::string_view markup, ParagraphStyle style) : style_(style), spans_(parse_markup(markup)) {}

Paragraph::~Paragraph() = default;

std::string Paragraph::describe() const {
    std::string text;
    for (const Span& s : spans_) {
        for (char32_t c : s.text) {
            // Tested before each whole character, so none is cut in two, and the text ends at 43
            // bytes at most: 39 plus one character of four.
            if (text.size() >= 40) break;
            append_utf8(text, c);
        }
    }
    return "paragraph \"" + text + (text.size() >= 40 ? "…\"" : "\"");
}

double Paragraph::height() const {
    double h = 0;
    for (const Line& l : lines_) h += l.height;
    return h;
}

// Breaks the text at avail points, stores the lines and returns their total height. Lines measured
// lately on this thread for the same key are copied from its store; otherwise a temporary layout
// is built, read line by line and let go.
double Paragraph::wrap(double avail) {
    // The same width gives the same lines, so a repeated call costs only the sum.
    if (avail == avail_) return height();
    avail_ = avail;
    lines_.clear();

    // The prepared text does not depend on the width, so it is made once and serves later widths
    // too.
    if (!text_) {
        text_ = Text::prepare(spans_);
        if (!text_) return 0;  // nothing to show: no lines
    }

    Recent& measured = recent();
    // A full store is emptied as a whole before the lookup, which costs some repeated measuring
    // and keeps no order of use.
    if (measured.lines.size() >= kMeasuredTexts) measured.lines.clear();
    std::string key = text_->key(style_, avail);
    if (const auto hit = measured.lines.find(key); hit != measured.lines.end()) {
        lines_ = hit->second;
        return height();
    }

    detail::LayoutPtr layout = text_->layout(style_, avail);
    PangoLayout* l = layout.get();
    const char* chars = pango_layout_get_text(l);
    const int n = pango_layout_get_line_count(l);
    // A forced break at the very end ends the last line; Pango starts an empty one after it.
    const std::size_t len = std::char_traits<char>::length(chars);
    // For "a\n" Pango counts two lines and this keeps one; for "a\n\n" it counts three and this
    // keeps two, so an empty line that was asked for stays.
    const int ours = (len > 0 && chars[len - 1] == '\n') ? n - 1 : n;
    for (int i = 0; i < ours; ++i) {
        PangoLayoutLine* pl = pango_layout_get_line_readonly(l, i);
        PangoRectangle logical;
        pango_layout_line_get_extents(pl, nullptr, &logical);
        Line line;
        line.width = from_pango(logical.width);
        const double natural = from_pango(logical.height);
        // A line holding a larger span grows beyond the leading instead of running into its
        // neighbours.
        line.height = std::max(style_.leading, natural);
        // The distance from the top of the line down to its baseline. logical.y is negative, the
        // ascent above the baseline, and spare leading is split evenly above and below. With a
        // leading of 12, a natural height of 10 and a logical.y of -8, this gives 1 + 8 = 9.
        line.baseline = (line.height - natural) / 2 - from_pango(logical.y);
        std::string t(chars + pl->start_index, static_cast<std::size_t>(pl->length));
        // The zero-width spaces put behind blanks are ours, not the text's.
        if (pl->start_index > 0 && chars[pl->start_index - 1] == ' ' && t.starts_with("\u200B")) t.erase(0, 3);
        // Steps past the blank first and then erases the three bytes of the zero-width space, so
        // the blank itself stays.
        for (std::size_t at = 0; (at = t.find(" \u200B", at)) != std::string::npos;) t.erase(++at, 3);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\n')) t.pop_back();
        line.text = std::move(t);
        lines_.push_back(std::move(line));
    }
    measured.lines.emplace(std::move(key), lines_);
    return height();
}

std::vector<std::string> Paragraph::line_texts() const {
    std::vector<std::string> out;
    for (const Line& l : lines_) out.push_back(l.text);
    return out;
}

// Draws the stored lines downward from top, where the look of a table cell wins over the
// paragraph's own alignment and colour.
void Paragraph::draw(PageCanvas& c, double x, double top, const CellLook& look) const {
    if (lines_.empty() || !text_) return;
    const Align align = look.align.value_or(style_.align);
    _cairo* cr = c.cairo();
    set_source(cr, look.color.value_or(style_.color));
    // Laid out again at the measured width (the same text on the same faces breaks the
    // same), unless this thread still has the layout of so short a text.
    Recent& kept = recent();
    std::string key = text_->key(style_, avail_);
    // Owns a layout that is too long to keep. When a short one moves into the store, l still
    // points to the same object, now owned there.
    detail::LayoutPtr own;
    PangoLayout* l = nullptr;
    if (const auto hit = kept.layouts.find(key); hit != kept.layouts.end()) {
        l = hit->second.get();
    } else {
        own = text_->layout(style_, avail_);
        l = own.get();
        if (text_->shown.size() <= kShortText) {
            // Emptied before the new layout goes in, because clearing afterwards would free the
            // one l points to.
            if (kept.layouts.size() >= kKeptLayouts) kept.layouts.clear();
            kept.layouts.emplace(std::move(key), std::move(own));
        }
    }
    // The empty line Pango adds after a final forced break has no entry in lines_, so the smaller
    // count leaves it out.
    const std::size_t n = std::min(lines_.size(), static_cast<std::size_t>(pango_layout_get_line_count(l)));
    double line_top = top;
    for (std::size_t i = 0; i < n; ++i) {
        const Line& line = lines_[i];
        double off = 0;
        // Lines are shifted here by their measured width: at a width of 200, a line of 150 moves
        // 25 to be centred and 50 to stand right.
        if (align == Align::Center) off = (avail_ - line.width) / 2;
        else if (align == Align::Right) off = avail_ - line.width;
        PangoLayoutLine* pl = pango_layout_get_line_readonly(l, static_cast<int>(i));
        PangoRectangle logical;
        pango_layout_line_get_extents(pl, nullptr, &logical);
        // Taking off logical.x puts the logical left edge of the line at the wanted x. The
        // baseline is turned over for Cairo: on a page 842 high, a line top of 800 and a baseline
        // of 9 give 842 - 791 = 51.
        show_line(cr, pl, x + off - from_pango(logical.x), c.page_height() - (line_top - line.baseline));
        line_top -= line.height;
    }
}

// ---------------------------------------------------------------- Rule

void Rule::draw(PageCanvas& c, double x, double top, const CellLook&) const {
    // A stroke lies half on each side of its path, so the path runs half the thickness below top
    // and the rule fills exactly the space from top to top - t_.
    c.line(x, top - t_ / 2, x + w_, top - t_ / 2, t_, color_);
}

// ---------------------------------------------------------------- Table

Table::Table(std::vector<std::vector<Cell>> rows, std::vector<std::optional<double>> col_widths, int repeat_rows,
             std::string name)
    : rows_(std::move(rows)), given_(std::move(col_widths)), name_(std::move(name)) {
    for (const auto& r : rows_) ncols_ = std::max(ncols_, static_cast<int>(r.size()));
    ncols_ = std::max(ncols_, static_cast<int>(given_.size()));
    if (rows_.empty() || ncols_ == 0) throw PdfError("PDF writer: " + describe() + " has no rows or no columns");
    for (auto& r : rows_) r.resize(static_cast<std::size_t>(ncols_));
    given_.resize(static_cast<std::size_t>(ncols_));
    // Held within the rows there are, since slice_height and draw_slice use it to index them.
    repeat_ = std::clamp(repeat_rows, 0, static_cast<int>(rows_.size()));
    attrs_.resize(rows_.size() * static_cast<std::size_t>(ncols_));
}

// Turns a range into plain inclusive indices clipped to the table. Negative values count from the
// end, with -1 as the last: in a table of 5 rows, rows 1 to -1 become 1 to 4.
std::optional<Range> Table::norm(Range r) const {
    const int nr = static_cast<int>(rows_.size());
    auto from_end = [](int v, int n) { return v < 0 ? n + v : v; };
    Range o{from_end(r.c0, ncols_), from_end(r.r0, nr), from_end(r.c1, ncols_), from_end(r.r1, nr)};
    // A range starting past the last row or column, or ending before the first, covers nothing.
    o.c0 = std::max(o.c0, 0);
    o.r0 = std::max(o.r0, 0);
    o.c1 = std::min(o.c1, ncols_ - 1);
    o.r1 = std::min(o.r1, nr - 1);
    if (o.c0 > o.c1 || o.r0 > o.r1) return std::nullopt;
    return o;
}

// Joins the cells c0 to c1 of one row. The first stores its last column in span_to and stands for
// them all; the others are marked covered, and measuring and drawing skip them. A range of a
// single column changes nothing.
Table& Table::span(int c0, int c1, int row) {
    const auto r = norm(Range{c0, row, c1, row});
    if (!r || r->c1 == r->c0) return *this;
    attr(r->c0, r->r0).span_to = r->c1;
    for (int c = r->c0 + 1; c <= r->c1; ++c) attr(c, r->r0).covered = true;
    return *this;
}

Table& Table::background(Range rg, Color col) {
    const auto nr = norm(rg);
    if (!nr) return *this;
    const Range r = *nr;
    for (int y = r.r0; y <= r.r1; ++y)
        for (int x = r.c0; x <= r.c1; ++x) attr(x, y).bg = col;
    return *this;
}

Table& Table::row_backgrounds(Range rg, std::vector<Color> cycle) {
    if (cycle.empty()) return *this;
    const auto nr = norm(rg);
    if (!nr) return *this;
    const Range r = *nr;
    // The cycle starts at the first row of the range, not of the table: with two colours over rows
    // 1 to 4, rows 1 and 3 get the first.
    for (int y = r.r0; y <= r.r1; ++y)
        for (int x = r.c0; x <= r.c1; ++x) attr(x, y).bg = cycle[static_cast<std::size_t>(y - r.r0) % cycle.size()];
    return *this;
}

// Negative indices are resolved now, against the whole table, and draw_rows later finds which of
// those rows are on the page. Commands keep the order of the calls, so a later line is drawn over
// an earlier one.
Table& Table::add_line(int kind, Range r, double w, Color c) {
    if (auto n = norm(r)) lines_.push_back({static_cast<LineCmd::Kind>(kind), *n, w, c});
    return *this;
}
Table& Table::grid(Range r, double w, Color c) { return add_line(LineCmd::Grid, r, w, c); }
Table& Table::box(Range r, double w, Color c) { return add_line(LineCmd::Box, r, w, c); }
Table& Table::inner_grid(Range r, double w, Color c) { return add_line(LineCmd::Inner, r, w, c); }
Table& Table::line_below(Range r, double w, Color c) { return add_line(LineCmd::Below, r, w, c); }

Table& Table::align(Range rg, Align a) {
    const auto nr = norm(rg);
    if (!nr) return *this;
    const Range r = *nr;
    for (int y = r.r0; y <= r.r1; ++y)
        for (int x = r.c0; x <= r.c1; ++x) attr(x, y).align = a;
    return *this;
}

Table& Table::valign(Range rg, VAlign a) {
    const auto nr = norm(rg);
    if (!nr) return *this;
    const Range r = *nr;
    for (int y = r.r0; y <= r.r1; ++y)
        for (int x = r.c0; x <= r.c1; ++x) attr(x, y).valign = a;
    return *this;
}

// Sides left unset keep their earlier value, so several calls can each set part of the padding.
Table& Table::padding(Range rg, std::optional<double> l, std::optional<double> rt, std::optional<double> t,
                      std::optional<double> b) {
    const auto nr = norm(rg);
    if (!nr) return *this;
    const Range r = *nr;
    for (int y = r.r0; y <= r.r1; ++y) {
        for (int x = r.c0; x <= r.c1; ++x) {
            CellAttr& a = attr(x, y);
            if (l) a.pad_l = *l;
            if (rt) a.pad_r = *rt;
            if (t) a.pad_t = *t;
            if (b) a.pad_b = *b;
        }
    }
    return *this;
}

Table& Table::text_color(Range rg, Color col) {
    const auto nr = norm(rg);
    if (!nr) return *this;
    const Range r = *nr;
    for (int y = r.r0; y <= r.r1; ++y)
        for (int x = r.c0; x <= r.c1; ++x) attr(x, y).text = col;
    return *this;
}

// Reads the widths that wrap worked out, so it is valid only after wrap has set them. For a joined
// cell it adds up the columns: three of 50 points give 150.
double Table::cell_width(int c, int r) const {
    const CellAttr& a = attr(c, r);
    const int last = a.span_to >= 0 ? a.span_to : c;
    double w = 0;
    for (int k = c; k <= last; ++k) w += widths_[static_cast<std::size_t>(k)];
    return w;
}

namespace {
// Height of stacked elements, with the spacing between them.
double stack_height(const Cell& cell) {
    // The gap between two elements is the larger of the two spaces, not their sum: 4 after and 6
    // before make 6. Space before the first and after the last is not counted. draw_rows steps
    // down by the same rule, and the two must stay in agreement or contents would leave their row.
    double h = 0;
    for (std::size_t i = 0; i < cell.size(); ++i) {
        if (i > 0) h += std::max(cell[i - 1]->space_after(), cell[i]->space_before());
        h += cell[i]->height();
    }
    return h;
}
}  // namespace

// Settles the column widths first, because the lines in a cell depend on them, and then takes the
// tallest cell of each row as its height. Open columns share what the fixed ones leave: 500 points
// with fixed columns of 100 and 200 and two open ones give each of these 100. Fixed widths are not
// shrunk when they exceed avail; open columns then get 0.
double Table::wrap(double avail) {
    double fixed = 0;
    int open = 0;
    for (const auto& w : given_) {
        if (w) fixed += *w;
        else ++open;
    }
    const double share = open > 0 ? std::max(0.0, (avail - fixed) / open) : 0;
    widths_.clear();
    for (const auto& w : given_) widths_.push_back(w ? *w : share);

    heights_.assign(rows_.size(), 0);
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        double row_h = 0;
        for (int c = 0; c < ncols_; ++c) {
            const CellAttr& a = attr(c, static_cast<int>(r));
            if (a.covered) continue;
            // Padding wider than the cell leaves an inner width of 0 rather than a negative one.
            const double inner = std::max(0.0, cell_width(c, static_cast<int>(r)) - a.pad_l - a.pad_r);
            for (const FlowablePtr& f : rows_[r][static_cast<std::size_t>(c)]) f->wrap(inner);
            row_h = std::max(row_h, a.pad_t + stack_height(rows_[r][static_cast<std::size_t>(c)]) + a.pad_b);
        }
        heights_[r] = row_h;
    }
    return height();
}

double Table::width() const {
    double w = 0;
    for (double v : widths_) w += v;
    return w;
}

double Table::height() const {
    double h = 0;
    for (double v : heights_) h += v;
    return h;
}

// The height of the rows [from, to) as one page shows them, with the repeated header rows on top:
// a header of 20 and three rows of 15 make 65.
double Table::slice_height(int from, int to) const {
    double h = 0;
    for (int r = 0; r < repeat_; ++r) h += heights_[static_cast<std::size_t>(r)];
    for (int r = from; r < to; ++r) h += heights_[static_cast<std::size_t>(r)];
    return h;
}

void Table::draw(PageCanvas& c, double x, double top, const CellLook&) const {
    std::vector<int> all(rows_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
    draw_rows(c, x, top, all);
}

// from must not lie below repeat_, or a header row would appear twice; build starts its first
// slice there.
void Table::draw_slice(PageCanvas& c, double x, double top, int from, int to) const {
    std::vector<int> rows;
    for (int r = 0; r < repeat_; ++r) rows.push_back(r);
    for (int r = from; r < to; ++r) rows.push_back(r);
    draw_rows(c, x, top, rows);
}

// Draws the given table rows one under another. p counts places on the page and rows[p] is the row
// of the table there: with one header row, a slice of rows 7 to 9 arrives as {0, 7, 8, 9}. Heights
// and attributes go by row, while edges go by place.
void Table::draw_rows(PageCanvas& cv, double x, double top, const std::vector<int>& rows) const {
    const std::size_t n = rows.size();
    std::vector<double> ys(n + 1);
    ys[0] = top;
    // ys[p] is the top edge of a place and ys[p + 1] its bottom edge, falling down the page. The
    // extra entry closes the last row, as the one in xs closes the last column.
    for (std::size_t p = 0; p < n; ++p) ys[p + 1] = ys[p] - heights_[static_cast<std::size_t>(rows[p])];
    std::vector<double> xs(static_cast<std::size_t>(ncols_) + 1);
    xs[0] = x;
    for (int c = 0; c < ncols_; ++c) xs[c + 1] = xs[c] + widths_[static_cast<std::size_t>(c)];

    // Backgrounds first (neighbouring cells of one colour as one rectangle), then lines,
    // then the contents on top.
    for (std::size_t p = 0; p < n; ++p) {
        int c = 0;
        while (c < ncols_) {
            const CellAttr& a = attr(c, rows[p]);
            if (a.covered || !a.bg) {
                ++c;
                continue;
            }
            double w = cell_width(c, rows[p]);
            int next = (a.span_to >= 0 ? a.span_to : c) + 1;
            // Widens the rectangle while the next cell has the same colour, and next jumps over
            // the columns that a joined cell covers.
            while (next < ncols_ && !attr(next, rows[p]).covered && attr(next, rows[p]).bg == a.bg) {
                w += cell_width(next, rows[p]);
                const CellAttr& b = attr(next, rows[p]);
                next = (b.span_to >= 0 ? b.span_to : next) + 1;
            }
            cv.fill_rect(xs[c], ys[p + 1], w, ys[p] - ys[p + 1], *a.bg);
            c = next;
        }
    }

    for (const LineCmd& l : lines_) {
        // The first and last places on this page that the command covers; pf stays n when there
        // are none. For rows {0, 7, 8, 9} and a command over rows 1 to 9, pf is 1 and pl is 3, so
        // a box closes around the part shown on each page.
        std::size_t pf = n, pl = 0;
        for (std::size_t p = 0; p < n; ++p) {
            if (rows[p] >= l.r.r0 && rows[p] <= l.r.r1) {
                pf = std::min(pf, p);
                pl = std::max(pl, p);
            }
        }
        if (pf == n) continue;
        const double xl = xs[l.r.c0], xr = xs[l.r.c1 + 1];
        auto hline = [&](double y) { cv.line(xl, y, xr, y, l.width, l.color); };
        auto vlines = [&](int cfrom, int cto) {
            for (std::size_t p = pf; p <= pl; ++p) {
                for (int c = cfrom; c <= cto; ++c) {
                    // c can equal ncols_, the right edge of the table, where there is no cell to
                    // ask.
                    if (c < ncols_ && attr(c, rows[p]).covered) continue;  // inside a joined cell
                    cv.line(xs[c], ys[p], xs[c], ys[p + 1], l.width, l.color);
                }
            }
        };
        // Over three rows Below draws three horizontal lines, Box two, Grid four and Inner two.
        // For the verticals, Box has its two sides, Inner only those between columns, and Grid
        // both.
        switch (l.kind) {
            case LineCmd::Below:
                for (std::size_t p = pf; p <= pl; ++p) hline(ys[p + 1]);
                break;
            case LineCmd::Box:
                hline(ys[pf]);
                hline(ys[pl + 1]);
                cv.line(xl, ys[pf], xl, ys[pl + 1], l.width, l.color);
                cv.line(xr, ys[pf], xr, ys[pl + 1], l.width, l.color);
                break;
            case LineCmd::Grid:
                for (std::size_t p = pf; p <= pl + 1; ++p) hline(ys[p]);
                vlines(l.r.c0, l.r.c1 + 1);
                break;
            case LineCmd::Inner:
                for (std::size_t p = pf + 1; p <= pl; ++p) hline(ys[p]);
                vlines(l.r.c0 + 1, l.r.c1);
                break;
        }
    }

    for (std::size_t p = 0; p < n; ++p) {
        const int r = rows[p];
        for (int c = 0; c < ncols_; ++c) {
            const CellAttr& a = attr(c, r);
            const Cell& cell = rows_[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
            if (a.covered || cell.empty()) continue;
            const double content = stack_height(cell);
            const double inner_top = ys[p] - a.pad_t, inner_bottom = ys[p + 1] + a.pad_b;
            double y = inner_top;
            // y is the top edge of the content. With inner edges at 100 and 60 and a content of
            // 20, it starts at 100 for the top, 80 for the bottom and 90 for the middle.
            if (a.valign == VAlign::Bottom) y = inner_bottom + content;
            else if (a.valign == VAlign::Middle) y = (inner_top + inner_bottom + content) / 2;
            // A paragraph lets these replace its own alignment and colour; a rule or a nested
            // table ignores them.
            const CellLook look{a.align, a.text};
            for (std::size_t i = 0; i < cell.size(); ++i) {
                if (i > 0) y -= std::max(cell[i - 1]->space_after(), cell[i]->space_before());
                const Flowable& f = *cell[i];
                double fx = xs[c] + a.pad_l;
                // Centred between the paddings by the element's own width: in a cell of 100 with 5
                // on each side, an element of 40 starts 25 after the left padding.
                if (f.centred()) fx = xs[c] + a.pad_l + (cell_width(c, r) - a.pad_l - a.pad_r - f.width()) / 2;
                f.draw(cv, fx, y, look);
                y -= f.height();
            }
        }
    }
}

// ---------------------------------------------------------------- Canvas

PageCanvas::PageCanvas(_cairo* cr, double width, double height) : cr_(cr), w_(width), h_(height) {}

PageCanvas::~PageCanvas() = default;

// Draws one line with its baseline at y, counted from the bottom of the page. Blanks such as new
// lines and tabs become spaces, because only the first line of the layout is drawn.
void PageCanvas::text(double x, double y, std::string_view utf8, Face face, double size, Color color) {
    std::string plain;
    for (char32_t c : decode_utf8(utf8)) append_utf8(plain, is_blank(c) ? U' ' : c);
    plain = detail::drawable(plain);
    if (plain.empty()) return;
    // Gathered lines are stroked first, so that the text lies over them as the order of the calls
    // asks.
    flush();
    detail::LayoutPtr l = detail::new_layout();
    PangoFontDescription* d = pango_font_description_copy_static(detail::description(face));
    pango_font_description_set_absolute_size(d, size * PANGO_SCALE);
    pango_layout_set_font_description(l.get(), d);
    pango_font_description_free(d);
    pango_layout_set_text(l.get(), plain.data(), static_cast<int>(plain.size()));
    PangoLayoutLine* pl = pango_layout_get_line_readonly(l.get(), 0);
    PangoRectangle logical;
    pango_layout_line_get_extents(pl, nullptr, &logical);
    set_source(cr_, color);
    show_line(cr_, pl, x - from_pango(logical.x), h_ - y);
}

void PageCanvas::text_right(double x_right, double y, std::string_view utf8, Face face, double size, Color color) {
    text(x_right - text_width(face, utf8, size), y, utf8, face, size, color);
}

void PageCanvas::fill_rect(double x, double y, double w, double h, Color color) {
    // Lines still gathered would otherwise join the path that cairo_fill fills and then clears.
    flush();
    set_source(cr_, color);
    // The given y is the lower edge, while Cairo takes the upper one from the top of the page: on
    // a page 842 high, y 100 and h 20 give 722.
    cairo_rectangle(cr_, x, h_ - y - h, w, h);
    cairo_fill(cr_);
}

// Lines of one colour and width gather into one path, stroked when anything else is drawn.
void PageCanvas::line(double x1, double y1, double x2, double y2, double width, Color color) {
    // One stroke has one colour and one width, so a change of either ends the gathered path.
    if (in_path_ && (!(stroke_ == color) || line_w_ != width)) flush();
    if (!in_path_) {
        stroke_ = color;
        line_w_ = width;
        in_path_ = true;
    }
    cairo_move_to(cr_, x1, h_ - y1);
    cairo_line_to(cr_, x2, h_ - y2);
}

void PageCanvas::flush() {
    if (!in_path_) return;
    set_source(cr_, *stroke_);
    cairo_set_line_width(cr_, line_w_);
    cairo_stroke(cr_);
    in_path_ = false;
}

// Hands out the context with no path open, so that direct drawing neither takes in gathered lines
// nor ends up beneath them.
_cairo* PageCanvas::cairo() {
    flush();
    return cr_;
}

// ---------------------------------------------------------------- Document

namespace {

cairo_status_t append_bytes(void* out, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

struct SurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// A sound PDF file with an empty page tree (Cairo always writes at least one page).
std::string pageless_pdf() {
    // The table at the end of a PDF lists the byte offset of each object, so each offset is noted
    // just before its object is appended. The catalog starts at 9, right behind the nine bytes of
    // the first line.
    std::string out = "%PDF-1.4\n";
    const std::size_t catalog = out.size();
    out += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    const std::size_t pages = out.size();
    out += "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
    const std::size_t xref = out.size();
    char buf[128];
    out += "xref\n0 3\n0000000000 65535 f \n";
    // The format requires each entry to take exactly 20 bytes, which the fixed digit counts and
    // the blank before the new line ensure.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n%010zu 00000 n \n", catalog, pages);
    out += buf;
    std::snprintf(buf, sizeof buf, "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n%zu\n%%%%EOF\n", xref);
    out += buf;
    return out;
}

// Where one element (or one slice of a table) goes on its page.
struct Placement {
    // Borrowed: the caller's story owns the element and must keep it until build returns.
    const Flowable* element;
    double x, top;
    int from = -1, to = -1;  // table rows [from, to) under the repeated header rows; -1: the whole element
};

}  // namespace

// Fills pages from the top down and raises PdfError, before anything is drawn, for an element or
// table row too tall for an empty page. The elements are changed by wrap and then drawn as
// measured, so nothing may wrap them at another width in between.
std::string build(const PageSetup& setup, const std::vector<FlowablePtr>& story, const PageFinisher& finish) {
    std::vector<std::vector<Placement>> pages;

    const double frame_x = setup.margin_left + setup.frame_padding;
    const double frame_w = setup.width - setup.margin_left - setup.margin_right - 2 * setup.frame_padding;
    // The y axis points up, so the top margin comes off the height: 842 with a margin of 50 and a
    // padding of 6 gives 786.
    const double frame_top = setup.height - setup.margin_top - setup.frame_padding;
    const double frame_bottom = setup.margin_bottom + setup.frame_padding;
    const double frame_h = frame_top - frame_bottom;
    if (frame_w <= 0 || frame_h <= 0) throw PdfError("PDF writer: the margins leave no room on the page");

    double y = frame_top;
    bool at_top = true;
    // The space the previous element wants after it. The next gap is the larger of this and the
    // new element's space before, and none is left at the top of a page.
    double prev_after = 0;

    auto new_page = [&] {
        pages.emplace_back();
        y = frame_top;
        at_top = true;
        prev_after = 0;
    };
    auto too_tall = [&](const std::string& what, double h) {
        throw PdfError("PDF writer: " + what + " is " + pt(h) + " pt tall; the page frame holds " + pt(frame_h) +
                       " pt");
    };

    for (const FlowablePtr& f : story) {
        if (dynamic_cast<const PageBreak*>(f.get()) != nullptr) {
            // A break at the top of a page, or before any page exists, adds nothing, so several in
            // a row do not make empty pages.
            if (!pages.empty() && !at_top) new_page();
            continue;
        }
        if (pages.empty()) new_page();
        // Wrapped before its page is known, which works because the frame is the same on each
        // page.
        const double h = f->wrap(frame_w);
        auto x_of = [&] { return f->centred() ? frame_x + (frame_w - f->width()) / 2 : frame_x; };
        auto* table = dynamic_cast<Table*>(f.get());

        // Only a table with rows beyond its header is split; one made of header rows alone is
        // placed whole by the loop below.
        if (table != nullptr && table->row_count() > table->repeat_rows()) {
            int from = table->repeat_rows();
            const int rows = table->row_count();
            while (from < rows) {
                const double gap = at_top ? 0 : std::max(prev_after, f->space_before());
                const double room = y - gap - frame_bottom;
                // Takes as many rows as the room holds, counting the header each time. With a
                // header of 20, rows of 15 and room for 70, three rows need 65 and fit, while four
                // would need 80.
                int to = from;
                while (to < rows && table->slice_height(from, to + 1) <= room + kEps) ++to;
                // Not even one row fits. A used page is left for a new one, but at the top of a
                // page there is no more room to gain, so the error also keeps the loop from
                // running forever.
                if (to == from) {
                    if (at_top) {
                        too_tall(table->describe() + " row " + std::to_string(from + 1) + " of " +
                                     std::to_string(rows) +
                                     (table->repeat_rows() > 0 ? " with its header rows" : ""),
                                 table->slice_height(from, from + 1));
                    }
                    new_page();
                    continue;
                }
                pages.back().push_back(Placement{f.get(), x_of(), y - gap, from, to});
                y -= gap + table->slice_height(from, to);
                at_top = false;
                prev_after = f->space_after();
                from = to;
                // Asked only while rows remain, so a table that ends here lets the next element
                // follow on the same page.
                if (from < rows) new_page();
            }
            continue;
        }

        // Runs at most twice: an element that does not fit on a used page is tried on a new one,
        // where it either fits or is reported as too tall.
        while (true) {
            const double gap = at_top ? 0 : std::max(prev_after, f->space_before());
            if (y - gap - h >= frame_bottom - kEps) {
                pages.back().push_back(Placement{f.get(), x_of(), y - gap});
                y -= gap + h;
                at_top = false;
                prev_after = f->space_after();
                break;
            }
            if (at_top) too_tall(f->describe(), h);
            new_page();
        }
    }

    // No page was begun, because the story was empty or held only page breaks.
    if (pages.empty()) return pageless_pdf();

    // Declared before the surface so that it outlives it: Cairo still appends to it when the
    // surface is finished or destroyed.
    std::string out;
    std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
        cairo_pdf_surface_create_for_stream(append_bytes, &out, setup.width, setup.height));
    std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surface.get()));
    const int count = static_cast<int>(pages.size());
    for (int i = 0; i < count; ++i) {
        PageCanvas canvas(cr.get(), setup.width, setup.height);
        for (const Placement& p : pages[static_cast<std::size_t>(i)]) {
            // Only the table branch above sets from, so the element is certain to be a Table.
            if (p.from >= 0) static_cast<const Table*>(p.element)->draw_slice(canvas, p.x, p.top, p.from, p.to);
            else p.element->draw(canvas, p.x, p.top, CellLook{});
        }
        // Runs after the page's elements, so what it draws lies on top of them; the page number
        // counts from 1.
        if (finish) finish(canvas, i + 1, count);
        // Lines gathered last are not stroked yet and would be missing from the page once it is
        // shown.
        canvas.flush();
        cairo_show_page(cr.get());
    }
    // The order matters. The context's status is read while it exists, finishing the surface then
    // writes the rest of the file into out, and only after that does the surface's status cover
    // the whole of the writing. Cairo keeps the first error, so one check at the end is enough for
    // all pages.
    const cairo_status_t drawn = cairo_status(cr.get());
    cr.reset();
    cairo_surface_finish(surface.get());
    const cairo_status_t written = cairo_surface_status(surface.get());
    if (drawn != CAIRO_STATUS_SUCCESS || written != CAIRO_STATUS_SUCCESS) {
        throw PdfError(std::string("PDF writer: drawing the document failed: ") +
                       cairo_status_to_string(drawn != CAIRO_STATUS_SUCCESS ? drawn : written));
    }
    return out;
}

}  // namespace talvo::app::service::pdf
