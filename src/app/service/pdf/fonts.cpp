#include "app/service/pdf/fonts.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "app/service/pdf/pango_text.hpp"

namespace talvo::app::service::pdf {

namespace {

constexpr char32_t kReplacement = base::REPLACEMENT_CHARACTER;

// Families in the order a character looks for a face that has it. Fontconfig
// appends every other installed face after them.
constexpr const char* kFamilies =
    "Liberation Sans,Noto Sans Arabic,Noto Sans Hebrew,Noto Sans Devanagari,DejaVu Sans,WenQuanYi Micro Hei,"
    "Noto Sans";

// DejaVu Sans comes in two packages: the upright faces in fonts-dejavu-core, the
// oblique ones (for a fallback character in oblique text) in fonts-dejavu-extra.
enum Package : std::uint8_t { Liberation, DejaVu, DejaVuOblique, Noto, Wqy, kPackages };
constexpr std::array<const char*, kPackages> kPackageNames = {
    "fonts-liberation2", "fonts-dejavu-core", "fonts-dejavu-extra", "fonts-noto-core", "fonts-wqy-microhei"};

// The files each package brings, relative to the font folder.
std::vector<std::filesystem::path> package_files(Package p, const std::filesystem::path& root) {
    std::vector<std::filesystem::path> out;
    switch (p) {
        case Liberation:
            for (const char* f : {"Regular", "Bold", "Italic", "BoldItalic"})
                out.push_back(root / "liberation2" / (std::string("LiberationSans-") + f + ".ttf"));
            break;
        case DejaVu:
            for (const char* f : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"}) out.push_back(root / "dejavu" / f);
            break;
        case DejaVuOblique:
            for (const char* f : {"DejaVuSans-Oblique.ttf", "DejaVuSans-BoldOblique.ttf"})
                out.push_back(root / "dejavu" / f);
            break;
        case Noto: {
            // The sans faces of every script, regular and bold.
            std::error_code ec;
            std::filesystem::directory_iterator it(root / "noto", ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                const bool sans = name.rfind("NotoSans", 0) == 0 && name.find("Mono") == std::string::npos &&
                                  name.find("Display") == std::string::npos;
                const bool weight = name.ends_with("-Regular.ttf") || name.ends_with("-Bold.ttf");
                if (sans && weight) out.push_back(it->path());
            }
            std::sort(out.begin(), out.end());
            break;
        }
        case Wqy: out.push_back(root / "wqy" / "wqy-microhei.ttc"); break;
        default: break;
    }
    return out;
}

// The package whose face would draw a character that no installed face has.
Package package_for(char32_t c) {
    const auto in = [c](char32_t a, char32_t b) { return c >= a && c <= b; };
    if (in(0x1100, 0x11FF) || in(0x2E80, 0x9FFF) || in(0xA960, 0xA97F) || in(0xAC00, 0xD7FF) ||
        in(0xF900, 0xFAFF) || in(0xFE30, 0xFE4F) || in(0xFF00, 0xFFEF) || in(0x20000, 0x3FFFF))
        return Wqy;
    if (in(0x0530, 0x058F) || in(0x0590, 0x08FF) || in(0x0900, 0x0DFF) || in(0x0E00, 0x0FFF) ||
        in(0x1000, 0x10FF) || in(0x1200, 0x139F) || in(0x1780, 0x17FF) || in(0x1800, 0x18AF) ||
        in(0xA8E0, 0xA8FF) || in(0xFB1D, 0xFDFF) || in(0xFE70, 0xFEFF) || in(0x10000, 0x1FFFF))
        return Noto;
    return DejaVu;
}

// Characters that draw nothing of their own (joiners, direction marks, variation
// selectors): the shaper uses them and no face needs to have them.
bool default_ignorable(char32_t c) {
    const auto in = [c](char32_t a, char32_t b) { return c >= a && c <= b; };
    return c == 0xAD || c == 0x34F || c == 0x61C || c == 0x180E || in(0x115F, 0x1160) || in(0x17B4, 0x17B5) ||
           in(0x180B, 0x180D) || in(0x200B, 0x200F) || in(0x202A, 0x202E) || in(0x2060, 0x206F) || c == 0x3164 ||
           in(0xFE00, 0xFE0F) || c == 0xFEFF || c == 0xFFA0 || in(0xFFF0, 0xFFF8) || in(0x1BCA0, 0x1BCA3) ||
           in(0x1D173, 0x1D17A) || in(0xE0000, 0xE0FFF);
}

struct FcConfigFree {
    void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
struct FcCharSetFree {
    void operator()(FcCharSet* c) const { FcCharSetDestroy(c); }
};
struct FontDescFree {
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};

// What every thread shares, built from one font folder: the fontconfig set of its
// faces (fontconfig may be used from several threads) and the characters they cover.
struct SharedFonts {
    std::unique_ptr<FcConfig, FcConfigFree> config;
    std::unique_ptr<FcCharSet, FcCharSetFree> coverage;  // every character of every loaded face
    std::array<bool, kPackages> installed{};
    std::string missing_document_face;  // set when Liberation Sans is not there
};

// What each thread has of its own: Pango's font map and context, which two threads
// may not use at once, over the shared set.
struct ThreadFonts {
    std::shared_ptr<const SharedFonts> shared;
    std::unique_ptr<PangoFontMap, detail::Unref> map;
    std::unique_ptr<PangoContext, detail::Unref> context;
};

// The font folder and the set built from it, under one lock; the generation counts
// the changes of folder, so that a thread sees without locking that its own map is
// still current.
struct FontRoot {
    std::mutex mu;
    std::filesystem::path dir = "/usr/share/fonts/truetype";
    std::shared_ptr<const SharedFonts> set;
    std::atomic<unsigned> generation{1};
};

FontRoot& font_root() {
    static auto* root = new FontRoot();  // never destroyed: documents may render at exit
    return *root;
}

std::shared_ptr<const SharedFonts> load_shared(const std::filesystem::path& root) {
    auto set = std::make_shared<SharedFonts>();
    set->config.reset(FcConfigCreate());
    FcConfig* config = set->config.get();
    if (config == nullptr) throw FontMissing("fontconfig could not make a font configuration");
    // Synthetic bold would draw a face without a bold weight as outlines; such text
    // stays in its regular weight instead.
    static const char* kRules =
        "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\"><fontconfig>"
        "<match target=\"font\"><edit name=\"embolden\" mode=\"assign\"><bool>false</bool></edit></match>"
        "</fontconfig>";
    FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(kRules), FcFalse);
    for (int p = 0; p < kPackages; ++p) {
        const auto files = package_files(static_cast<Package>(p), root);
        bool all = !files.empty();
        for (const auto& f : files) {
            std::error_code ec;
            if (!std::filesystem::is_regular_file(f, ec)) {
                all = false;
                if (p == Liberation && set->missing_document_face.empty()) {
                    set->missing_document_face =
                        "font file " + f.string() + " is missing: install the Debian package fonts-liberation2";
                }
                continue;
            }
            FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(f.c_str()));
        }
        set->installed[static_cast<std::size_t>(p)] = all;
    }
    set->coverage.reset(FcCharSetCreate());
    if (FcFontSet* fonts = FcConfigGetFonts(config, FcSetApplication)) {
        for (int i = 0; i < fonts->nfont; ++i) {
            FcCharSet* cs = nullptr;
            if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &cs) == FcResultMatch && cs != nullptr) {
                FcCharSetMerge(set->coverage.get(), cs, nullptr);
            }
        }
    }
    return set;
}

