#include "app/service/pdf/fonts.hpp"

#include <array>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "app/service/pdf/hpdf_doc.hpp"

namespace talvo::app::service::pdf {

namespace {

constexpr char32_t kReplacement = base::REPLACEMENT_CHARACTER;

// Code page 1252 bytes 0x80..0x9F; 0 where the code page leaves the byte unused.
constexpr std::array<char32_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Widths of the four standard faces by WinAnsi byte, in thousandths of the size,
// read once from libharu's own metrics so the layout measures what the file declares.
struct StandardWidths {
    std::array<std::array<double, 256>, 4> w{};
};

const StandardWidths& standard_widths() {
    static const StandardWidths table = [] {
        StandardWidths t;
        HpdfDoc doc;
        for (int f = 0; f < 4; ++f) {
            HPDF_Font font = doc.check_ptr(HPDF_GetFont(doc.get(), face_name(static_cast<Face>(f)), "WinAnsiEncoding"),
                                           "loading a standard font");
            for (int b = 32; b < 256; ++b) {
                const HPDF_BYTE byte = static_cast<HPDF_BYTE>(b);
                HPDF_TextWidth tw = HPDF_Font_TextWidth(font, &byte, 1);
                t.w[f][b] = tw.width;
            }
        }
        return t;
    }();
    return table;
}

// ---- the fallback font's character map and advances ----

std::uint16_t be16(const std::string& d, std::size_t at) {
    if (at + 2 > d.size()) throw FontMissing("fallback font file is truncated");
    return static_cast<std::uint16_t>((static_cast<unsigned char>(d[at]) << 8) | static_cast<unsigned char>(d[at + 1]));
}
std::uint32_t be32(const std::string& d, std::size_t at) {
    return (static_cast<std::uint32_t>(be16(d, at)) << 16) | be16(d, at + 2);
}

struct FallbackMetrics {
    std::unordered_map<char32_t, double> width;  // characters the font has
};

FallbackMetrics load_fallback(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw FontMissing("font file " + file.string() +
                          " is missing: install the Debian package fonts-dejavu-core");
    }
    const std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::uint16_t num_tables = be16(d, 4);
    std::map<std::string, std::uint32_t> tables;
    for (std::uint16_t i = 0; i < num_tables; ++i) {
        const std::size_t rec = 12 + std::size_t(i) * 16;
        if (rec + 16 > d.size()) throw FontMissing("fallback font file is truncated");
        tables[d.substr(rec, 4)] = be32(d, rec + 8);
    }
    for (const char* t : {"head", "hhea", "hmtx", "cmap"}) {
        if (!tables.count(t)) throw FontMissing("fallback font " + file.string() + " lacks its " + t + " table");
    }
    const std::uint16_t units = be16(d, tables["head"] + 18);
    const std::uint16_t n_metrics = be16(d, tables["hhea"] + 34);
    if (units == 0 || n_metrics == 0) throw FontMissing("fallback font " + file.string() + " has no metrics");
    const std::uint32_t hmtx = tables["hmtx"];
    auto advance = [&](std::uint32_t gid) -> double {
        const std::uint32_t g = gid < n_metrics ? gid : n_metrics - 1u;
        // libharu declares widths truncated to whole thousandths; measure the same.
        return static_cast<double>(static_cast<std::uint32_t>(be16(d, hmtx + g * 4)) * 1000u / units);
    };

    // Pick the Unicode character map: full repertoire (format 12) first, else the BMP one (format 4).
    const std::uint32_t cmap = tables["cmap"];
    const std::uint16_t n_sub = be16(d, cmap + 2);
    std::uint32_t fmt4 = 0, fmt12 = 0;
    for (std::uint16_t i = 0; i < n_sub; ++i) {
        const std::size_t rec = cmap + 4 + std::size_t(i) * 8;
        const std::uint16_t platform = be16(d, rec), encoding = be16(d, rec + 2);
        const std::uint32_t off = cmap + be32(d, rec + 4);
        const std::uint16_t format = be16(d, off);
        const bool unicode = platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10));
        if (!unicode) continue;
        if (format == 12 && fmt12 == 0) fmt12 = off;
        if (format == 4 && fmt4 == 0) fmt4 = off;
    }
    FallbackMetrics m;
    if (fmt12 != 0) {
        const std::uint32_t groups = be32(d, fmt12 + 12);
        for (std::uint32_t g = 0; g < groups; ++g) {
            const std::size_t at = fmt12 + 16 + std::size_t(g) * 12;
            const std::uint32_t start = be32(d, at), end = be32(d, at + 4), gid = be32(d, at + 8);
            if (end < start || end > 0x10FFFF || end - start > 0x10000) continue;
            for (std::uint32_t c = start; c <= end; ++c) {
                if (gid + (c - start) != 0) m.width[c] = advance(gid + (c - start));
            }
        }
    } else if (fmt4 != 0) {
        const std::uint16_t seg_x2 = be16(d, fmt4 + 6);
        const std::size_t ends = fmt4 + 14, starts = ends + seg_x2 + 2, deltas = starts + seg_x2,
                          ranges = deltas + seg_x2;
        for (std::uint16_t s = 0; s < seg_x2 / 2; ++s) {
            const std::uint16_t end = be16(d, ends + s * 2u), start = be16(d, starts + s * 2u);
            const std::uint16_t delta = be16(d, deltas + s * 2u), range = be16(d, ranges + s * 2u);
            for (std::uint32_t c = start; c <= end && c != 0xFFFF; ++c) {
                std::uint32_t gid;
                if (range == 0) {
                    gid = (c + delta) & 0xFFFFu;
                } else {
                    const std::size_t at = ranges + s * 2u + range + (c - start) * 2u;
                    gid = be16(d, at);
                    if (gid != 0) gid = (gid + delta) & 0xFFFFu;
                }
                if (gid != 0) m.width[c] = advance(gid);
            }
        }
    } else {
        throw FontMissing("fallback font " + file.string() + " has no Unicode character map");
    }
    return m;
}

