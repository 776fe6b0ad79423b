// The CSV import of employees as the upload routes run it, each with a connection of its own.
#pragma once

#include "app/service/employees/csv_import.hpp"
#include "app/service/employees/refusals.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace talvo::app::service::employees {

// The preview rows of an uploaded file for a caller of this scope.
nlohmann::ordered_json preview_upload(const ParsedFile& file, const Scope& scope);

// Imports the file as import_rows does. Throws Refusal when a caller other than an
// administrator would make an employee a terminal administrator (privilege 14 or more) that
// is not one already, and SelectionError for a selection the import cannot follow.
nlohmann::ordered_json import_upload(const ParsedFile& file, const nlohmann::json* selection,
                                     const std::string& device, const Caller& caller);

}  // namespace talvo::app::service::employees
