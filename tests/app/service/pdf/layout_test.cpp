#include "app/service/pdf/layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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

// Liberation Sans has Helvetica's widths: "a" and "b" 556, blank 278 (thousandths of
// the size); bold "b" 611.
TEST(PdfParagraph, BreaksAgainstTheFacesWidths) {
    const struct {
        const char* markup;
        double width;
        std::vector<std::string> lines;
    } cases[] = {
        {"aaa aaa", 36.2, {"aaa aaa"}},
        {"aaa aaa", 36.1, {"aaa", "aaa"}},
        {"aaa   \n  aaa", 36.2, {"aaa aaa"}},
        {"aaaaaa", 16.7, {"aaa", "aaa"}},  // a word wider than the line breaks inside
        {"aa aaaa", 22.3, {"aa", "aaaa"}},  // otherwise lines break between words
        {"Admin & Finance", 40, {"Admin &", "Finance"}},
        {"ATTENDANCE", 70, {"ATTENDANCE"}},
        {"bbb", 17.0, {"bbb"}},
        {"<b>bbb</b>", 17.0, {"bb", "b"}},  // the bold face is wider
        {"a<br/>b<br/><br/>c", 100, {"a", "b", "", "c"}},
        {"a<br/>", 100, {"a"}},
        {"", 100, {}},
        {"   ", 100, {}},
    };
    for (const auto& c : cases) {
        ParagraphStyle st;
        Paragraph p(c.markup, st);
        const double h = p.wrap(c.width);
        EXPECT_EQ(p.line_texts(), c.lines) << c.markup << " @" << c.width;
        EXPECT_DOUBLE_EQ(h, 12.0 * c.lines.size()) << c.markup;
    }
}

// A mark after a blank has nothing to stand on; the line still breaks at that blank
// instead of running past its width with the blank and the mark on its end.
TEST(PdfParagraph, MarkAfterABlankKeepsTheBreak) {
    const struct {
        const char* markup;
        std::vector<std::string> lines;
    } cases[] = {
        {"aaaaaaaaaa \u064B", {"aaaaaaaaaa", "\u064B"}},
        {"aaaaaaaaaa \u0E31 b", {"aaaaaaaaaa", "\u0E31 b"}},
        {"aaaaaaaaaa \u20DD\u0301", {"aaaaaaaaaa", "\u20DD\u0301"}},
        {"aaaaaaaaaa \uFE0F b", {"aaaaaaaaaa", "\uFE0F b"}},
        {"aaaaaaaaaa \u200D", {"aaaaaaaaaa", "\u200D"}},
        {"aaaaaaaaaa \u061C b", {"aaaaaaaaaa", "\u061C b"}},  // breaks like a mark, though none
        {"aaaaaaaa \u0301b", {"aaaaaaaa \u0301b"}},  // fits: one line, the text as it was
    };
    for (const auto& c : cases) {
        ParagraphStyle st;
        st.size = 7;
        Paragraph p(c.markup, st);
        p.wrap(40);
        EXPECT_EQ(p.line_texts(), c.lines) << c.markup;
        for (const Line& l : p.lines()) EXPECT_LE(l.width, 40) << c.markup << ": " << l.text;
    }
}

// A line is as tall as its faces need when the leading is less: an 18 pt line takes
// the face's ascent and descent, not the 12 pt default.
TEST(PdfParagraph, LineHeightsFollowTheFacesMetrics) {
    ParagraphStyle st;
    st.size = 18;
    Paragraph big("Agqy<br/>Agqy", st);
    const double h = big.wrap(300);
    ASSERT_EQ(big.lines().size(), 2u);
    EXPECT_NEAR(big.lines()[0].height, 18 * (1854 + 434) / 2048.0, 0.05);  // Liberation Sans ascent + descent
    EXPECT_NEAR(big.lines()[0].baseline, 18 * 1854 / 2048.0, 0.05);
    EXPECT_DOUBLE_EQ(h, big.lines()[0].height * 2);
    st.size = 10;
    st.leading = 30;  // more than the face needs: the leading holds, the text centred in it
    Paragraph wide("x", st);
    EXPECT_DOUBLE_EQ(wide.wrap(300), 30);
    EXPECT_NEAR(wide.lines()[0].baseline, (30 - 10 * 2288 / 2048.0) / 2 + 10 * 1854 / 2048.0, 0.05);
}

