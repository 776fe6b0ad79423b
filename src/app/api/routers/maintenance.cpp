/*
 * Serves terminal backups, database snapshots, restores, firmware files and the diagnostics
 * bundle. Malformed parameters and form fields are thrown as HTTP 422, while ordinary failures,
 * such as a record that does not exist, are answered through `refuse`. A restore takes two
 * requests: the preview parses the upload and stages it under an id, and the confirmation takes it
 * out by that id, writes it to the database and may then push the users to a terminal. The
 * snapshot folder, the clock and the sync error source are shared between threads and reached
 * under `hooks_mu`.
 */
#include "app/api/routers/maintenance.hpp"

#include "app/api/reply.hpp"
#include "app/api/access.hpp"
#include "app/api/body_fields.hpp"
#include "app/api/gate.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/collection/sync_loop.hpp"
#include "app/service/maintenance/archive_files.hpp"
#include "app/service/maintenance/db_snapshot.hpp"
#include "app/service/maintenance/restore_staging.hpp"
#include "app/service/maintenance/restore_target.hpp"
#include "app/service/terminals/backup_archive.hpp"
#include "app/service/terminals/push.hpp"
#include "app/service/terminals/restore.hpp"
#include "app/storage/db.hpp"
#include "base/text.hpp"
#include "base/values.hpp"

#include <fstream>
#include <mutex>
#include <set>

