// Paragraph mark-up and run splitting: escaped arbitrary bytes parse back to the
// repaired text as plain spans; raw bytes parse, split into font runs and wrap
// without reading out of bounds, and every wrapped line fits unless it holds a
// single character.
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

    for (const Span& s : parse_markup(in)) {
        for (const Run& r : split_runs(s.bold ? Face::HelveticaBold : Face::Helvetica, s.text)) {
            if (r.bytes.empty()) std::abort();
        }
    }
    for (bool anywhere : {false, true}) {
        ParagraphStyle st;
        st.size = 7;
        st.break_anywhere = anywhere;
        Paragraph p(in, st);
        p.wrap(40);
        for (const Line& l : p.lines()) {
            std::size_t chars = 0;
            for (const Fragment& f : l.fragments) chars += f.text.size();
            if (l.width > 40 + 1e-6 && chars > 1) std::abort();
        }
    }
    return 0;
}
