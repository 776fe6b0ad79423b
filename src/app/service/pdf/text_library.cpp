/*
 * Opens the libraries at run time and fills the table of function pointers that the drawing code
 * calls through. The define must precede the header: it keeps the function names plain here, where
 * they serve as member names and as symbols to look up.
 */
#define TALVO_PDF_TEXT_LOADER
#include "app/service/pdf/text_library.hpp"

#include <dlfcn.h>

#include <array>
#include <string>
#include <type_traits>

#include "app/service/pdf/layout.hpp"

namespace talvo::app::service::pdf::detail {

namespace {

struct Library {
    const char* soname;
    const char* package;  // the Debian package that brings it
};

// By TextLib.
constexpr std::array<Library, 7> kLibraries = {{
    {"libglib-2.0.so.0", "libglib2.0-0"},
    {"libgobject-2.0.so.0", "libglib2.0-0"},
    {"libfontconfig.so.1", "libfontconfig1"},
    {"libcairo.so.2", "libcairo2"},
    {"libpango-1.0.so.0", "libpango-1.0-0"},
    {"libpangoft2-1.0.so.0", "libpangoft2-1.0-0"},
    {"libpangocairo-1.0.so.0", "libpangocairo-1.0-0"},
}};

struct Loaded {
    TextLibrary fns;
    std::string missing;  // why the libraries could not be had; empty once loaded
};

// Failure is returned as text rather than thrown, because a static whose initialiser throws would
// be initialised again on the next call.
Loaded load() {
    Loaded l;
    std::array<void*, kLibraries.size()> handles{};
    for (std::size_t i = 0; i < kLibraries.size(); ++i) {
        // The handles are not closed after a successful load, since the pointers in the table
        // point into these libraries.
        handles[i] = ::dlopen(kLibraries[i].soname, RTLD_NOW | RTLD_LOCAL);
        if (handles[i] == nullptr) {
            const char* why = ::dlerror();
            l.missing = std::string(why ? why : kLibraries[i].soname) + "; install the Debian package " +
                        kLibraries[i].package;
            return l;
        }
    }
    auto find = [&](auto& fn, TextLib lib, const char* name) {
        const Library& from = kLibraries[static_cast<std::size_t>(lib)];
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
            ::dlsym(handles[static_cast<std::size_t>(lib)], name));
        // Only the first missing function is reported.
        if (fn == nullptr && l.missing.empty())
            l.missing = std::string(from.soname) + " has no " + name + "; install the Debian package " + from.package;
    };
#define TALVO_PDF_TEXT_FIND(lib, name) find(l.fns.name, TextLib::lib, #name);
    TALVO_PDF_TEXT_FUNCTIONS(TALVO_PDF_TEXT_FIND)
#undef TALVO_PDF_TEXT_FIND
    return l;
}

}  // namespace

const TextLibrary& text_library() {
    // The language runs this initialiser once, with other threads waiting until it is done.
    static const Loaded loaded = load();
    if (!loaded.missing.empty()) throw PdfError("PDF writer: a text library cannot be loaded: " + loaded.missing);
    return loaded.fns;
}

}  // namespace talvo::app::service::pdf::detail
