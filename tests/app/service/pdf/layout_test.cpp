#include "app/service/pdf/layout.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/service/pdf/hpdf_doc.hpp"
#include "support/pdf_tools.hpp"

namespace {

using namespace talvo::app::service::pdf;
using talvo::test::PdfFile;

#define REQUIRE_TOOLS()                                                              \
    do {                                                                             \
        std::string why;                                                             \
        for (const char* t : {"qpdf", "pdftotext", "pdffonts", "pdfinfo", "pdftoppm"}) \
            if (!talvo::test::have_tool(t, &why)) GTEST_SKIP() << why;               \
    } while (0)

// Spans written compactly: "{b s8.5 #065f46}text", "|" for a line break.
std::string show(const std::vector<Span>& spans) {
    std::string out;
    for (const Span& s : spans) {
        if (s.line_break) {
            out += "|";
            continue;
        }
        std::string attrs;
        if (s.bold) attrs += "b";
        if (s.size) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%ss%g", attrs.empty() ? "" : " ", *s.size);
            attrs += buf;
        }
        if (s.color) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%s#%02x%02x%02x", attrs.empty() ? "" : " ", int(s.color->r * 255 + 0.5),
                          int(s.color->g * 255 + 0.5), int(s.color->b * 255 + 0.5));
            attrs += buf;
        }
        if (!attrs.empty()) out += "{" + attrs + "}";
        std::string text;
        for (char32_t c : s.text) append_utf8(text, c);
        out += text;
    }
    return out;
}

TEST(PdfMarkup, ParsesTagsAndReferences) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"EARNINGS & ADDITIONS (+)", "EARNINGS & ADDITIONS (+)"},
        {"R&amp;D &lt;x&gt; &quot;q&quot; &#x27;a&#39;", "R&D <x> \"q\" 'a'"},
        {"a &ampx &#; &#xZZ; &#0; & b &", "a &ampx &#; &#xZZ; &#0; & b &"},
        {"&#x2192;&#8722;", "→−"},
        {"<font color='#065f46'><b>X</b></font>", "{b #065f46}X"},
        {"<font size=\"7\" color=\"#475569\">L</font>", "{s7 #475569}L"},
        {"<font size='8'>a<font color='#ff0000'>b<b>c</b></font>d</font>e", "{s8}a{s8 #ff0000}b{b s8 #ff0000}c{s8}de"},
        {"<b><b>x</b>y</b>z", "{b}xyz"},
        {"a<br/>b<br />c<br>d", "a|b|c|d"},
        {"<i>x</i> a < b > c", "<i>x</i> a < b > c"},
        {"</b></font>x", "x"},
        {"<font colour='#fff' size='x'>w</font>", "{#ffffff}w"},
        {"<font color='#06>x</font>", "<font color='#06>x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(show(parse_markup(c.in)), c.want) << c.in;
    }
}

TEST(PdfMarkup, EscapedTextParsesBackRepaired) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"R&D <b>\"Zoë\" O'Hara</b>", "R&D <b>\"Zoë\" O'Hara</b>"},
        {"&amp; &#x27;", "&amp; &#x27;"},
        {std::string("bad \xff\xc3 end"), "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(show(parse_markup(escape(c.in))), c.want) << c.in;
    }
}

// Helvetica: "a" and "b" 556, blank 278; Helvetica-Bold "b" 611.
TEST(PdfParagraph, BreaksAgainstTheFacesWidths) {
    const struct {
        const char* markup;
        double width;
        bool anywhere;
        std::vector<std::string> lines;
    } cases[] = {
        {"aaa aaa", 36.2, false, {"aaa aaa"}},
        {"aaa aaa", 36.1, false, {"aaa", "aaa"}},
        {"aaa   \n  aaa", 36.2, false, {"aaa aaa"}},
        {"aaaaaa", 16.7, false, {"aaa", "aaa"}},  // a word wider than the line breaks inside
        {"aaaaaa", 16.7, true, {"aaa", "aaa"}},
        {"aa aaaa", 22.3, true, {"aa a", "aaa"}},  // anywhere: fills each line
        {"aa aaaa", 22.3, false, {"aa", "aaaa"}},
        {"bbb", 17.0, false, {"bbb"}},
        {"<b>bbb</b>", 17.0, false, {"bb", "b"}},  // the bold face is wider
        {"a<br/>b<br/><br/>c", 100, false, {"a", "b", "", "c"}},
        {"", 100, false, {}},
        {"   ", 100, false, {}},
    };
    for (const auto& c : cases) {
        ParagraphStyle st;
        st.break_anywhere = c.anywhere;
        Paragraph p(c.markup, st);
        const double h = p.wrap(c.width);
        EXPECT_EQ(p.line_texts(), c.lines) << c.markup << " @" << c.width;
        EXPECT_DOUBLE_EQ(h, 12.0 * c.lines.size()) << c.markup;
    }
}

