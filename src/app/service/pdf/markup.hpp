// Paragraph mark-up of the PDF writer: <b>, <font size=".." color="..">, <br/>
// and the character references &amp; &lt; &gt; &quot; &#x27; &#39; (plus other
// numeric references). A "&" that starts no reference stays a literal "&", and
// a "<" that starts no known tag stays a literal "<".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::service::pdf {

struct Color {
    double r = 0, g = 0, b = 0;
    bool operator==(const Color&) const = default;
};
// "#rrggbb" (also "#rgb" and a few names such as "white"); nothing for anything else.
std::optional<Color> parse_color(std::string_view s);
// Like parse_color, but a bad colour is a programming fault: throws std::invalid_argument.
Color hex(std::string_view s);

// A piece of a parsed paragraph: text in one look, or a forced line break.
struct Span {
    bool line_break = false;
    std::u32string text;
    bool bold = false;
    std::optional<double> size;   // absent: the paragraph style's size
    std::optional<Color> color;   // absent: the paragraph (or cell) colour
};

std::vector<Span> parse_markup(std::string_view markup);

// Data text made safe for the mark-up: invalid UTF-8 repaired to U+FFFD, then
// & < > " ' written as &amp; &lt; &gt; &quot; &#x27;.
std::string escape(std::string_view text);

}  // namespace talvo::app::service::pdf
