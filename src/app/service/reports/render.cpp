/*
 * Picks the writer for a report by kind and format and returns the finished document. Callers of
 * render_document get the output of an installed hook if there is one, otherwise that of render.
 * The hook lives in a shared slot that is read and replaced under one mutex.
 */
#include "app/service/reports/render.hpp"

#include "app/service/reports/card_sheets.hpp"
#include "app/service/reports/columns.hpp"
#include "app/service/reports/csv.hpp"
#include "app/service/reports/pdf_writers.hpp"
#include "app/service/reports/xlsx.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>

namespace talvo::app::service::reports {
namespace {

std::mutex& hook_mutex() {
  static auto* m = new std::mutex;  // never destroyed: report threads may outlive static destruction
  return *m;
}
std::shared_ptr<const RenderFn>& hook_slot() {
  static auto* slot = new std::shared_ptr<const RenderFn>;
  return *slot;
}

}  // namespace

std::string render(std::string_view kind, const ReportRows& rows, std::string_view fmt, const std::string& title,
                   const std::string& subtitle, const Details& details, std::optional<PunchLogCheck> log_check) {
  if (kind == "attendance_card") {
    // Without cards the result is empty in every format; the writers are not called.
    if (rows.empty()) return {};
    if (fmt == "csv") return to_card_csv(rows);
    if (fmt == "xlsx") return to_card_xlsx(rows);
    return to_card_pdf(title, subtitle, rows, details);
  }
  const Cols cols = order_of(kind);
  if (fmt == "csv") return to_csv(rows, cols, kind);
  if (fmt == "xlsx") return to_xlsx(rows, cols, kind);
  // Any format other than "csv" and "xlsx" ends up as PDF, and only this writer receives the punch
  // log check.
  return to_pdf(title, subtitle, rows, cols, details, kind, log_check);
}

std::string render_document(std::string_view kind, const ReportRows& rows, std::string_view fmt,
                            const std::string& title, const std::string& subtitle, const Details& details,
                            std::optional<PunchLogCheck> log_check) {
  std::shared_ptr<const RenderFn> hook;
  {
    std::lock_guard lock(hook_mutex());
    // Copying the shared pointer keeps the function alive while it runs outside the lock, even if
    // set_render_hook replaces it meanwhile.
    hook = hook_slot();
  }
  if (hook) return (*hook)(kind, rows, fmt, title, subtitle, details);
  return render(kind, rows, fmt, title, subtitle, details, log_check);
}

void set_render_hook(RenderFn fn) {
  // An empty function becomes a null pointer, which sends render_document back to render.
  auto next = fn ? std::make_shared<const RenderFn>(std::move(fn)) : nullptr;
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(next);
}

}  // namespace talvo::app::service::reports
