#include "app/service/pdf/layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "app/service/pdf/hpdf_doc.hpp"

namespace talvo::app::service::pdf {

namespace {

constexpr double kEps = 1e-6;

std::string pt(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c < 0x20 || (c >= 0x7F && c < 0xA0); }

// One measured character of a paragraph, or a forced break.
struct Item {
    char32_t cp = 0;
    bool space = false;
    bool brk = false;
    Face face = Face::Helvetica;
    double size = 10;
    std::optional<Color> color;
    double w = 0;
};

}  // namespace

// ---------------------------------------------------------------- Paragraph

Paragraph::Paragraph(std::string_view markup, ParagraphStyle style) : style_(style), spans_(parse_markup(markup)) {}

std::string Paragraph::describe() const {
    std::string text;
    for (const Span& s : spans_) {
        for (char32_t c : s.text) {
            if (text.size() >= 40) break;
            append_utf8(text, c);
        }
    }
    return "paragraph \"" + text + (text.size() >= 40 ? "…\"" : "\"");
}

double Paragraph::wrap(double avail) {
    avail_ = avail;
    lines_.clear();

    std::vector<Item> items;
    for (const Span& s : spans_) {
        if (s.line_break) {
            Item it;
            it.brk = true;
            items.push_back(it);
            continue;
        }
        const Face face = s.bold ? bolder(style_.face) : style_.face;
        const double size = s.size.value_or(style_.size);
        for (char32_t c : s.text) {
            Item it;
            it.face = face;
            it.size = size;
            it.color = s.color;
            if (is_blank(c)) {
                if (!items.empty() && items.back().space) continue;  // runs of white space read as one blank
                it.space = true;
                it.cp = U' ';
            } else {
                it.cp = c;
            }
            it.w = glyph_for(face, it.cp).width * size / 1000.0;
            items.push_back(it);
        }
    }

    std::vector<const Item*> cur;
    double cur_w = 0;
    const Item* pending_space = nullptr;
    auto finish = [&](bool keep_empty) {
        if (!cur.empty() || keep_empty) {
            Line line;
            double x = 0;
            for (const Item* it : cur) {
                const bool same = !line.fragments.empty() && line.fragments.back().face == it->face &&
                                  line.fragments.back().size == it->size && line.fragments.back().color == it->color;
                if (!same) {
                    Fragment f;
                    f.x = x;
                    f.face = it->face;
                    f.size = it->size;
                    f.color = it->color;
                    line.fragments.push_back(std::move(f));
                }
                line.fragments.back().text.push_back(it->cp);
                line.fragments.back().width += it->w;
                x += it->w;
            }
            line.width = x;
            lines_.push_back(std::move(line));
        }
        cur.clear();
        cur_w = 0;
        pending_space = nullptr;
    };

    std::size_t i = 0;
    while (i < items.size()) {
        const Item& it = items[i];
        if (it.brk) {
            finish(true);
            ++i;
            continue;
        }
        if (it.space) {
            if (!cur.empty()) pending_space = &it;
            ++i;
            continue;
        }
        // The next unit: a word, or a single character when lines may break anywhere.
        std::size_t j = i + 1;
        if (!style_.break_anywhere) {
            while (j < items.size() && !items[j].space && !items[j].brk) ++j;
        }
        double word_w = 0;
        for (std::size_t k = i; k < j; ++k) word_w += items[k].w;
        const double space_w = (!cur.empty() && pending_space) ? pending_space->w : 0;
        if (cur_w + space_w + word_w <= avail + kEps) {
            if (pending_space != nullptr && !cur.empty()) cur.push_back(pending_space);
            pending_space = nullptr;
            for (std::size_t k = i; k < j; ++k) cur.push_back(&items[k]);
            cur_w += space_w + word_w;
            i = j;
            continue;
        }
        if (!cur.empty()) {
            finish(false);
            continue;  // the same unit again, on a fresh line
        }
        // A word wider than the whole line: break it between characters.
        for (std::size_t k = i; k < j; ++k) {
            if (!cur.empty() && cur_w + items[k].w > avail + kEps) finish(false);
            cur.push_back(&items[k]);
            cur_w += items[k].w;
        }
        i = j;
    }
    finish(false);
    return height();
}

std::vector<std::string> Paragraph::line_texts() const {
    std::vector<std::string> out;
    for (const Line& l : lines_) {
        std::string s;
        for (const Fragment& f : l.fragments) {
            for (char32_t c : f.text) append_utf8(s, c);
        }
        out.push_back(std::move(s));
    }
    return out;
}

void Paragraph::draw(PageCanvas& c, double x, double top, const CellLook& look) const {
    const Align align = look.align.value_or(style_.align);
    const Color color = look.color.value_or(style_.color);
    // The first baseline sits one ascent below the top (Helvetica's ascender is 718/1000 em),
    // each further line one leading lower.
    double first = style_.size;
    if (!lines_.empty() && !lines_[0].fragments.empty()) {
        first = 0;
        for (const Fragment& f : lines_[0].fragments) first = std::max(first, f.size);
    }
    double baseline = top - first * 0.718;
    for (const Line& line : lines_) {
        double off = 0;
        if (align == Align::Center) off = (avail_ - line.width) / 2;
        else if (align == Align::Right) off = avail_ - line.width;
        if (!line.fragments.empty()) c.draw_line(x + off, baseline, line, color);
        baseline -= style_.leading;
    }
}

// ---------------------------------------------------------------- Rule

void Rule::draw(PageCanvas& c, double x, double top, const CellLook&) const {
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
    repeat_ = std::clamp(repeat_rows, 0, static_cast<int>(rows_.size()));
    attrs_.resize(rows_.size() * static_cast<std::size_t>(ncols_));
}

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
    for (int y = r.r0; y <= r.r1; ++y)
        for (int x = r.c0; x <= r.c1; ++x) attr(x, y).bg = cycle[static_cast<std::size_t>(y - r.r0) % cycle.size()];
    return *this;
}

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
    double h = 0;
    for (std::size_t i = 0; i < cell.size(); ++i) {
        if (i > 0) h += std::max(cell[i - 1]->space_after(), cell[i]->space_before());
        h += cell[i]->height();
    }
    return h;
}
}  // namespace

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