std::unique_ptr<ThreadFonts> thread_set(std::shared_ptr<const SharedFonts> shared) {
    auto set = std::make_unique<ThreadFonts>();
    set->shared = std::move(shared);
    set->map.reset(pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT));
    if (!set->map) throw FontMissing("Pango could not make a font map");
    // Takes its own reference to the configuration.
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(set->map.get()), set->shared->config.get());
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(set->map.get()), 72);
    set->context.reset(pango_font_map_create_context(set->map.get()));
    PangoContext* ctx = set->context.get();
    // Unhinted metrics and unrounded positions: widths in fractions of a point, the
    // same on every output.
    cairo_font_options_t* opts = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(ctx, opts);
    cairo_font_options_destroy(opts);
    pango_context_set_round_glyph_positions(ctx, FALSE);
    pango_context_set_language(ctx, pango_language_from_string("en"));
    pango_context_set_base_dir(ctx, PANGO_DIRECTION_LTR);
    return set;
}

// This thread's font map and context, built on its first use and again after the font
// folder changed.
ThreadFonts& font_set() {
    thread_local std::unique_ptr<ThreadFonts> mine;
    thread_local unsigned seen = 0;
    FontRoot& root = font_root();
    const unsigned now = root.generation.load(std::memory_order_acquire);
    if (!mine || seen != now) {
        std::shared_ptr<const SharedFonts> shared;
        {
            std::lock_guard lock(root.mu);
            if (!root.set) root.set = load_shared(root.dir);
            shared = root.set;
        }
        if (!shared->missing_document_face.empty()) throw FontMissing(shared->missing_document_face);
        if (!mine || mine->shared != shared) mine = thread_set(std::move(shared));
        seen = now;
    }
    return *mine;
}

