// Checks of PDF files from outside: qpdf and poppler's command-line tools run as
// child processes with a time-out, on a copy of the document in a private folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::test {

struct ToolResult {
    int exit_code = -1;  // -1: not started or killed at the time-out
    std::string out;     // standard output
    std::string err;     // standard error
};

// Runs argv[0] (looked up in PATH) with a time-out in seconds.
ToolResult run_tool(const std::vector<std::string>& argv, int timeout_s = 60);
// Whether a program is installed; when not, the reason names its Debian package.
bool have_tool(const std::string& name, std::string* reason = nullptr);

// A PDF written to a private temporary folder, removed with the object.
class PdfFile {
public:
    explicit PdfFile(std::string_view bytes);
    ~PdfFile();
    PdfFile(const PdfFile&) = delete;
    PdfFile& operator=(const PdfFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

    // qpdf --check: the output when it finds a fault, empty when the file is sound.
    std::string qpdf_faults() const;
    // What poppler's text extraction and font listing print on their error output
    // (empty when the file gives them nothing to warn about).
    std::string poppler_warnings() const;
    // pdfinfo's fields ("Pages", "Page size", ...).
    std::map<std::string, std::string> info() const;
    // pdftotext of one page (1-based), or of all pages when page is 0: -layout, or -raw
    // (content-stream order, which keeps a run of text on its line) when `layout` is false.
    std::string text(int page = 0, bool layout = true) const;
    // pdftotext's reading order (neither -layout nor -raw): poppler orders each
    // line's right-to-left runs by the bidirectional algorithm, between direction marks.
    std::string reading_text(int page = 0) const;
    struct Font {
        std::string name, type, encoding;
        bool embedded = false, subset = false;
    };
    std::vector<Font> fonts() const;
    struct Word {
        int page = 0;
        double x_min = 0, y_min = 0, x_max = 0, y_max = 0;  // points, y from the top edge
        std::string text;
    };
    std::vector<Word> words() const;  // pdftotext -bbox
    struct Image {
        int width = 0, height = 0;
        std::vector<unsigned char> rgb;
        // Colour at (x, y) from the top-left, as "#rrggbb".
        std::string at(int x, int y) const;
    };
    // The page rendered at `dpi` (72: one pixel per point).
    Image render(int page, int dpi = 72) const;

private:
    std::filesystem::path dir_, path_;
};

}  // namespace talvo::test
