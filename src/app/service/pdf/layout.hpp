// A small flowing-layout PDF writer: paragraphs of mark-up, spacers, rules, page
// breaks and styled tables flow through a frame page after page. The layout is
// ours: it measures and places every element; Pango lays out the text of each
// paragraph (shaping, direction, fallback faces, line breaks) and Cairo draws the
// pages. Every page is placed before the first is drawn, so a final pass can draw
// on each page knowing the page count; the placing keeps only measurements, and a
// paragraph's Pango layout lives only while it is measured or drawn. It knows
// nothing of reports.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/pdf/fonts.hpp"
#include "app/service/pdf/markup.hpp"

struct _cairo;

namespace talvo::app::service::pdf {

inline constexpr double kMm = 72.0 / 25.4;  // points per millimetre
inline constexpr double kA4W = 210 * kMm;
inline constexpr double kA4H = 297 * kMm;

enum class Align : std::uint8_t { Left, Center, Right };
enum class VAlign : std::uint8_t { Top, Middle, Bottom };

struct PdfError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ParagraphStyle {
    Face face = Face::Helvetica;
    double size = 10;
    double leading = 12;
    Color color{};
    Align align = Align::Left;
    double space_before = 0;
    double space_after = 0;
};

class PageCanvas;

// What a table cell imposes on the paragraphs it holds.
struct CellLook {
    std::optional<Align> align;
    std::optional<Color> color;
};

class Flowable {
public:
    virtual ~Flowable() = default;
    // Lays the element out for the available width; returns its height in points.
    virtual double wrap(double avail_width) = 0;
    // Width taken after wrap (tables may be narrower or wider than the frame).
    virtual double width() const = 0;
    virtual double height() const = 0;
    // Draws with the top-left corner at (x, top).
    virtual void draw(PageCanvas& c, double x, double top, const CellLook& look) const = 0;
    virtual double space_before() const { return 0; }
    virtual double space_after() const { return 0; }
    // Centred on the frame rather than set at its left edge.
    virtual bool centred() const { return false; }
    // Words naming the element in an error ("table \"day grid\" row 3", "paragraph \"Ada...\"").
    virtual std::string describe() const = 0;
};
using FlowablePtr = std::shared_ptr<Flowable>;

// ---- Paragraph ----

// One laid-out line of a paragraph. Lines break at word boundaries first, inside a
// word only when the word alone is wider than the line. A line is as tall as the
// style's leading, or as the faces on it need (ascent and descent) when that is more.
struct Line {
    double width = 0;     // advance of the line's text, trailing blanks left out
    double height = 0;    // distance from this line's top to the next line's
    double baseline = 0;  // from the line's top down to its baseline
    std::string text;     // the line's characters in stored (logical) order
};

class Paragraph : public Flowable {
public:
    Paragraph(std::string_view markup, ParagraphStyle style);
    ~Paragraph() override;
    double wrap(double avail_width) override;
    double width() const override { return avail_; }
    double height() const override;
    void draw(PageCanvas& c, double x, double top, const CellLook& look) const override;
    double space_before() const override { return style_.space_before; }
    double space_after() const override { return style_.space_after; }
    std::string describe() const override;

    const std::vector<Line>& lines() const { return lines_; }
    const ParagraphStyle& style() const { return style_; }
    // The plain text of each laid-out line (for tests).
    std::vector<std::string> line_texts() const;

private:
    struct Text;  // the text as Pango gets it, with its looks
    ParagraphStyle style_;
    std::vector<Span> spans_;
    std::vector<Line> lines_;
    double avail_ = -1;
    std::unique_ptr<Text> text_;
};

// ---- Spacer, rule, page break ----

class Spacer : public Flowable {
public:
    explicit Spacer(double height) : h_(height) {}
    double wrap(double w) override { w_ = w; return h_; }
    double width() const override { return w_; }
    double height() const override { return h_; }
    void draw(PageCanvas&, double, double, const CellLook&) const override {}
    std::string describe() const override { return "spacer"; }

private:
    double h_, w_ = 0;
};

// A horizontal line across the full available width.
class Rule : public Flowable {
public:
    Rule(double thickness, Color color, double space_before, double space_after)
        : t_(thickness), color_(color), before_(space_before), after_(space_after) {}
    double wrap(double w) override { w_ = w; return t_; }
    double width() const override { return w_; }
    double height() const override { return t_; }
    void draw(PageCanvas& c, double x, double top, const CellLook&) const override;
    double space_before() const override { return before_; }
    double space_after() const override { return after_; }
    std::string describe() const override { return "rule"; }

private:
    double t_;
    Color color_;
    double before_, after_, w_ = 0;
};

class PageBreak : public Flowable {
public:
    double wrap(double w) override { return 0; }
    double width() const override { return 0; }
    double height() const override { return 0; }
    void draw(PageCanvas&, double, double, const CellLook&) const override {}
    std::string describe() const override { return "page break"; }
};

// ---- Table ----

// Cell content: flowing elements stacked top to bottom; none is an empty cell.
using Cell = std::vector<FlowablePtr>;

// Cell ranges count from 0; a negative index counts from the end (-1 the last).
struct Range {
    int c0 = 0, r0 = 0, c1 = -1, r1 = -1;
};

class Table : public Flowable {
public:
    // Column widths in points; an absent width shares what the frame leaves.
    // `repeat_rows` leading rows are repeated at the top of every page the table continues on.
    Table(std::vector<std::vector<Cell>> rows, std::vector<std::optional<double>> col_widths, int repeat_rows,
          std::string name);

