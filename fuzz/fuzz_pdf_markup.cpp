// Paragraph mark-up and line breaking: escaped arbitrary bytes parse back to the
// repaired text as plain spans; raw bytes parse and wrap without reading out of
// bounds, and every wrapped line fits unless it holds what cannot break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/service/pdf/layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo::app::service::pdf;
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    const std::u32string want = decode_utf8(repair_utf8(in));
    std::u32string got;
    for (const Span& s : parse_markup(escape(in))) {
        if (s.line_break || s.bold || s.size || s.color) std::abort();
        got += s.text;
    }
    if (got != want) std::abort();

    ParagraphStyle st;
    st.size = 7;
    Paragraph p(in, st);
    p.wrap(40);
    for (const Line& l : p.lines()) {
        // Only what cannot break (one character, or characters that combine into one)
        // may be wider than the line; a line holding a blank could have broken there.
        if (l.width > 40 + 1e-6 && l.text.find(' ') != std::string::npos) std::abort();
        if (l.height <= 0) std::abort();
    }
    return 0;
}