TEST(PdfParagraph, SizeFromMarkupScalesWidths) {
    ParagraphStyle st;
    Paragraph p("<font size='20'>aa</font>", st);
    p.wrap(100);
    ASSERT_EQ(p.lines().size(), 1u);
    EXPECT_NEAR(p.lines()[0].width, 2 * 556 * 20 / 1000.0, 0.01);  // Liberation Sans: 1139/2048 em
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

// The document without its creation time and the identifier made from it.
std::string undated(std::string pdf) {
    static const std::regex stamp(R"(/CreationDate \([^)]*\)|/ID \[<[0-9a-f]*><[0-9a-f]*>\])");
    return std::regex_replace(pdf, stamp, "");
}

// Every thread lays text out on faces of its own: documents made side by side come out
// as one made alone, right-to-left and fallback faces included.
TEST(PdfBuild, DocumentsMadeSideBySideMatchOneMadeAlone) {
    auto story = [] {
        ParagraphStyle st;
        std::vector<std::vector<Cell>> rows = {{{para("<b>Name</b>", st)}, {para("Note", st)}}};
        const char* names[] = {"Zoë Ångström", "\u0645\u062D\u0645\u062F \u0639\u0644\u06CC", "\u05D3\u05D5\u05D3",
                               "\u0930\u093E\u091C\u0947\u0936", "Ada Park"};
        for (int i = 0; i < 120; ++i) {
            rows.push_back({{para(std::string(names[i % 5]) + " " + std::to_string(i), st)},
                            {para("<font color='#b91c1c'>late</font> by " + std::to_string(i % 9) + " min", st)}});
        }
        auto t = std::make_shared<Table>(rows, std::vector<std::optional<double>>{150.0, std::nullopt}, 1, "side");
        return std::vector<FlowablePtr>{para("Side by side", st), t};
    };
    const std::string alone = numbered(story());
    constexpr int kThreads = 4;
    std::vector<std::string> made(kThreads * 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 2; ++k) made[static_cast<std::size_t>(t * 2 + k)] = numbered(story());
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < made.size(); ++i) EXPECT_TRUE(undated(made[i]) == undated(alone)) << "document " << i;
}

TEST(PdfBuild, EmptyStoryHasNoPages) {
    REQUIRE_TOOLS();
    PdfFile f(build(PageSetup{}, {}));
    EXPECT_EQ(f.qpdf_faults(), "");
    EXPECT_EQ(f.info().count("Pages"), 0u);  // pdfinfo refuses a document of no pages
}

// Text with the direction marks that pdftotext puts around right-to-left runs left out.
std::string without_direction_marks(const std::string& text) {
    std::string out;
    for (char32_t c : decode_utf8(text)) {
        if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F) continue;
        append_utf8(out, c);
    }
    return out;
}

// The faces of a file as pdffonts lists them: every one embedded as a subset, and
// poppler says nothing on its error output.
std::vector<std::string> embedded_faces(const PdfFile& f) {
    std::vector<std::string> names;
    for (const auto& font : f.fonts()) {
        EXPECT_TRUE(font.embedded && font.subset) << font.name;
        names.push_back(font.name.substr(font.name.find('+') + 1));
    }
    EXPECT_EQ(f.poppler_warnings(), "");
    return names;
}

bool has_face(const std::vector<std::string>& names, const std::string& face) {
    for (const auto& n : names) {
        if (n == face) return true;
    }
    return false;
}

