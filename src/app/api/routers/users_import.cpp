/*
 * Hands out the employee CSV template and takes an uploaded CSV through a preview or an import.
 * Both upload handlers first read the form file into an Upload and stop with a refusal when it
 * carries an error, so the employee rules get only a file that could be read. Nothing is kept here
 * between the two calls: the import brings its own upload, with the selection and device in the
 * query string.
 */
#include "app/api/routers/users_import.hpp"
#include "app/api/routers/users_answer.hpp"

#include "app/api/reply.hpp"
#include "app/api/body_values.hpp"
#include "app/service/employees/csv_import.hpp"
#include "app/service/employees/imports.hpp"

#include <optional>

namespace talvo::app::api::routers::users {

namespace imp = talvo::app::service::employees;
using web::json;
using web::ordered_json;
using web::Request;
using web::Response;

namespace {

// The uploaded file read as far as it goes; the refusal text when it cannot be used.
imp::Upload read_file(const Request& req) {
  const web::FormPart* part = req.form_part("file");
  if (!part) throw web::HttpError(422, std::string("the upload must carry the file in the form field 'file'"));
  // The size is checked before read_all(), so an oversized file is refused without being read or
  // parsed here; one of exactly MAX_UPLOAD bytes still passes.
  if (part->size > imp::MAX_UPLOAD) {
    imp::Upload up;
    up.error = "CSV file too large (5MB max)";
    return up;
  }
  return imp::read_upload(part->read_all());
}

Response import_template(Request&) {
  Response res;
  res.body = imp::import_template();
  res.headers.set("Content-Type", "text/csv");
  res.headers.set("Content-Disposition", "attachment; filename=users_import_template.csv");
  return res;
}

Response import_preview(Request& req) {
  const imp::Upload up = read_file(req);
  if (up.error) return refuse(*up.error);
  ordered_json out;
  out["ok"] = true;
  out["rows"] = imp::preview_upload(up.file, caller_departments(req));
  // Errors listed for the file do not fail the preview: ok stays true and they travel beside the
  // rows.
  out["errors"] = up.file.errors;
  return Response::json(out);
}

// The selection of the query parameter `sel`: none when it is absent, not JSON or empty in
// JSON terms; an object otherwise. Any other value is a malformed request.
std::optional<json> selection_of(const Request& req) {
  const auto text = req.query_param("sel");
  if (!text || text->empty()) return std::nullopt;
  // Depth is measured on the raw text, so a selection nested too deeply is refused before a tree
  // is built for it.
  if (web::json_depth(*text) > web::JSON_MAX_DEPTH)
    throw web::HttpError(422, std::string("sel: the selection nests too deeply"));
  // With exceptions switched off, bad JSON comes back as a discarded value and counts as no
  // selection.
  json sel = json::parse(*text, nullptr, false);
  if (sel.is_discarded() || value_empty(sel)) return std::nullopt;
  if (!sel.is_object())
    throw web::HttpError(422, "sel: the selection must be a JSON object of PIN to choice, not " +
                                  std::string(sel.type_name()));
  return sel;
}

Response import_users_csv(Request& req) {
  const imp::Upload up = read_file(req);
  if (up.error) return refuse(*up.error);
  const auto sel = selection_of(req);
  const std::string device = req.query_param("device").value_or("");
  return answer([&] {
    // Caught inside the lambda, a SelectionError becomes a 422 before answer() sees it.
    try {
      return Response::json(imp::import_upload(up.file, sel ? &*sel : nullptr, device, caller_of(req)));
    } catch (const imp::SelectionError& e) {
      throw web::HttpError(422, std::string(e.what()));
    }
  });
}

}  // namespace

void add_import_routes(web::Router& r) {
  r.get("/api/users/import/template", import_template);
  r.upload("POST", "/api/users/import/preview", import_preview, IMPORT_BODY_LIMIT);
  r.upload("POST", "/api/users/import", import_users_csv, IMPORT_BODY_LIMIT);
}

}  // namespace talvo::app::api::routers::users