void Table::draw_slice(PageCanvas& c, double x, double top, int from, int to) const {
    std::vector<int> rows;
    for (int r = 0; r < repeat_; ++r) rows.push_back(r);
    for (int r = from; r < to; ++r) rows.push_back(r);
    draw_rows(c, x, top, rows);
}

void Table::draw_rows(PageCanvas& cv, double x, double top, const std::vector<int>& rows) const {
    const std::size_t n = rows.size();
    std::vector<double> ys(n + 1);
    ys[0] = top;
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
                    if (c < ncols_ && attr(c, rows[p]).covered) continue;  // inside a joined cell
                    cv.line(xs[c], ys[p], xs[c], ys[p + 1], l.width, l.color);
                }
            }
        };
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
            if (a.valign == VAlign::Bottom) y = inner_bottom + content;
            else if (a.valign == VAlign::Middle) y = (inner_top + inner_bottom + content) / 2;
            const CellLook look{a.align, a.text};
            for (std::size_t i = 0; i < cell.size(); ++i) {
                if (i > 0) y -= std::max(cell[i - 1]->space_after(), cell[i]->space_before());
                const Flowable& f = *cell[i];
                double fx = xs[c] + a.pad_l;
                if (f.centred()) fx = xs[c] + a.pad_l + (cell_width(c, r) - a.pad_l - a.pad_r - f.width()) / 2;
                f.draw(cv, fx, y, look);
                y -= f.height();
            }
        }
    }
}

// ---------------------------------------------------------------- Canvas

void PageCanvas::text_right(double x_right, double y, std::string_view utf8, Face face, double size, Color color) {
    text(x_right - text_width(face, utf8, size), y, utf8, face, size, color);
}