TEST(PdfParagraph, SizeFromMarkupScalesWidths) {
    ParagraphStyle st;
    Paragraph p("<font size='20'>aa</font>", st);
    p.wrap(100);
    ASSERT_EQ(p.lines().size(), 1u);
    EXPECT_NEAR(p.lines()[0].width, 2 * 556 * 20 / 1000.0, 1e-9);
}

TEST(PdfTable, SharesOpenWidthsAndSizesRows) {
    ParagraphStyle st;  // 12 pt leading
    std::vector<std::vector<Cell>> rows = {
        {{para("x", st)}, {para("y", st)}, {}},
        {{para("a<br/>b", st)}, {}, {para("z", st)}},
    };
    Table t(rows, {100.0, std::nullopt, std::nullopt}, 0, "sizes");
    t.padding(Range{}, 1, 1, 2, 3);
    t.wrap(300);
    EXPECT_EQ(t.col_widths(), (std::vector<double>{100, 100, 100}));
    EXPECT_EQ(t.row_heights(), (std::vector<double>{17, 29}));
}

TEST(PdfTable, EmptyTableIsRefused) {
    EXPECT_THROW(Table({}, {}, 0, "empty"), PdfError);
}

std::vector<FlowablePtr> long_table(int body_rows, double row_text_lines = 1) {
    ParagraphStyle st;
    std::vector<std::vector<Cell>> rows;
    rows.push_back({{para("BAND", st)}, {}});
    rows.push_back({{para("HEAD ONE", st)}, {para("HEAD TWO", st)}});
    for (int i = 0; i < body_rows; ++i) {
        std::string text = "row" + std::to_string(i);
        for (int k = 1; k < row_text_lines; ++k) text += "<br/>more";
        rows.push_back({{para(text, st)}, {para("v" + std::to_string(i), st)}});
    }
    auto t = std::make_shared<Table>(rows, std::vector<std::optional<double>>{200.0, 200.0}, 2, "long");
    t->span(0, 1, 0).grid(Range{}, 0.3, hex("#cbd5e1"));
    return {para("Title", st), t};
}

std::string numbered(const std::vector<FlowablePtr>& story) {
    return build(PageSetup{}, story, [](PageCanvas& c, int page, int pages) {
        c.text_right(c.page_width() - 12 * kMm, 8 * kMm,
                     "Page " + std::to_string(page) + " of " + std::to_string(pages), Face::Helvetica, 7,
                     hex("#64748b"));
    });
}

TEST(PdfBuild, SplitTableRepeatsHeaderRowsAndNumbersPages) {
    REQUIRE_TOOLS();
    const std::string bytes = numbered(long_table(150));
    PdfFile f(bytes);
    EXPECT_EQ(f.qpdf_faults(), "");
    const int pages = std::stoi(f.info()["Pages"]);
    ASSERT_GE(pages, 3);
    int seen_rows = 0;
    for (int p = 1; p <= pages; ++p) {
        const std::string text = f.text(p);
        EXPECT_NE(text.find("BAND"), std::string::npos) << "page " << p;
        EXPECT_NE(text.find("HEAD ONE"), std::string::npos) << "page " << p;
        EXPECT_NE(text.find("Page " + std::to_string(p) + " of " + std::to_string(pages)), std::string::npos);
        for (std::size_t k = 0; (k = text.find("row", k)) != std::string::npos; ++k) ++seen_rows;
    }
    EXPECT_EQ(seen_rows, 150);  // every row once, none cut off or repeated
}

TEST(PdfBuild, ElementsTallerThanTheFrameFailNamingThem) {
    ParagraphStyle st;
    // 70 lines of 12 pt in a 5-line row: the row cannot fit the 733 pt frame.
    EXPECT_THROW(
        {
            try {
                numbered(long_table(3, 70));
            } catch (const PdfError& e) {
                EXPECT_NE(std::string(e.what()).find("table \"long\" row 3 of 5 with its header rows"), std::string::npos) << e.what();
                throw;
            }
        },
        PdfError);
    std::string tall;
    for (int i = 0; i < 80; ++i) tall += "line<br/>";
    EXPECT_THROW(
        {
            try {
                numbered({para(tall, st)});
            } catch (const PdfError& e) {
                EXPECT_NE(std::string(e.what()).find("paragraph \"line"), std::string::npos) << e.what();
                throw;
            }
        },
        PdfError);
}

TEST(PdfBuild, EmptyStoryHasNoPages) {
    REQUIRE_TOOLS();
    PdfFile f(build(PageSetup{}, {}));
    EXPECT_EQ(f.qpdf_faults(), "");
    EXPECT_EQ(f.info().count("Pages"), 0u);  // pdfinfo refuses a document of no pages
}