TEST(PdfGlyphs, EachCharacterExtractsFromTheFirstFaceThatHasIt) {
    REQUIRE_TOOLS();
    const struct {
        const char* ch;
        const char* want;  // what pdftotext gives back
        const char* face;  // the face drawing it (regular weight)
    } cases[] = {
        {"→", "→", "LiberationSans"},   {"−", "−", "LiberationSans"}, {"·", "·", "LiberationSans"},
        {"—", "—", "LiberationSans"},   {"–", "–", "LiberationSans"}, {"•", "•", "LiberationSans"},
        {"…", "…", "LiberationSans"},   {"×", "×", "LiberationSans"}, {"é", "é", "LiberationSans"},
        {"Ж", "Ж", "LiberationSans"},   {"Ω", "Ω", "LiberationSans"}, {"א", "א", "LiberationSans"},
        {"✓", "✓", "DejaVuSans"},       {"中", "中", "WenQuanYiMicroHei"}, {"ب", "ب", "NotoSansArabic-Regular"},
        {"क", "क", "NotoSansDevanagari-Regular"},
        {"\U0010FFFD", "\xEF\xBF\xBD", "DejaVuSans"},  // no face has it: the replacement character
    };
    for (const auto& c : cases) {
        for (bool bold : {false, true}) {
            ParagraphStyle st;
            const std::string text = std::string("x") + c.ch + "y";
            const std::string markup = bold ? "<b>" + text + "</b>" : text;
            PdfFile f(build(PageSetup{}, {para(markup, st)}));
            ASSERT_EQ(f.qpdf_faults(), "") << c.ch;
            std::string got = without_direction_marks(f.text(1, false));
            while (!got.empty() && (got.back() == '\n' || got.back() == '\f')) got.pop_back();
            EXPECT_EQ(got, std::string("x") + c.want + "y") << c.ch << (bold ? " bold" : "");
            const auto faces = embedded_faces(f);
            EXPECT_TRUE(has_face(faces, bold ? "LiberationSans-Bold" : "LiberationSans")) << c.ch;
            if (!bold) {
                EXPECT_TRUE(has_face(faces, c.face)) << c.ch << ": " << ::testing::PrintToString(faces);
            }
        }
    }
}

TEST(PdfGlyphs, ObliqueTextTakesTheObliqueFormOfEachFace) {
    REQUIRE_TOOLS();
    ParagraphStyle st;
    st.face = Face::HelveticaOblique;
    PdfFile f(build(PageSetup{}, {para("x✓y", st)}));
    ASSERT_EQ(f.qpdf_faults(), "");
    const auto faces = embedded_faces(f);
    EXPECT_TRUE(has_face(faces, "LiberationSans-Italic")) << ::testing::PrintToString(faces);
    EXPECT_TRUE(has_face(faces, "DejaVuSans-Oblique")) << ::testing::PrintToString(faces);
}

std::string reversed(const std::string& s) {
    std::u32string cps = decode_utf8(s);
    std::reverse(cps.begin(), cps.end());
    std::string out;
    for (char32_t c : cps) append_utf8(out, c);
    return out;
}