namespace {

// The fonts of one document, loaded when first used.
class DocFonts {
public:
    explicit DocFonts(HpdfDoc& doc) : doc_(doc) {}
    HPDF_Font standard(Face f) {
        HPDF_Font& slot = std_[static_cast<int>(f)];
        if (slot == nullptr) {
            slot = doc_.check_ptr(HPDF_GetFont(doc_.get(), face_name(f), "WinAnsiEncoding"), "loading a standard font");
        }
        return slot;
    }
    HPDF_Font fallback(Face f) {
        HPDF_Font& slot = fb_[static_cast<int>(f)];
        if (slot == nullptr) {
            const std::filesystem::path file = fallback_font_file(f);
            std::error_code ec;
            if (!std::filesystem::is_regular_file(file, ec)) {
                throw FontMissing("font file " + file.string() +
                                  " is missing: install the Debian package fonts-dejavu-core");
            }
            if (!utf_) {
                doc_.check(HPDF_UseUTFEncodings(doc_.get()), "enabling UTF-8 text");
                utf_ = true;
            }
            const char* name =
                doc_.check_ptr(HPDF_LoadTTFontFromFile(doc_.get(), file.c_str(), HPDF_TRUE), "embedding a font");
            slot = doc_.check_ptr(HPDF_GetFont(doc_.get(), name, "UTF-8"), "loading an embedded font");
        }
        return slot;
    }

private:
    HpdfDoc& doc_;
    HPDF_Font std_[4]{};
    HPDF_Font fb_[4]{};
    bool utf_ = false;
};

class HpdfCanvas final : public PageCanvas {
public:
    HpdfCanvas(HpdfDoc& doc, DocFonts& fonts, HPDF_Page page, double w, double h)
        : doc_(doc), fonts_(fonts), page_(page), w_(w), h_(h) {}

    double page_width() const override { return w_; }
    double page_height() const override { return h_; }

    void text(double x, double y, std::string_view utf8, Face face, double size, Color color) override {
        runs(x, y, decode_utf8(utf8), face, size, color);
    }

    void draw_line(double x, double y, const Line& line, Color base) override {
        for (const Fragment& f : line.fragments) runs(x + f.x, y, f.text, f.face, f.size, f.color.value_or(base));
    }

    void fill_rect(double x, double y, double w, double h, Color color) override {
        end_text();
        end_path();
        fill(color);
        doc_.check(HPDF_Page_Rectangle(page_, x, y, w, h), "drawing a rectangle");
        doc_.check(HPDF_Page_Fill(page_), "filling a rectangle");
    }

    // Lines of one colour and width gather into one path, stroked when anything else is drawn.
    void line(double x1, double y1, double x2, double y2, double width, Color color) override {
        end_text();
        if (!stroke_ || !(*stroke_ == color) || line_w_ != width) {
            end_path();
            if (!stroke_ || !(*stroke_ == color)) {
                doc_.check(HPDF_Page_SetRGBStroke(page_, color.r, color.g, color.b), "setting a line colour");
                stroke_ = color;
            }
            if (line_w_ != width) {
                doc_.check(HPDF_Page_SetLineWidth(page_, width), "setting a line width");
                line_w_ = width;
            }
        }
        doc_.check(HPDF_Page_MoveTo(page_, x1, y1), "drawing a line");
        doc_.check(HPDF_Page_LineTo(page_, x2, y2), "drawing a line");
        in_path_ = true;
    }

    void end_text() {
        if (in_text_) {
            doc_.check(HPDF_Page_EndText(page_), "ending text");
            in_text_ = false;
        }
    }

    void end_path() {
        if (in_path_) {
            doc_.check(HPDF_Page_Stroke(page_), "drawing lines");
            in_path_ = false;
        }
    }

    void finish() {
        end_text();
        end_path();
    }

private:
    void fill(Color c) {
        if (!fill_ || !(*fill_ == c)) {
            doc_.check(HPDF_Page_SetRGBFill(page_, c.r, c.g, c.b), "setting a colour");
            fill_ = c;
        }
    }

