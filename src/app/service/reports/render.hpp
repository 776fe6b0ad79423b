// The choice of document writer by kind and format, and the one point through
// which the pipeline reaches it.
#pragma once

#include "app/service/reports/common.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::service::reports {

using Details = std::optional<std::vector<std::string>>;

// The document as bytes. `rows` are table rows, or for "attendance_card" the
// cards (an empty card list gives an empty document). "csv" and "xlsx" go to
// the CSV and workbook writers with the kind's column order; "pdf" to the PDF
// writers. A kind without a column order throws std::out_of_range.
// `log_check` is the chain check of the punch log PDF's punches (none: no check ran).
std::string render(std::string_view kind, const ReportRows& rows, std::string_view fmt,
                   const std::string& title, const std::string& subtitle, const Details& details = std::nullopt,
                   std::optional<PunchLogCheck> log_check = std::nullopt);

// The signature of render, for the hook below.
using RenderFn = std::function<std::string(std::string_view kind, const ReportRows& rows, std::string_view fmt,
                                           const std::string& title, const std::string& subtitle,
                                           const Details& details)>;

// What generate calls to make a document: render, unless replaced.
std::string render_document(std::string_view kind, const ReportRows& rows, std::string_view fmt,
                            const std::string& title, const std::string& subtitle, const Details& details,
                            std::optional<PunchLogCheck> log_check = std::nullopt);

// Replaces the function render_document calls (an empty function restores
// render). For tests; not meant to change while reports are being made.
void set_render_hook(RenderFn fn);

// Replaces the hook for the life of the object, then restores render.
class RenderHookOverride {
 public:
  explicit RenderHookOverride(RenderFn fn) { set_render_hook(std::move(fn)); }
  ~RenderHookOverride() { set_render_hook({}); }
  RenderHookOverride(const RenderHookOverride&) = delete;
  RenderHookOverride& operator=(const RenderHookOverride&) = delete;
};

}  // namespace talvo::app::service::reports
