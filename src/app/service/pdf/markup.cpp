/*
 * Turns paragraph mark-up into a flat list of styled spans and, the other way, writes plain text
 * so that it parses back as itself. The parser decodes the input to code points and walks it once,
 * holding a count of open bold tags and a stack of font settings. Each character takes the look in
 * force at that point and joins the previous span when the looks agree. Input that forms no known
 * reference or tag is kept as literal text, so bad mark-up shows on the page instead of failing.
 * Tags left open at the end simply last to the end.
 */
#include "app/service/pdf/markup.hpp"
#include "base/utf8.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "app/service/pdf/fonts.hpp"
#include "base/text.hpp"

namespace talvo::app::service::pdf {

namespace {

// The limit at 0x80 must come before the narrowing cast: U+0130 cut to one byte would be 0x30 and
// pass for the digit 0.
int hex_digit(char32_t c) { return c < 0x80 ? base::hex_value(static_cast<char>(c)) : -1; }

bool is_space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; }
// The slash counts as a name character so that "/b" is read as one name; callers stop at a slash
// in any later place.
bool is_name_char(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'-' || c == U'_' || c == U'/';
}
char32_t lower(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }
// Only the first argument is lowered, so the second must already be lower-case ASCII.
bool equals_ci(std::u32string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != static_cast<char32_t>(b[i])) return false;
    }
    return true;
}

// A character reference starting at s[i] == '&': its character and length, or nothing.
bool read_reference(std::u32string_view s, std::size_t i, char32_t& cp, std::size_t& len) {
    // The names include their semicolon and are compared with case, so "&amp" without one, or
    // "&AMP;", is no reference.
    static const struct { std::string_view name; char32_t cp; } kNamed[] = {
        {"amp;", U'&'}, {"lt;", U'<'}, {"gt;", U'>'}, {"quot;", U'"'}, {"apos;", U'\''}, {"nbsp;", 0xA0}};
    const std::u32string_view rest = s.substr(i + 1);
    for (const auto& n : kNamed) {
        if (rest.size() >= n.name.size()) {
            bool same = true;
            for (std::size_t k = 0; k < n.name.size() && same; ++k) same = rest[k] == static_cast<char32_t>(n.name[k]);
            if (same) {
                cp = n.cp;
                len = 1 + n.name.size();
                return true;
            }
        }
    }
    if (rest.empty() || rest[0] != U'#') return false;
    std::size_t k = 1;
    const bool is_hex = k < rest.size() && (rest[k] == U'x' || rest[k] == U'X');
    if (is_hex) ++k;
    const std::size_t digits_at = k;
    std::uint32_t value = 0;
    // Eight digits at most keep the value within 32 bits even in hex. With a ninth digit the
    // semicolon test below fails, so the reference stays text.
    while (k < rest.size() && k - digits_at < 8) {
        const int d = is_hex ? hex_digit(rest[k]) : (rest[k] >= U'0' && rest[k] <= U'9' ? int(rest[k] - U'0') : -1);
        if (d < 0) break;
        value = value * (is_hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        ++k;
    }
    if (k == digits_at || k >= rest.size() || rest[k] != U';') return false;
    // Zero, surrogates and values past the last Unicode code point are refused, since the result
    // goes into the text as a character.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    cp = value;
    // Counts the "&", the k characters before the semicolon, and the semicolon. For "&#x27;" k is
    // 4, the length 6 and the value 39.
    len = 1 + k + 1;
    return true;
}

// What one open font tag sets. An absent field leaves the value of the enclosing tag in force.
struct FontState {
    std::optional<double> size;
    std::optional<Color> color;
};

// Attributes of a <font ...> tag; false when the tag is not well formed.
bool read_font_attributes(std::u32string_view body, FontState& st) {
    // On a false return the state may be half filled, so the caller must drop it.
    std::size_t i = 0;
    while (true) {
        while (i < body.size() && is_space(body[i])) ++i;
        if (i >= body.size()) return true;
        const std::size_t name_at = i;
        while (i < body.size() && is_name_char(body[i]) && body[i] != U'/') ++i;
        if (i == name_at) return false;
        const std::u32string_view name = body.substr(name_at, i - name_at);
        while (i < body.size() && is_space(body[i])) ++i;
        if (i >= body.size() || body[i] != U'=') return false;
        ++i;
        while (i < body.size() && is_space(body[i])) ++i;
        if (i >= body.size()) return false;
        std::u32string_view value;
        if (body[i] == U'"' || body[i] == U'\'') {
            const char32_t q = body[i++];
            const std::size_t at = i;
            while (i < body.size() && body[i] != q) ++i;
            if (i >= body.size()) return false;
            value = body.substr(at, i - at);
            ++i;
        } else {
            const std::size_t at = i;
            while (i < body.size() && !is_space(body[i])) ++i;
            value = body.substr(at, i - at);
        }
        std::string ascii;
        // A character outside ASCII becomes "?", which neither the number nor the colour parser
        // accepts.
        for (char32_t c : value) ascii.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        if (equals_ci(name, "size")) {
            char* end = nullptr;
            const double v = std::strtod(ascii.c_str(), &end);
            // The whole value must be a number above 0 and up to 1000. "12pt" leaves the size
            // unset, yet the tag still counts as well formed.
            if (end != ascii.c_str() && *end == '\0' && std::isfinite(v) && v > 0 && v <= 1000) st.size = v;
        } else if (equals_ci(name, "color") || equals_ci(name, "colour")) {
            if (auto c = parse_color(ascii)) st.color = *c;
        }
    }
}

}  // namespace