TEST(PdfGlyphs, EachCharacterExtractsAndOnlyOthersEmbedDejaVu) {
    REQUIRE_TOOLS();
    const struct {
        const char* ch;
        const char* want;  // what pdftotext gives back
        bool fallback;
    } cases[] = {
        {"→", "→", true},  {"−", "−", true},  {"✓", "✓", true},  {"·", "·", false}, {"—", "—", false},
        {"–", "–", false}, {"•", "•", false}, {"…", "…", false}, {"×", "×", false}, {"é", "é", false},
        {"Ж", "Ж", true},  {"Ω", "Ω", true},  {"中", "\xEF\xBF\xBD", true},
    };
    for (const auto& c : cases) {
        for (bool bold : {false, true}) {
            ParagraphStyle st;
            const std::string text = std::string("x") + c.ch + "y";
            const std::string markup = bold ? "<b>" + text + "</b>" : text;
            PdfFile f(build(PageSetup{}, {para(markup, st)}));
            ASSERT_EQ(f.qpdf_faults(), "") << c.ch;
            std::string got = f.text(1, false);
            while (!got.empty() && (got.back() == '\n' || got.back() == '\f')) got.pop_back();
            EXPECT_EQ(got, std::string("x") + c.want + "y") << c.ch << (bold ? " bold" : "");
            int embedded = 0, standard = 0;
            for (const auto& font : f.fonts()) {
                if (font.embedded) {
                    ++embedded;
                    EXPECT_TRUE(font.subset) << font.name;
                    EXPECT_NE(font.name.find(bold ? "DejaVuSans-Bold" : "DejaVuSans"), std::string::npos) << font.name;
                } else {
                    ++standard;
                    EXPECT_EQ(font.name, bold ? "Helvetica-Bold" : "Helvetica");
                }
            }
            EXPECT_EQ(embedded, c.fallback ? 1 : 0) << c.ch;
            EXPECT_EQ(standard, 1) << c.ch;
        }
    }
}

TEST(PdfGlyphs, ControlCharactersDrawAsBlanks) {
    REQUIRE_TOOLS();
    ParagraphStyle st;
    PdfFile f(build(PageSetup{}, {para("ab\x01" "cd\x7f" "ef\x1b\x1b" "gh", st)}));
    EXPECT_EQ(f.qpdf_faults(), "");
    EXPECT_EQ(f.text(1, false).substr(0, 11), "ab cd ef gh");
}

TEST(PdfGlyphs, MissingFallbackFontNamesThePackage) {
    const std::filesystem::path saved = fallback_font_dir();
    set_fallback_font_dir("/nonexistent/fonts");
    ParagraphStyle st;
    std::string msg;
    try {
        build(PageSetup{}, {para("a → b", st)});
    } catch (const FontMissing& e) {
        msg = e.what();
    }
    // A document without such characters does not need the font.
    EXPECT_NO_THROW(build(PageSetup{}, {para("a - b", st)}));
    set_fallback_font_dir(saved);
    EXPECT_NE(msg.find("fonts-dejavu-core"), std::string::npos) << msg;
}

TEST(PdfBuild, FillsAndLinesLandWhereAsked) {
    REQUIRE_TOOLS();
    ParagraphStyle st;
    std::vector<std::vector<Cell>> rows = {{{para("x", st)}, {para("y", st)}}};
    auto t = std::make_shared<Table>(rows, std::vector<std::optional<double>>{100.0, 100.0}, 0, "fill");
    t->background(Range{1, 0, 1, 0}, hex("#dcfce7")).padding(Range{}, {}, {}, 20, 20);
    PdfFile f(build(PageSetup{}, {t}));
    EXPECT_EQ(f.qpdf_faults(), "");
    const auto img = f.render(1);
    // The table is centred on the page; its right cell spans x 297.6..397.6 from the left.
    const int y = static_cast<int>(14 * kMm + 6 + 10);
    EXPECT_EQ(img.at(static_cast<int>(kA4W / 2 + 50), y), "#dcfce7");
    EXPECT_EQ(img.at(static_cast<int>(kA4W / 2 - 50), y), "#ffffff");
    EXPECT_EQ(f.info().count("Title"), 0u);
    EXPECT_EQ(f.info().count("Author"), 0u);
}

TEST(PdfBuild, GridLinesStayOutOfJoinedCells) {
    REQUIRE_TOOLS();
    ParagraphStyle st;
    std::vector<std::vector<Cell>> rows = {{{para("joined", st)}, {}}, {{para("a", st)}, {para("b", st)}}};
    auto t = std::make_shared<Table>(rows, std::vector<std::optional<double>>{100.0, 100.0}, 0, "spans");
    t->span(0, 1, 0)
        .background(Range{0, 0, -1, 0}, hex("#312e81"))
        .grid(Range{}, 2, hex("#ff0000"))
        .padding(Range{}, {}, {}, 10, 10);
    PdfFile f(build(PageSetup{}, {t}));
    EXPECT_EQ(f.qpdf_faults(), "");
    const auto img = f.render(1);
    const int mid = static_cast<int>(kA4W / 2);  // the boundary between the two columns
    const int row0 = static_cast<int>(14 * kMm + 6 + 8), row1 = static_cast<int>(14 * kMm + 6 + 32 + 8);
    EXPECT_EQ(img.at(mid, row0), "#312e81");  // no line inside the joined cell
    EXPECT_EQ(img.at(mid, row1), "#ff0000");  // a line between the cells below
}

}  // namespace