namespace talvo::app::api::routers::maintenance {

namespace fs = std::filesystem;
namespace mt = service::maintenance;
namespace terminals = service::terminals;
namespace st = storage;
using web::json;
using web::ordered_json;
using web::Request;
using web::Response;

namespace {

// ---- hooks ----------------------------------------------------------------------------------

std::mutex hooks_mu;
fs::path snapshot_dir;
std::function<std::time_t()> clock_fn;
std::function<mt::SyncErrors()> sync_errors_fn;

// Returns a copy made under the lock, so a later `set_snapshot_dir` cannot change the path a
// request is already using.
fs::path snapshot_folder() {
  std::lock_guard<std::mutex> lk(hooks_mu);
  return snapshot_dir.empty() ? fs::temp_directory_path() : snapshot_dir;
}

// The function is copied under the lock and called after its release. `hooks_mu` is not recursive,
// so a clock that itself called a setter here would otherwise block forever, and a slow one would
// hold up other requests.
std::time_t now() {
  std::function<std::time_t()> fn;
  {
    std::lock_guard<std::mutex> lk(hooks_mu);
    fn = clock_fn;
  }
  return fn ? fn() : std::time(nullptr);
}

// Copies first and calls unlocked, for the same reason as `now`.
mt::SyncErrors sync_errors() {
  std::function<mt::SyncErrors()> fn;
  {
    std::lock_guard<std::mutex> lk(hooks_mu);
    fn = sync_errors_fn;
  }
  return fn ? fn() : service::collection::get_sync_errors();
}

// ---- replies --------------------------------------------------------------------------------

std::string db_path() { return runtime::DB.string(); }

// Backup archives hold every employee's fingerprint templates and punches: only an
// administrator lists, downloads or deletes them.
std::optional<Response> unless_admin(const Request& req) {
  const Identity* id = request_identity(req);
  // A request without an identity is refused just like one with another role.
  if (id && id->role == "admin") return std::nullopt;
  return gate_error(403, "forbidden");
}

std::int64_t id_param(const Request& req, const std::string& name) {
  const auto n = base::parse_int(req.param(name));
  if (!n) throw web::HttpError(422, "path parameter '" + name + "' must be a whole number");
  return *n;
}

// The fallback stands in only for a missing parameter. One that is present but unreadable, such as
// limit=abc, gets a 422 instead of being quietly replaced.
std::int64_t int_query(const Request& req, const char* name, std::int64_t fallback) {
  const auto text = req.query_param(name);
  if (!text) return fallback;
  const auto n = base::parse_int(*text);
  if (!n) throw web::HttpError(422, std::string("query parameter '") + name + "' must be a whole number");
  return *n;
}

// A download of the file at `path` under `name`.
Response attachment(const fs::path& path, const std::string& name, const std::string& media_type) {
  Response res = Response::send_file(path, media_type);
  res.headers.set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  return res;
}

// The one uploaded file of the form field `file`, or the HTTP layer's 422 refusal.
const web::FormPart& the_file(const Request& req) {
  const web::FormPart* found = nullptr;
  // The loop runs through the whole form even after a match, so that a second `file` part is
  // noticed. The reference returned points into `req.form` and is good only as long as the request
  // is.
  for (const auto& part : req.form) {
    if (part.name != "file") continue;
    if (found) throw web::HttpError(422, std::string("the upload must carry one file in the form field 'file', not several"));
    found = &part;
  }
  if (!found) throw web::HttpError(422, std::string("the upload must carry the file in the form field 'file'"));
  return *found;
}

// ---- terminal backups -------------------------------------------------------------------------

Response backup_now(Request& req) {
  const json body = body_object(req, false);
  std::string scope = "all";
  // A `scope` that is missing or no string leaves "all" in place.
  if (const auto it = body.find("scope"); it != body.end() && it->is_string()) scope = it->get<std::string>();
  return Response::json(terminals::make_backup(req.param("serial"), db_path(), scope));
}

Response list_backups(Request& req) {
  if (auto no = unless_admin(req)) return std::move(*no);
  const std::int64_t limit = int_query(req, "limit", 50);
  auto conn = st::connect(db_path());
  return Response::json(mt::list_backups(conn, limit));
}

Response download_backup(Request& req) {
  if (auto no = unless_admin(req)) return std::move(*no);
  const std::int64_t id = id_param(req, "backup_id");
  std::optional<fs::path> path;
  {
    // The inner block ends the connection before the file is examined and sent, since the download
    // needs only the path.
    auto conn = st::connect(db_path());
    path = mt::backup_file(conn, id);
  }
  if (!path) return refuse("backup not found");
  std::error_code ec;
  // With an error code the test gives false instead of throwing, so a recorded archive whose file
  // is gone or out of reach gets a plain refusal.
  if (!fs::is_regular_file(*path, ec)) return refuse("backup file missing");
  return attachment(*path, path->filename().string(), "application/zip");
}

Response drop_backup(Request& req) {
  if (auto no = unless_admin(req)) return std::move(*no);
  const std::int64_t id = id_param(req, "backup_id");
  auto conn = st::connect(db_path());
  if (!mt::drop_backup(conn, id)) return refuse("backup not found");
  return Response::json(ordered_json{{"ok", true}});
}

// ---- database snapshot ----------------------------------------------------------------------

Response download_db_snapshot(Request&) {
  mt::DbSnapshot snap = mt::take_db_snapshot(db_path(), snapshot_folder(), now());
  // No file in the result means the copy failed its integrity check, and nothing is sent.
  if (!snap.file) return refuse("database snapshot integrity check failed");
  // The reader has to outlive this handler and an ifstream cannot be copied, so the stream
  // callback shares it by pointer. It is opened before the reply is built, while a failure can
  // still be reported as an error.
  auto in = std::make_shared<std::ifstream>(snap.file->path(), std::ios::binary);
  if (!*in) throw std::runtime_error("cannot read the database snapshot");
  Response res;
  res.headers.set("Content-Type", "application/x-sqlite3");
  res.headers.set("Content-Disposition", "attachment; filename=\"" + snap.download_name + "\"");
  // The copy lives as long as the reply holds it: it goes when the reply is done with,
  // sent or broken off.
  res.stream = [file = snap.file, in]() -> std::optional<std::string> {
    std::string chunk(64 * 1024, '\0');
    in->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read is usually short, so the chunk is cut to the bytes really read. A copy of
    // 150000 bytes goes out as 65536, 65536 and 18928; the next call reads none and returns
    // nothing, which ends the stream.
    chunk.resize(static_cast<std::size_t>(in->gcount()));
    if (chunk.empty()) return std::nullopt;
    return chunk;
  };
  return res;
}

// ---- restore ------------------------------------------------------------------------------------

const char* const RESTORE_TOO_LARGE = "backup file too large (100MB max)";
const char* const FIRMWARE_TOO_LARGE = "firmware file too large (50MB max)";

// Parses the uploaded archive, answers with a summary and stages the contents for
// `restore_confirm`. No database connection is opened here, so a preview alone restores nothing.
Response restore_preview(Request& req) {
  const web::FormPart& part = the_file(req);
  // The route lets through bodies up to 104923136 bytes, the file limit plus the form room, so a
  // file of 104857601 bytes can get this far and is refused here, before `read_all` loads it.
  if (part.size > RESTORE_MAX_BYTES) return refuse(RESTORE_TOO_LARGE);
  terminals::BackupContents contents;
  try {
    contents = terminals::parse_backup_zip(part.read_all());
  } catch (const std::exception& e) {
    return refuse(std::string("not a valid backup zip: ") + e.what());
  }
  ordered_json users = ordered_json::array();
  for (const auto& r : contents.users) {
    const auto pin = r.get("pin");
    const auto name = r.get("name");
    ordered_json pin_json = pin ? ordered_json(std::string(*pin)) : ordered_json(nullptr);
    users.push_back(ordered_json{{"pin", pin_json},
                                 {"name", name && !name->empty() ? ordered_json(std::string(*name)) : pin_json}});
  }
  ordered_json out;
  out["ok"] = true;
  // Holds the place of the id in the ordered reply; the real value is filled in at the end.
  out["preview_id"] = nullptr;
  out["serial"] = contents.serial;
  out["scope"] = contents.scope;
  out["users"] = std::move(users);
  out["attendance_count"] = contents.attendance.size();
  out["template_count"] = contents.templates.size();
  // Staging comes last because it moves the contents away: the serial, the scope and both counts
  // have to be read before.
  out["preview_id"] = mt::restore_staging().stage(std::move(contents));
  return Response::json(out);
}

// The chosen PINs as texts: a number in its decimal form.
std::vector<std::string> chosen_pins(const json& body) {
  // An empty result stands for no selection, and `restore_confirm` then pushes every user of the
  // archive. Texts are kept as sent, so "007" stays "007" while the number 7 becomes "7".
  std::vector<std::string> pins;
  const auto it = body.find("pins");
  if (it == body.end() || it->is_null()) return pins;
  if (!it->is_array()) throw web::HttpError(422, std::string("pins must be a list of employee PINs"));
  for (const auto& p : *it) {
    if (p.is_string()) pins.push_back(p.get<std::string>());
    else if (p.is_number_integer()) pins.push_back(p.dump());
    else throw web::HttpError(422, std::string("pins: each PIN must be a text or a whole number"));
  }
  return pins;
}

// A missing, null or blank target gives none, and the restore then stays in the database without a
// push.
std::optional<std::string> target_of(const json& body) {
  const auto it = body.find("target_serial");
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw web::HttpError(422, std::string("target_serial must be a text"));
  std::string serial(base::trim(it->get<std::string>()));
  if (serial.empty()) return std::nullopt;
  return serial;
}

// Checks everything that can be checked while the preview is still staged, then takes it, writes
// to the database and last pushes to the target. The order matters: a refusal before the take
// leaves the preview usable for another try.
Response restore_confirm(Request& req) {
  static const std::string expired = "preview expired \xE2\x80\x94 re-upload the backup zip";
  const json body = body_object(req, true);
  const auto id_it = body.find("preview_id");
  const std::string preview_id = id_it != body.end() && id_it->is_string() ? id_it->get<std::string>() : "";
  auto& staging = mt::restore_staging();
  // An early look that takes nothing out. Another confirmation may still come in between, so the
  // result of `take` below is what decides.
  if (!staging.contains(preview_id)) return refuse(expired);

  const auto inc = body.find("include_attendance");
  const bool include_attendance = !base::value_empty(inc == body.end() ? nullptr : &*inc);
  const std::vector<std::string> pins = chosen_pins(body);
  const auto target = target_of(body);

  // The target is checked while the preview is still staged: a mistyped serial costs no upload.
  if (target) {
    auto conn = st::connect(db_path());
    if (!mt::restore_target_registered(conn, *target))
      return refuse("target device not registered \xE2\x80\x94 add it to the talvo first");
  }
  // From here the preview is used up: if the restore fails, the archive has to be uploaded again.
  auto contents = staging.take(preview_id);
  if (!contents) return refuse(expired);  // used up meanwhile by another confirmation

  const json pin_list = pins;
  ordered_json result;
  try {
    result = terminals::apply_restore(db_path(), contents->users, contents->attendance, pin_list, include_attendance,
                                      target, contents->templates);
  } catch (const st::DbError&) {
    throw;
  } catch (const std::runtime_error& e) {
    // A field of the archive that cannot be stored (a privilege that is no number, ...).
    return refuse(std::string("restore failed: ") + e.what());
  }

  ordered_json pushed = nullptr;
  // The push starts only after the database restore has gone through. Its outcome is reported
  // under `pushed_to_device`, which stays null without a target.
  if (target) {
    const std::set<std::string> chosen(pins.begin(), pins.end());
    json rows = json::array();
    for (const auto& r : contents->users) {
      const auto pin = r.get("pin");
      // With pins ["7"] only the rows whose PIN is exactly "7" are sent, and rows without a PIN
      // are left out. With no selection all rows go.
      if (chosen.empty() || (pin && chosen.count(std::string(*pin)))) rows.push_back(json(r.to_json()));
    }
    pushed = terminals::push_selected(db_path(), *target, rows);
  }
  ordered_json out;
  out["ok"] = true;
  // The members of the result are copied over the reply, so an `ok` among them replaces the true
  // set above.
  for (auto it = result.begin(); it != result.end(); ++it) out[it.key()] = it.value();
  out["pushed_to_device"] = std::move(pushed);
  return Response::json(out);
}

// ---- firmware -----------------------------------------------------------------------------------

Response list_firmware(Request&) {
  auto conn = st::connect(db_path());
  return Response::json(mt::list_firmware(conn));
}

Response upload_firmware(Request& req) {
  const web::FormPart& part = the_file(req);
  // Tested on the size of the part, before its content is read into memory.
  if (part.size > mt::FIRMWARE_MAX_BYTES) return refuse(FIRMWARE_TOO_LARGE);
  auto conn = st::connect(db_path());
  return Response::json(mt::store_firmware(conn, runtime::DATA_DIR, part.filename.value_or(""), part.read_all()));
}

Response drop_firmware(Request& req) {
  const std::int64_t id = id_param(req, "firmware_id");
  auto conn = st::connect(db_path());
  if (!mt::drop_firmware(conn, id)) return refuse("firmware not found");
  return Response::json(ordered_json{{"ok", true}});
}

// ---- diagnostics ----------------------------------------------------------------------------------

Response export_diagnostics_bundle(Request&) {
  mt::BundleSources src;
  src.db_path = db_path();
  src.data_dir = runtime::DATA_DIR;
  std::error_code ec;
  // If the working directory cannot be determined, the path stays empty and the bundle is still
  // built.
  src.work_dir = fs::current_path(ec);
  // Hands over the function itself, not its result, so the registry is read when the bundle asks
  // for it.
  src.sync_errors = sync_errors;
  src.now = now();
  const auto members = mt::diagnostics_members(src);
  Response res;
  // The archive is built whole in memory, unlike the snapshot, which is streamed from its file.
  res.body = mt::zip_bundle(members);
  res.headers.set("Content-Type", "application/zip");
  res.headers.set("Content-Disposition", "attachment; filename=\"" + mt::diagnostics_download_name(now()) + "\"");
  return res;
}

}  // namespace

void set_snapshot_dir(fs::path dir) {
  std::lock_guard<std::mutex> lk(hooks_mu);
  snapshot_dir = std::move(dir);
}

void set_clock(std::function<std::time_t()> clock) {
  std::lock_guard<std::mutex> lk(hooks_mu);
  clock_fn = std::move(clock);
}

void set_sync_errors(std::function<mt::SyncErrors()> source) {
  std::lock_guard<std::mutex> lk(hooks_mu);
  sync_errors_fn = std::move(source);
}

web::Response upload_refusals(web::Request& req, const web::Next& next) {
  Response res = next(req);
  // Covers bodies cut off by the route limit. Files only slightly over are refused in the handlers
  // with the same texts, so the client sees one answer for both.
  if (res.status != 413 || req.method != "POST") return res;
  if (req.path == "/api/restore/preview") return refuse(RESTORE_TOO_LARGE);
  if (req.path == "/api/firmware") return refuse(FIRMWARE_TOO_LARGE);
  return res;
}

web::Router make_router() {
  web::Router r;
  r.post("/api/devices/{serial}/backup", backup_now);
  r.get("/api/backups", list_backups);
  r.get("/api/backups/{backup_id}/download", download_backup);
  r.get("/api/database/snapshot", download_db_snapshot);
  r.del("/api/backups/{backup_id}", drop_backup);
  // The limit applies to the whole body, and the form's boundaries and headers add to the file.
  // Without the extra room a file of exactly the permitted size would be turned away.
  r.upload("POST", "/api/restore/preview", restore_preview, RESTORE_MAX_BYTES + FORM_ROOM);
  r.post("/api/restore", restore_confirm);
  r.get("/api/firmware", list_firmware);
  r.upload("POST", "/api/firmware", upload_firmware, static_cast<std::size_t>(mt::FIRMWARE_MAX_BYTES) + FORM_ROOM);
  r.del("/api/firmware/{firmware_id}", drop_firmware);
  r.get("/api/diagnostics/bundle", export_diagnostics_bundle);
  return r;
}

}  // namespace talvo::app::api::routers::maintenance
