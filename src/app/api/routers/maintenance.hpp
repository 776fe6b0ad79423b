// The maintenance routes: terminal backups and their archives, the database snapshot,
// restore from an archive, firmware files and the diagnostics bundle.
#pragma once

#include "app/service/maintenance/diagnostics.hpp"
#include "web/http.hpp"

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>

namespace talvo::app::api::routers::maintenance {

// The largest backup archive a restore takes, in bytes (100 MiB, inclusive).
inline constexpr std::size_t RESTORE_MAX_BYTES = 104857600;
// Room for the form around an uploaded file: a body over the file's limit plus this is
// refused from its head, or as soon as that much has been read.
inline constexpr std::size_t FORM_ROOM = 64 * 1024;

// The group's routes with their full paths.
web::Router make_router();

// The layer that gives the two uploads their own answer to a body over their limit: the HTTP
// layer's 413 on POST /api/restore/preview and POST /api/firmware becomes HTTP 200 with
// {"ok": false, "error": ...}. The application adds it first, so that it wraps the routes alone.
web::Response upload_refusals(web::Request& req, const web::Next& next);

// Where database snapshots are made (empty: the system's temporary folder).
void set_snapshot_dir(std::filesystem::path dir);
// The clock of the download names and the bundle stamp (empty: the system clock).
void set_clock(std::function<std::time_t()> clock);
// The sync error registry the bundle reads (empty: the collection's own).
void set_sync_errors(std::function<service::maintenance::SyncErrors()> source);

}  // namespace talvo::app::api::routers::maintenance
