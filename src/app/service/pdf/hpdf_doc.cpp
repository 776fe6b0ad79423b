/*
 * Wraps a libharu document whose errors reach the object through a C callback. The first error
 * recorded is never reset, so after it each check, check_ptr and save throws PdfError with that
 * error's numbers.
 */
#include "app/service/pdf/hpdf_doc.hpp"

#include <cstdio>

namespace talvo::app::service::pdf {

HpdfDoc::HpdfDoc() {
    // libharu hands this pointer back to on_error, so the object must stay at one address.
    doc_ = HPDF_New(&HpdfDoc::on_error, this);
    if (doc_ == nullptr) throw PdfError("PDF writer: could not create a document (out of memory)");
}

HpdfDoc::~HpdfDoc() {
    if (doc_ != nullptr) HPDF_Free(doc_);
}

void HpdfDoc::on_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) noexcept {
    auto* self = static_cast<HpdfDoc*>(user_data);
    if (self->error_ == 0) {  // keep the first error: later ones follow from it
        self->error_ = error_no;
        self->detail_ = detail_no;
    }
}

void HpdfDoc::fail(const char* what) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "PDF writer: %s failed (libharu error 0x%04X, detail %u)", what,
                  static_cast<unsigned>(error_), static_cast<unsigned>(detail_));
    throw PdfError(buf);
}

void HpdfDoc::check(HPDF_STATUS status, const char* what) {
    if (status != HPDF_OK || error_ != 0) fail(what);
}

std::string HpdfDoc::save() {
    check(HPDF_SaveToStream(doc_), "saving the document");
    HPDF_UINT32 size = HPDF_GetStreamSize(doc_);
    // HPDF_GetStreamSize returns a size and no status, so the recorded error is checked instead.
    check(error_ == 0 ? HPDF_OK : error_, "measuring the document");
    std::string out(size, '\0');
    HPDF_UINT32 got = size;
    check(HPDF_GetContents(doc_, reinterpret_cast<HPDF_BYTE*>(out.data()), &got), "reading the document");
    if (got != size) throw PdfError("PDF writer: the document came back short");
    return out;
}

}  // namespace talvo::app::service::pdf
