/*
 * Serves the report history, creation, download, preview and the two bulk actions. Every handler
 * first takes the caller's name and department scope from the request identity. The delivery
 * service receives that caller with each lookup, deletion or archive, while create_report applies
 * the scope itself by narrowing the employee ids before it calls the generator. Malformed
 * parameters end in a 422 error, and conditions such as a missing report are answered through
 * `refuse`. Connections opened here live in inner blocks, so they are gone before files are read
 * or a report is generated.
 */
#include "app/api/routers/reports.hpp"

#include "app/api/reply.hpp"
#include "app/api/access.hpp"
#include "app/api/body_fields.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/delivery/names.hpp"
#include "app/service/delivery/preview.hpp"
#include "app/service/delivery/scope.hpp"
#include "app/service/delivery/stored.hpp"
#include "app/service/reports/generate.hpp"
#include "app/storage/db.hpp"
#include "base/text.hpp"
#include "base/values.hpp"

#include <filesystem>
#include <limits>
#include <set>

namespace talvo::app::api::routers::reports {

namespace st = talvo::app::storage;
namespace dl = talvo::app::service::delivery;
namespace rep = talvo::app::service::reports;
namespace fs = std::filesystem;
using web::HttpError;
using web::json;
using web::ordered_json;
using web::Request;
using web::Response;

namespace {

// The most report ids one bulk request may name.
constexpr std::size_t MAX_BULK_IDS = 1000;

// The caller's name and department scope. A request that reached a handler without an identity
// has not been through the gate: it is refused rather than taken as unrestricted.
dl::Caller caller_of(const Request& req) {
  const Identity* id = request_identity(req);
  if (!id) throw HttpError(401, json{{"error", "unauthorized"}});
  // An unset `dept_ids` means no department limit; create_report narrows the employees only when
  // it is set.
  return dl::Caller{id->operator_name, id->dept_ids};
}

std::int64_t report_id(const Request& req) {
  const auto id = base::parse_int_text(req.param("report_id"));
  if (!id) throw HttpError(422, std::string("report_id must be an integer"));
  return *id;
}

// Only an absent parameter gives the fallback: `limit=abc` ends in 422 instead of quietly becoming
// 50.
std::int64_t int_query(const Request& req, const char* name, std::int64_t fallback) {
  const auto v = req.query_param(name);
  if (!v) return fallback;
  const auto n = base::parse_int_text(*v);
  if (!n) throw HttpError(422, std::string(name) + " must be an integer");
  return *n;
}

// The text is trimmed and lower-cased first, so " Yes " counts as true. An empty value matches
// neither list and is refused with 422; only an absent parameter gives the fallback.
bool bool_query(const Request& req, const char* name, bool fallback) {
  const auto v = req.query_param(name);
  if (!v) return fallback;
  const std::string w = base::lower(base::trim(*v));
  if (w == "true" || w == "1" || w == "yes" || w == "on") return true;
  if (w == "false" || w == "0" || w == "no" || w == "off") return false;
  throw HttpError(422, std::string(name) + " must be a boolean");
}

// Null, false, 0, "" and empty lists and objects.
bool false_like(const json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  // An unsigned number above the signed range changes its value in this conversion, but it cannot
  // become 0, so the comparison still holds.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  // Lists and objects get this far. `[]` and `{}` are false-like, while `[0]` is not, because its
  // items are not looked at.
  return v.empty();
}

// A member's value as the pipeline takes it in text: a text as it is, null as "None" (so that a
// kind or format sent as null is refused by name), a boolean as "True" or "False", anything
// else in its JSON form.
std::string pipeline_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  // With the `replace` handler, bytes that are not valid UTF-8 become replacement characters; the
  // default handler would throw here. The indent of -1 keeps the text on one line.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A member given with a default that applies only when the member is absent.
std::string member_or(const json& body, const char* key, const char* fallback) {
  const auto it = body.find(key);
  return it == body.end() ? std::string(fallback) : pipeline_text(*it);
}

// A member for which every false-like value counts as absent.
std::optional<json> present(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || false_like(*it)) return std::nullopt;
  return *it;
}

// True when the number can be read as a signed 64-bit integer without changing its value. The
// library's is_number_integer also accepts unsigned values, so those are tested first against the
// signed maximum: 9223372036854775807 passes and 9223372036854775808 does not. 2.0 is stored as a
// floating-point number and fails too.
bool whole_json_number(const json& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return v.is_number_integer();
}

// ---- history, create, download -----------------------------------------------------------

Response list_reports(Request& req) {
  const dl::Caller caller = caller_of(req);
  const std::int64_t limit = int_query(req, "limit", 50);
  ordered_json list;
  {
    // `list` is declared outside this block so that it outlives the connection, which is released
    // before the answer is built.
    auto db = open_db();
    list = dl::list_reports(db, caller, limit);
  }
  return Response::json(list);
}

// Builds a ReportRequest from the body, limits it to the caller's departments, generates the
// report and answers with its record. The body is checked completely before the scope lookup, so a
// malformed request is turned down without opening a connection.
Response create_report(Request& req) {
  const dl::Caller caller = caller_of(req);
  const json body = body_object(req, true);

  rep::ReportRequest ask;
  ask.kind = member_or(body, "type", "timesheet");
  ask.fmt = member_or(body, "format", "xlsx");
  ask.period = member_or(body, "period", "month");
  // An empty text or null leaves the date unset, unlike the three members above, where only
  // absence brings in the default.
  if (auto from = present(body, "from")) ask.from_d = pipeline_text(*from);
  if (auto to = present(body, "to")) ask.to_d = pipeline_text(*to);

  const auto ids_it = body.find("user_ids");
  // Absent and null both leave `ask.user_ids` unset, which means no selection by employee. An
  // empty list is a different case and is refused below, so it can't pass for a request about
  // everyone.
  if (ids_it != body.end() && !ids_it->is_null()) {
    bool integers = ids_it->is_array();
    std::vector<std::int64_t> ids;
    if (integers) {
      for (const auto& v : *ids_it) {
        // One unsuitable item rejects the whole list: [1, "2"] is refused, not shortened to [1].
        if (!whole_json_number(v)) {
          integers = false;
          break;
        }
        ids.push_back(v.get<std::int64_t>());
      }
    }
    if (!integers) return refuse("user_ids must be a list of integers");
    if (ids.empty()) return refuse("select at least one user, or choose All users");
    ask.user_ids = std::move(ids);
  }

  if (auto serial = present(body, "device_serial")) ask.device_serial = pipeline_text(*serial);
  // 0, "" and null count as no department. Both 7 and "7" give 7, while 7.5 and true are refused.
  if (auto dept = present(body, "dept_id")) {
    std::optional<std::int64_t> id;
    if (whole_json_number(*dept)) id = dept->get<std::int64_t>();
    else if (dept->is_string()) id = base::parse_int_text(dept->get_ref<const std::string&>());
    if (!id) return refuse("dept_id must be an integer");
    ask.dept_id = *id;
  }

  // A scoped operator reports on the employees of its departments only; the chosen employees,
  // not a department, then carry the scope.
  if (caller.dept_ids) {
    std::vector<std::int64_t> allowed;
    {
      auto db = open_db();
      allowed = dl::department_user_ids(db, *caller.dept_ids);
    }
    // Without this test a scope with no employees would hand the generator an empty selection.
    if (allowed.empty()) return refuse("no employees in your department scope");
    if (!ask.user_ids) {
      ask.user_ids = allowed;
    } else {
      // With employees 1, 2 and 3 in scope, a choice of [3, 9] becomes [3]. Ids outside the scope
      // are dropped without an error, and the chosen order is kept.
      const std::set<std::int64_t> in_scope(allowed.begin(), allowed.end());
      std::vector<std::int64_t> narrowed;
      for (auto id : *ask.user_ids) {
        if (in_scope.count(id)) narrowed.push_back(id);
      }
      ask.user_ids = std::move(narrowed);
    }
    // Reached with an empty list when every chosen employee lies outside the scope.
    if (ask.user_ids->empty()) return refuse("no employees in your department scope");
    ask.dept_id.reset();
  }

  // An empty name or the shared operator is recorded as "admin" and leaves `creator` unset; any
  // other operator fills both fields.
  const bool named = !caller.operator_name.empty() && caller.operator_name != SHARED_OPERATOR;
  ask.generated_by = named ? caller.operator_name : std::string("admin");
  if (named) ask.creator = caller.operator_name;

  rep::ReportRecord rec;
  // Only a ReportRefusal becomes a refusal with its own message; any other exception leaves this
  // handler.
  try {
    rec = rep::generate(runtime::DB.string(), ask);
  } catch (const rep::ReportRefusal& e) {
    return refuse(e.what());
  }
  ordered_json out;
  out["ok"] = true;
  for (auto it = rec.begin(); it != rec.end(); ++it) {
    // The record is copied member by member so that the file's location on the server stays out of
    // the answer.
    if (it.key() != "file_path") out[it.key()] = it.value();
  }
  return Response::json(out);
}

// The comparison is exact. Any other text, including the empty one that text_of gives for a null
// column, is sent as generic binary data.
std::string media_type(const std::string& format) {
  if (format == "pdf") return "application/pdf";
  if (format == "csv") return "text/csv; charset=utf-8";
  if (format == "xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  return "application/octet-stream";
}

// Turns a null column into an empty text, so callers need no null test of their own; a null
// `file_path` then fails file_present like any missing file.
std::string text_of(const st::Row& row, const char* column) {
  return row.is_null(column) ? std::string() : row.get<std::string>(column);
}

// The error-code overload makes a file system error count as "not present" instead of throwing. A
// directory fails as well, since only regular files are accepted.
bool file_present(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(fs::path(path), ec);
}

Response download_report(Request& req) {
  const dl::Caller caller = caller_of(req);
  const std::int64_t id = report_id(req);
  const bool show_inline = bool_query(req, "inline", false);
  std::optional<st::Row> row;
  {
    auto db = open_db();
    row = dl::find_report(db, caller, id);
  }
  // The lookup takes the caller as well as the id, and an empty result is answered the same way
  // whatever the cause.
  if (!row) return refuse("report not found");
  const std::string path = text_of(*row, "file_path");
  if (!file_present(path)) return refuse("report file missing on disk");
  Response r = Response::send_file(path, media_type(text_of(*row, "format")));
  // The attachment header is left out for `inline=true`, so that a browser may show the file in
  // place; by default it is set and the file is saved under the report's name.
  if (!show_inline) {
    const std::string name = dl::_report_filename(*row, dl::last_component(path));
    r.headers.set("Content-Disposition",
                  web::content_disposition(name, "attachment",
                                           dl::plain_download_name(name, id, text_of(*row, "format"))));
  }
  return r;
}

// ---- preview, bulk delete, bulk download ----------------------------------------------------

Response preview_report(Request& req) {
  const dl::Caller caller = caller_of(req);
  const std::int64_t id = report_id(req);
  std::optional<st::Row> row;
  {
    auto db = open_db();
    row = dl::find_report(db, caller, id);
  }
  if (!row) return refuse("report not found");
  const std::string path = text_of(*row, "file_path");
  if (!file_present(path)) return refuse("report file missing");
  // Lower-cased here, so a stored "PDF" and "pdf" take the same branch.
  const std::string fmt = base::lower(text_of(*row, "format"));
  const std::string name = dl::_report_filename(*row, dl::last_component(path));
  // A PDF has no table to send: the answer carries only the format and the name, without `cols` or
  // `rows`.
  if (fmt == "pdf") return Response::json(ordered_json{{"ok", true}, {"format", "pdf"}, {"filename", name}});
  if (fmt != "csv" && fmt != "xlsx") return refuse("unsupported preview format '" + fmt + "'");
  dl::PreviewTable table;
  try {
    // Only "csv" and "xlsx" get past the check above, so the second reader always means a
    // workbook. Either one may report a file it can't turn into a table through PreviewError,
    // which becomes a refusal.
    table = fmt == "csv" ? dl::preview_csv(path) : dl::preview_xlsx(path);
  } catch (const dl::PreviewError& e) {
    return refuse(e.what());
  }
  ordered_json out;
  out["ok"] = true;
  out["format"] = fmt;
  out["cols"] = std::move(table.cols);
  out["rows"] = std::move(table.rows);
  out["filename"] = name;
  return Response::json(out);
}

// The ids of a bulk body: a list of whole numbers (none, null or [] give an empty list), at most
// MAX_BULK_IDS of them; anything else is refused with 422.
std::vector<std::int64_t> bulk_ids(const Request& req) {
  const json body = body_object(req, true);
  const auto it = body.find("ids");
  std::vector<std::int64_t> ids;
  // An empty result is not an error at this point; both bulk handlers test for it and refuse with
  // their own message.
  if (it == body.end() || it->is_null()) return ids;
  if (!it->is_array()) throw HttpError(422, std::string("ids must be a list of integers"));
  // The size is checked before any item is read: 1000 ids pass and 1001 are refused. Repeated ids
  // count towards the limit and stay in the result.
  if (it->size() > MAX_BULK_IDS) {
    throw HttpError(422, "at most " + std::to_string(MAX_BULK_IDS) + " report ids per request");
  }
  for (const auto& v : *it) {
    if (!whole_json_number(v)) throw HttpError(422, std::string("ids must be a list of integers"));
    ids.push_back(v.get<std::int64_t>());
  }
  return ids;
}

// The caller goes along with the ids so that the service can apply the department scope; the
// number in the answer is the one the service returns, not the length of the list.
Response bulk_delete_reports(Request& req) {
  const dl::Caller caller = caller_of(req);
  const std::vector<std::int64_t> ids = bulk_ids(req);
  if (ids.empty()) return refuse("no report ids provided");
  const std::int64_t deleted = dl::delete_reports(runtime::DB.string(), caller, ids);
  return Response::json(ordered_json{{"ok", true}, {"deleted", deleted}});
}

Response bulk_download_reports(Request& req) {
  const dl::Caller caller = caller_of(req);
  const std::vector<std::int64_t> ids = bulk_ids(req);
  if (ids.empty()) return refuse("no report ids provided");
  Response r = Response::streamed(dl::archive_reports(runtime::DB.string(), caller, ids), "application/zip");
  // The name is fixed plain ASCII, so the header can be written directly, without
  // content_disposition as in download_report.
  r.headers.set("Content-Disposition", "attachment; filename=reports_bulk.zip");
  return r;
}

}  // namespace

web::Router make_router() {
  web::Router r;
  r.get("/api/reports", list_reports);
  r.post("/api/reports", create_report);
  r.get("/api/reports/{report_id}/download", download_report);
  r.get("/api/reports/{report_id}/preview", preview_report);
  r.post("/api/reports/bulk-delete", bulk_delete_reports);
  r.post("/api/reports/bulk-download", bulk_download_reports);
  return r;
}

}  // namespace talvo::app::api::routers::reports