const std::array<std::unique_ptr<PangoFontDescription, FontDescFree>, 4>& descriptions() {
    static auto* table = [] {
        auto* t = new std::array<std::unique_ptr<PangoFontDescription, FontDescFree>, 4>();  // never destroyed
        for (int f = 0; f < 4; ++f) {
            PangoFontDescription* d = pango_font_description_from_string(kFamilies);
            const Face face = static_cast<Face>(f);
            const bool bold = face == Face::HelveticaBold || face == Face::HelveticaBoldOblique;
            const bool oblique = face == Face::HelveticaOblique || face == Face::HelveticaBoldOblique;
            pango_font_description_set_weight(d, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
            pango_font_description_set_style(d, oblique ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
            (*t)[static_cast<std::size_t>(f)].reset(d);
        }
        return t;
    }();
    return *table;
}

}  // namespace

namespace detail {

unsigned fonts_generation() { return font_root().generation.load(std::memory_order_acquire); }

PangoContext* context() { return font_set().context.get(); }

const PangoFontDescription* description(Face f) { return descriptions()[static_cast<std::size_t>(f)].get(); }

std::string drawable(std::string_view utf8) {
    const SharedFonts& set = *font_set().shared;
    // Most text is plain ASCII, which the document face has.
    bool plain = true;
    for (char ch : utf8) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b >= 0x7F) {
            plain = false;
            break;
        }
    }
    if (plain) return std::string(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (char32_t c : decode_utf8(utf8)) {
        if (c == U'\n' || default_ignorable(c) || FcCharSetHasChar(set.coverage.get(), c)) {
            append_utf8(out, c);
            continue;
        }
        Package p = package_for(c);
        // A DejaVu character needs the oblique faces too, so that oblique text stays oblique.
        if (p == DejaVu && set.installed[DejaVu]) p = DejaVuOblique;
        if (!set.installed[p]) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c));
            throw FontMissing(std::string("no installed font has the character ") + hex +
                              ": install the Debian package " + kPackageNames[p]);
        }
        if (!FcCharSetHasChar(set.coverage.get(), kReplacement)) {
            throw FontMissing("no installed font has the replacement character: install the Debian package " +
                              std::string(kPackageNames[DejaVu]));
        }
        append_utf8(out, kReplacement);
    }
    return out;
}

LayoutPtr new_layout() {
    LayoutPtr l(pango_layout_new(context()));
    pango_layout_set_wrap(l.get(), PANGO_WRAP_WORD_CHAR);
    // The documents read left to right: a line that starts with a right-to-left name
    // ("2. <name> (Stores).Morning Shift") keeps the left-to-right order of its parts,
    // and the name inside runs right to left.
    pango_layout_set_auto_dir(l.get(), FALSE);
    return l;
}

}  // namespace detail

Face bolder(Face f) {
    switch (f) {
        case Face::Helvetica:
        case Face::HelveticaBold: return Face::HelveticaBold;
        case Face::HelveticaOblique:
        case Face::HelveticaBoldOblique: return Face::HelveticaBoldOblique;
    }
    return Face::HelveticaBold;
}

void set_font_dir(std::filesystem::path dir) {
    FontRoot& root = font_root();
    std::lock_guard lock(root.mu);
    root.dir = std::move(dir);
    root.set.reset();  // read the folder again, even under the same name
    root.generation.fetch_add(1, std::memory_order_acq_rel);
}

std::filesystem::path font_dir() {
    FontRoot& root = font_root();
    std::lock_guard lock(root.mu);
    return root.dir;
}

double text_width(Face f, std::string_view utf8, double size) {
    detail::LayoutPtr l = detail::new_layout();
    PangoFontDescription* d = pango_font_description_copy_static(detail::description(f));
    pango_font_description_set_absolute_size(d, size * PANGO_SCALE);
    pango_layout_set_font_description(l.get(), d);
    pango_font_description_free(d);
    const std::string text = detail::drawable(repair_utf8(utf8));
    pango_layout_set_text(l.get(), text.data(), static_cast<int>(text.size()));
    PangoRectangle logical;
    pango_layout_get_extents(l.get(), nullptr, &logical);
    return static_cast<double>(logical.width) / PANGO_SCALE;
}

}  // namespace talvo::app::service::pdf

// GCC says it builds with AddressSanitizer by __SANITIZE_ADDRESS__, clang (before 17) only
// through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TALVO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVO_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(TALVO_ADDRESS_SANITIZER)
// Sanitizer builds only: fontconfig keeps the character sets and patterns of its
// faces behind offsets rather than pointers, which the leak checker cannot follow,
// so everything it holds for the process's lifetime would read as leaked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