std::optional<Color> parse_color(std::string_view s) {
    if (s == "white") return Color{1, 1, 1};
    if (s == "black") return Color{0, 0, 0};
    if (s.empty() || s[0] != '#') return std::nullopt;
    s.remove_prefix(1);
    // Six slots are enough because the length is checked before the loop writes to them.
    int v[6];
    if (s.size() != 6 && s.size() != 3) return std::nullopt;
    for (std::size_t i = 0; i < s.size(); ++i) {
        v[i] = hex_digit(static_cast<char32_t>(static_cast<unsigned char>(s[i])));
        if (v[i] < 0) return std::nullopt;
    }
    if (s.size() == 3) {
        // A short digit stands for itself doubled, and 17 times the digit gives that: "#08f"
        // becomes 0, 136 and 255 out of 255.
        return Color{v[0] * 17 / 255.0, v[1] * 17 / 255.0, v[2] * 17 / 255.0};
    }
    return Color{(v[0] * 16 + v[1]) / 255.0, (v[2] * 16 + v[3]) / 255.0, (v[4] * 16 + v[5]) / 255.0};
}

Color hex(std::string_view s) {
    auto c = parse_color(s);
    if (!c) throw std::invalid_argument("not a colour: " + std::string(s));
    return *c;
}

std::vector<Span> parse_markup(std::string_view markup) {
    const std::u32string s = base::decode_utf8(markup);
    std::vector<Span> out;
    int bold = 0;
    std::vector<FontState> fonts;

    auto current = [&] {
        Span sp;
        sp.bold = bold > 0;
        // Goes from the outermost tag inwards so that the inner one wins, field by field: a
        // colour-only tag inside a size tag keeps the outer size.
        for (const FontState& f : fonts) {
            if (f.size) sp.size = f.size;
            if (f.color) sp.color = f.color;
        }
        return sp;
    };
    auto put = [&](char32_t c) {
        Span sp = current();
        // A line break span never takes text, so the characters after a break start a span of
        // their own.
        if (!out.empty() && !out.back().line_break && out.back().bold == sp.bold && out.back().size == sp.size &&
            out.back().color == sp.color) {
            out.back().text.push_back(c);
            return;
        }
        sp.text.push_back(c);
        out.push_back(std::move(sp));
    };

    std::size_t i = 0;
    while (i < s.size()) {
        const char32_t c = s[i];
        if (c == U'&') {
            char32_t cp;
            std::size_t len;
            if (read_reference(s, i, cp, len)) {
                put(cp);
                i += len;
            } else {
                put(c);
                ++i;
            }
            continue;
        }
        if (c == U'<') {
            // A tag is short; anything longer is text.
            std::size_t close = i + 1;
            while (close < s.size() && close - i < 256 && s[close] != U'>' && s[close] != U'<') ++close;
            if (close < s.size() && s[close] == U'>') {
                std::u32string_view body(s.data() + i + 1, close - i - 1);
                while (!body.empty() && is_space(body.back())) body.remove_suffix(1);
                // Stops at a slash that is not the first character: "br/" splits into "br" and
                // "/", while "/b" stays whole.
                std::size_t n = 0;
                while (n < body.size() && is_name_char(body[n]) && !(n > 0 && body[n] == U'/')) ++n;
                const std::u32string_view name = body.substr(0, n);
                std::u32string_view rest = body.substr(n);
                bool known = true;
                if (equals_ci(name, "b") && rest.empty()) {
                    ++bold;
                } else if (equals_ci(name, "/b") && rest.empty()) {
                    // A closing tag with nothing open is swallowed without effect, and the count
                    // never goes below zero.
                    if (bold > 0) --bold;
                } else if (equals_ci(name, "br") &&
                           (rest.empty() || rest == U"/" || (rest.size() >= 1 && rest.back() == U'/' &&
                                                             [&] {
                                                                 // Only blanks may stand before the closing slash, so
                                                                 // "<br />" is a break and "<br x/>" is text.
                                                                 for (std::size_t k = 0; k + 1 < rest.size(); ++k)
                                                                     if (!is_space(rest[k])) return false;
                                                                 return true;
                                                             }()))) {
                    Span br;
                    br.line_break = true;
                    out.push_back(std::move(br));
                } else if (equals_ci(name, "font") && (rest.empty() || is_space(rest[0]))) {
                    FontState st;
                    if (read_font_attributes(rest, st)) fonts.push_back(st);
                    else known = false;
                } else if (equals_ci(name, "/font") && rest.empty()) {
                    if (!fonts.empty()) fonts.pop_back();
                } else {
                    known = false;
                }
                if (known) {
                    i = close + 1;
                    continue;
                }
            }
            // Only the "<" becomes text and the scan goes on right behind it, so references inside
            // an unknown tag are still read.
            put(c);
            ++i;
            continue;
        }
        put(c);
        ++i;
    }
    return out;
}

std::string escape(std::string_view text) {
    const std::string repaired = base::repair_utf8(text);
    std::string out;
    out.reserve(repaired.size() + 8);
    // Going byte by byte is enough: in UTF-8 the bytes of a longer character are all 0x80 or above
    // and cannot match these cases.
    for (char ch : repaired) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out.push_back(ch);
        }
    }
    return out;
}

}  // namespace talvo::app::service::pdf