std::mutex g_font_mu;
std::filesystem::path& font_dir_ref() {
    static auto* dir = new std::filesystem::path("/usr/share/fonts/truetype/dejavu");  // never destroyed
    return *dir;
}

const FallbackMetrics& fallback_metrics(Face f) {
    const std::filesystem::path file = fallback_font_file(f);
    std::lock_guard lock(g_font_mu);
    static auto* cache = new std::map<std::filesystem::path, std::unique_ptr<FallbackMetrics>>();
    auto it = cache->find(file);
    if (it == cache->end()) {
        it = cache->emplace(file, std::make_unique<FallbackMetrics>(load_fallback(file))).first;
    }
    return *it->second;  // entries are never removed, so the reference stays valid
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

// Bumped when the font folder changes, so each thread's shortcut to the metrics is renewed.
std::atomic<int> g_dir_generation{0};

// The face's fallback metrics without the lock and path on every character.
const FallbackMetrics& fallback_metrics_fast(Face f) {
    thread_local int generation = -1;
    thread_local const FallbackMetrics* cached[4] = {};
    const int now = g_dir_generation.load(std::memory_order_acquire);
    if (generation != now) {
        for (auto& c : cached) c = nullptr;
        generation = now;
    }
    const FallbackMetrics*& slot = cached[static_cast<int>(f)];
    if (slot == nullptr) slot = &fallback_metrics(f);
    return *slot;
}

}  // namespace

const char* face_name(Face f) {
    switch (f) {
        case Face::Helvetica: return "Helvetica";
        case Face::HelveticaBold: return "Helvetica-Bold";
        case Face::HelveticaOblique: return "Helvetica-Oblique";
        case Face::HelveticaBoldOblique: return "Helvetica-BoldOblique";
    }
    return "Helvetica";
}

Face bolder(Face f) {
    switch (f) {
        case Face::Helvetica:
        case Face::HelveticaBold: return Face::HelveticaBold;
        case Face::HelveticaOblique:
        case Face::HelveticaBoldOblique: return Face::HelveticaBoldOblique;
    }
    return Face::HelveticaBold;
}

void set_fallback_font_dir(std::filesystem::path dir) {
    std::lock_guard lock(g_font_mu);
    font_dir_ref() = std::move(dir);
    g_dir_generation.fetch_add(1, std::memory_order_release);
}

std::filesystem::path fallback_font_dir() {
    std::lock_guard lock(g_font_mu);
    return font_dir_ref();
}

std::filesystem::path fallback_font_file(Face f) {
    const char* name = "DejaVuSans.ttf";
    switch (f) {
        case Face::Helvetica: name = "DejaVuSans.ttf"; break;
        case Face::HelveticaBold: name = "DejaVuSans-Bold.ttf"; break;
        case Face::HelveticaOblique: name = "DejaVuSans-Oblique.ttf"; break;
        case Face::HelveticaBoldOblique: name = "DejaVuSans-BoldOblique.ttf"; break;
    }
    return fallback_font_dir() / name;
}

int winansi_byte(char32_t cp) {
    if ((cp >= 0x20 && cp < 0x7F) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
    if (cp == 0) return -1;
    for (int i = 0; i < 32; ++i) {
        if (kCp1252High[i] == cp) return 0x80 + i;
    }
    return -1;
}

Glyph glyph_for(Face f, char32_t cp) {
    if (is_control(cp)) cp = U' ';
    const int b = winansi_byte(cp);
    if (b >= 0) {
        const double w = standard_widths().w[static_cast<int>(f)][b];
        if (w > 0 || cp == U' ') return Glyph{false, cp, w};
    }
    const FallbackMetrics& m = fallback_metrics_fast(f);
    auto it = m.width.find(cp);
    if (it != m.width.end()) return Glyph{true, cp, it->second};
    it = m.width.find(kReplacement);
    return Glyph{true, kReplacement, it != m.width.end() ? it->second : 0.0};
}

std::vector<Run> split_runs(Face f, std::u32string_view text) {
    std::vector<Run> runs;
    for (char32_t cp : text) {
        const Glyph g = glyph_for(f, cp);
        if (runs.empty() || runs.back().fallback != g.fallback) runs.push_back(Run{g.fallback, {}, 0});
        Run& r = runs.back();
        if (g.fallback) append_utf8(r.bytes, g.cp);
        else r.bytes.push_back(static_cast<char>(winansi_byte(g.cp)));
        r.width += g.width;
    }
    return runs;
}

double text_width(Face f, std::string_view utf8, double size) {
    double w = 0;
    for (char32_t cp : decode_utf8(utf8)) w += glyph_for(f, cp).width;
    return w * size / 1000.0;
}

}  // namespace talvo::app::service::pdf