TEST(PdfGlyphs, RightToLeftRunsKeepTheirDirection) {
    REQUIRE_TOOLS();
    const struct {
        const char* text;
        std::vector<std::string> runs;     // read back in this order, each as stored
        std::vector<std::string> on_page;  // the words as they stand, left to right, letters too
    } cases[] = {
        // The Arabic name runs from right to left, its first word rightmost; the Latin
        // words around it keep their own direction.
        {"Admin محمد علی Finance", {"Admin", "محمد علی", "Finance"},
         {"Admin", reversed("علی"), reversed("محمد"), "Finance"}},
        {"דוד כהן", {"דוד כהן"}, {reversed("כהן"), reversed("דוד")}},
        {"王小明 Zoë", {"王小明 Zoë"}, {"王小明", "Zoë"}},
    };
    for (const auto& c : cases) {
        ParagraphStyle st;
        st.size = 20;
        PdfFile f(build(PageSetup{}, {para(c.text, st)}));
        (void)embedded_faces(f);
        // Read with the bidirectional algorithm, each run is as stored.
        const std::string text = without_direction_marks(f.reading_text(1));
        std::size_t last = 0;
        for (const std::string& run : c.runs) {
            const std::size_t at = text.find(run, last);
            EXPECT_NE(at, std::string::npos) << run << " in " << text;
            if (at != std::string::npos) last = at + run.size();
        }
        std::vector<std::pair<double, std::string>> placed;
        for (const auto& w : f.words()) placed.emplace_back(w.x_min, w.text);
        std::sort(placed.begin(), placed.end());
        std::vector<std::string> got;
        for (const auto& [x, t] : placed) got.push_back(t);
        EXPECT_EQ(got, c.on_page) << c.text;
    }
}

TEST(PdfGlyphs, ControlCharactersDrawAsBlanks) {
    REQUIRE_TOOLS();
    ParagraphStyle st;
    PdfFile f(build(PageSetup{}, {para("ab\x01" "cd\x7f" "ef\x1b\x1b" "gh", st)}));
    EXPECT_EQ(f.qpdf_faults(), "");
    EXPECT_EQ(f.text(1, false).substr(0, 11), "ab cd ef gh");
}

// A font folder holding only some of the packages' folders, and single files of others
// (a package's folder and file, as "dejavu/DejaVuSans.ttf").
class FontFolder {
public:
    explicit FontFolder(std::initializer_list<const char*> packages, std::initializer_list<const char*> files = {}) {
        saved_ = font_dir();
        dir_ = std::filesystem::temp_directory_path() / ("talvo-fonts-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        for (const char* p : packages) std::filesystem::create_directory_symlink(saved_ / p, dir_ / p);
        for (const char* f : files) {
            std::filesystem::create_directories((dir_ / f).parent_path());
            std::filesystem::create_symlink(saved_ / f, dir_ / f);
        }
        set_font_dir(dir_);
    }
    ~FontFolder() {
        set_font_dir(saved_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::filesystem::path saved_, dir_;
};

std::string font_error(const std::string& markup) {
    try {
        build(PageSetup{}, {para(markup, ParagraphStyle{})});
    } catch (const FontMissing& e) {
        return e.what();
    }
    return "";
}

TEST(PdfGlyphs, MissingFontNamesThePackage) {
    {
        FontFolder only_liberation({"liberation2"});
        EXPECT_EQ(font_error("a - b → é"), "");  // the document face has all of these
        EXPECT_NE(font_error("a ✓ b").find("fonts-dejavu-core"), std::string::npos);
        EXPECT_NE(font_error("a \U0010FFFD b").find("fonts-dejavu-core"), std::string::npos);
        EXPECT_NE(font_error("王小明").find("fonts-wqy-microhei"), std::string::npos);
        EXPECT_NE(font_error("محمد").find("fonts-noto-core"), std::string::npos);
    }
    {
        // What Debian's fonts-dejavu-core holds: the upright faces; the oblique ones are
        // in fonts-dejavu-extra. A character no face has needs both to draw its stand-in.
        FontFolder upright_dejavu({"liberation2"}, {"dejavu/DejaVuSans.ttf", "dejavu/DejaVuSans-Bold.ttf"});
        EXPECT_NE(font_error("a \U0010FFFD b").find("install the Debian package fonts-dejavu-extra"),
                  std::string::npos);
        EXPECT_EQ(font_error("a - b → é"), "");
    }
    {
        FontFolder no_document_face({"dejavu", "noto", "wqy"});
        EXPECT_NE(font_error("a").find("fonts-liberation2"), std::string::npos);
    }
    EXPECT_EQ(font_error("a ✓ 王 محمد"), "");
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
