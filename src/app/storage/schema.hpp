// The database structure: the schema script, the numbered migrations with
// their self-healing, the first-run rows and the default settings.
#pragma once

#include "app/storage/db.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo::app::storage {

// The build's default zone (an IANA name): the default of `site.tz`, of the
// setting `tz` and the fallback zone of the site time. Taken from the compile
// definition TALVO_DEFAULT_TZ (quoted or not), else "UTC".
const std::string& default_tz();

// The schema script: CREATE TABLE / CREATE INDEX IF NOT EXISTS statements.
extern const std::string SCHEMA;

inline constexpr int LATEST_SCHEMA = 19;

// The default settings, in table order; inserted at every start when missing.
extern const std::vector<std::pair<std::string, std::string>> DEFAULT_SETTINGS;

// Brings the database to the current schema (taking a verified snapshot of a
// file that is about to be migrated), makes the first-run rows, inserts the
// missing default settings and commits. Last, a punch table whose key lacks
// AUTOINCREMENT is rebuilt with it (after a verified snapshot when it holds
// rows), so punch ids are never given twice; the version stays. Errors propagate.
void seed(Connection& conn);

// Helpers used by the migrations, public for tools and tests.
std::vector<std::string> table_columns(Connection& conn, std::string_view table);
// Adds `definition` ("name TYPE ...") to `table` when its column is missing.
void add_column_if_missing(Connection& conn, std::string_view table, std::string_view definition);
int schema_version(Connection& conn);

}  // namespace talvo::app::storage
