// One libharu document with its error recorded by a handler that never throws
// through the library's C frames; our own frames turn it into an exception.
// Internal to the PDF writer.
#pragma once

#include <hpdf.h>

#include <stdexcept>
#include <string>

namespace talvo::app::service::pdf {

struct PdfError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class HpdfDoc {
public:
    HpdfDoc();
    ~HpdfDoc();
    HpdfDoc(const HpdfDoc&) = delete;
    HpdfDoc& operator=(const HpdfDoc&) = delete;

    HPDF_Doc get() const { return doc_; }

    // Throws PdfError naming `what` when the call failed or the handler saw an error.
    void check(HPDF_STATUS status, const char* what);
    template <class P>
    P check_ptr(P p, const char* what) {
        if (p == nullptr || error_ != 0) fail(what);
        return p;
    }
    [[noreturn]] void fail(const char* what);

    // The finished document's bytes.
    std::string save();

private:
    static void on_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) noexcept;

    HPDF_Doc doc_ = nullptr;
    HPDF_STATUS error_ = 0;
    HPDF_STATUS detail_ = 0;
};

}  // namespace talvo::app::service::pdf