    // Style commands; later commands win where they overlap.
    Table& span(int c0, int c1, int row);  // join cells c0..c1 of one row
    Table& background(Range r, Color c);
    Table& row_backgrounds(Range r, std::vector<Color> cycle);  // alternating by row
    Table& grid(Range r, double width, Color c);
    Table& box(Range r, double width, Color c);
    Table& inner_grid(Range r, double width, Color c);
    Table& line_below(Range r, double width, Color c);
    Table& align(Range r, Align a);
    Table& valign(Range r, VAlign a);
    Table& padding(Range r, std::optional<double> left, std::optional<double> right, std::optional<double> top,
                   std::optional<double> bottom);
    Table& text_color(Range r, Color c);  // base colour of the paragraphs in these cells

    double wrap(double avail_width) override;
    double width() const override;
    double height() const override;
    void draw(PageCanvas& c, double x, double top, const CellLook& look) const override;
    bool centred() const override { return true; }
    std::string describe() const override { return "table \"" + name_ + "\""; }

    int row_count() const { return static_cast<int>(rows_.size()); }
    int repeat_rows() const { return repeat_; }
    const std::vector<double>& col_widths() const { return widths_; }
    const std::vector<double>& row_heights() const { return heights_; }
    // Draws the header rows and rows [from, to).
    void draw_slice(PageCanvas& c, double x, double top, int from, int to) const;
    double slice_height(int from, int to) const;
    const std::string& name() const { return name_; }

private:
    struct LineCmd {
        enum Kind { Grid, Box, Inner, Below } kind;
        Range r;
        double width;
        Color color;
    };
    struct CellAttr {
        double pad_l = 6, pad_r = 6, pad_t = 3, pad_b = 3;
        VAlign valign = VAlign::Bottom;
        std::optional<Align> align;
        std::optional<Color> text;
        std::optional<Color> bg;
        int span_to = -1;      // last column of a span starting here
        bool covered = false;  // inside a span, not its first cell
    };
    std::optional<Range> norm(Range r) const;
    Table& add_line(int kind, Range r, double w, Color c);
    CellAttr& attr(int c, int r) { return attrs_[static_cast<std::size_t>(r) * ncols_ + c]; }
    const CellAttr& attr(int c, int r) const { return attrs_[static_cast<std::size_t>(r) * ncols_ + c]; }
    double cell_width(int c, int r) const;
    void draw_rows(PageCanvas& cv, double x, double top, const std::vector<int>& rows) const;

    std::vector<std::vector<Cell>> rows_;
    std::vector<std::optional<double>> given_;
    std::vector<double> widths_;
    std::vector<double> heights_;
    std::vector<CellAttr> attrs_;
    std::vector<LineCmd> lines_;
    int ncols_ = 0;
    int repeat_ = 0;
    std::string name_;
};

// ---- Pages ----

// Drawing straight onto one page; y counts up from the bottom edge, in points.
class PageCanvas {
public:
    PageCanvas(_cairo* cr, double width, double height);
    ~PageCanvas();
    PageCanvas(const PageCanvas&) = delete;
    PageCanvas& operator=(const PageCanvas&) = delete;

    double page_width() const { return w_; }
    double page_height() const { return h_; }
    // Text (UTF-8, no mark-up, one line) with its baseline starting at (x, y).
    void text(double x, double y, std::string_view utf8, Face face, double size, Color color);
    // Text ending at x_right.
    void text_right(double x_right, double y, std::string_view utf8, Face face, double size, Color color);
    void fill_rect(double x, double y, double w, double h, Color color);
    void line(double x1, double y1, double x2, double y2, double width, Color color);

    // The page's Cairo context (y down from the top edge), with every pending line drawn.
    _cairo* cairo();
    // Draws the lines still gathered into one path.
    void flush();

private:
    _cairo* cr_;
    double w_, h_;
    bool in_path_ = false;
    std::optional<Color> stroke_;
    double line_w_ = -1;
};

struct PageSetup {
    double width = kA4W;
    double height = kA4H;
    double margin_left = 12 * kMm, margin_right = 12 * kMm, margin_top = 14 * kMm, margin_bottom = 18 * kMm;
    double frame_padding = 6;
};

// Called for every page once the layout is done: page number from 1 and the page count.
using PageFinisher = std::function<void(PageCanvas&, int page, int pages)>;

// Lays the elements out over as many pages as they need and returns the PDF file.
// An element (or a table row with the repeated headers) taller than the frame
// fails with an error naming it. An empty list gives a document without pages.
// Documents may be built on several threads at once.
std::string build(const PageSetup& setup, const std::vector<FlowablePtr>& story, const PageFinisher& finish = {});

// Shorthands.
inline FlowablePtr para(std::string_view markup, const ParagraphStyle& s) {
    return std::make_shared<Paragraph>(markup, s);
}
inline FlowablePtr spacer(double h) { return std::make_shared<Spacer>(h); }

}  // namespace talvo::app::service::pdf