    void runs(double x, double y, std::u32string_view text, Face face, double size, Color color) {
        if (text.empty()) return;
        const std::vector<Run> rs = split_runs(face, text);
        end_path();
        if (!in_text_) {
            doc_.check(HPDF_Page_BeginText(page_), "starting text");
            in_text_ = true;
        }
        fill(color);
        for (const Run& r : rs) {
            HPDF_Font font = r.fallback ? fonts_.fallback(face) : fonts_.standard(face);
            if (font != font_ || size != size_) {
                doc_.check(HPDF_Page_SetFontAndSize(page_, font, size), "setting a font");
                font_ = font;
                size_ = size;
            }
            doc_.check(HPDF_Page_TextOut(page_, x, y, r.bytes.c_str()), "drawing text");
            x += r.width * size / 1000.0;
        }
    }

    HpdfDoc& doc_;
    DocFonts& fonts_;
    HPDF_Page page_;
    double w_, h_;
    bool in_text_ = false;
    bool in_path_ = false;
    HPDF_Font font_ = nullptr;
    double size_ = 0;
    std::optional<Color> fill_, stroke_;
    double line_w_ = -1;
};

}  // namespace

// ---------------------------------------------------------------- Document

std::string build(const PageSetup& setup, const std::vector<FlowablePtr>& story, const PageFinisher& finish) {
    HpdfDoc doc;
    doc.check(HPDF_SetCompressionMode(doc.get(), HPDF_COMP_ALL), "setting compression");
    DocFonts fonts(doc);
    std::vector<std::unique_ptr<HpdfCanvas>> pages;

    const double frame_x = setup.margin_left + setup.frame_padding;
    const double frame_w = setup.width - setup.margin_left - setup.margin_right - 2 * setup.frame_padding;
    const double frame_top = setup.height - setup.margin_top - setup.frame_padding;
    const double frame_bottom = setup.margin_bottom + setup.frame_padding;
    const double frame_h = frame_top - frame_bottom;
    if (frame_w <= 0 || frame_h <= 0) throw PdfError("PDF writer: the margins leave no room on the page");

    double y = frame_top;
    bool at_top = true;
    double prev_after = 0;

    auto new_page = [&] {
        HPDF_Page page = doc.check_ptr(HPDF_AddPage(doc.get()), "adding a page");
        doc.check(HPDF_Page_SetWidth(page, setup.width), "sizing a page");
        doc.check(HPDF_Page_SetHeight(page, setup.height), "sizing a page");
        pages.push_back(std::make_unique<HpdfCanvas>(doc, fonts, page, setup.width, setup.height));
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
            if (!pages.empty() && !at_top) new_page();
            continue;
        }
        if (pages.empty()) new_page();
        const double h = f->wrap(frame_w);
        auto x_of = [&] { return f->centred() ? frame_x + (frame_w - f->width()) / 2 : frame_x; };
        auto* table = dynamic_cast<Table*>(f.get());

        if (table != nullptr && table->row_count() > table->repeat_rows()) {
            int from = table->repeat_rows();
            const int rows = table->row_count();
            while (from < rows) {
                const double gap = at_top ? 0 : std::max(prev_after, f->space_before());
                const double room = y - gap - frame_bottom;
                int to = from;
                while (to < rows && table->slice_height(from, to + 1) <= room + kEps) ++to;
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
                table->draw_slice(*pages.back(), x_of(), y - gap, from, to);
                y -= gap + table->slice_height(from, to);
                at_top = false;
                prev_after = f->space_after();
                from = to;
                if (from < rows) new_page();
            }
            continue;
        }

        while (true) {
            const double gap = at_top ? 0 : std::max(prev_after, f->space_before());
            if (y - gap - h >= frame_bottom - kEps) {
                f->draw(*pages.back(), x_of(), y - gap, CellLook{});
                y -= gap + h;
                at_top = false;
                prev_after = f->space_after();
                break;
            }
            if (at_top) too_tall(f->describe(), h);
            new_page();
        }
    }

    const int count = static_cast<int>(pages.size());
    for (int i = 0; i < count; ++i) {
        if (finish) finish(*pages[static_cast<std::size_t>(i)], i + 1, count);
        pages[static_cast<std::size_t>(i)]->finish();
    }
    return doc.save();
}

}  // namespace talvo::app::service::pdf
