// Storage failures that an operator can do something about (a full disk, a file made
// read-only, a database file that was removed) reach the caller as a clear refusal with
// HTTP 503 on every route, never as a bare 500.
#pragma once

#include "web/http.hpp"

#include <exception>
#include <optional>
#include <string_view>

namespace talvo::app::api {

inline constexpr std::string_view DISK_FULL_ERROR = "database or disk is full";
inline constexpr std::string_view READ_ONLY_ERROR = "database is read-only";
inline constexpr std::string_view DATABASE_MISSING_ERROR =
    "database file is missing — restore it or restart the server";
inline constexpr int STORAGE_FAULT_STATUS = 503;

// The 503 reply {"ok":false,"error":...} for an exception that is a storage fault, or none
// for any other failure. A full or read-only disk is logged as a WARNING naming the method
// and path each time; a missing database file as one ERROR until the file is back.
std::optional<web::Response> storage_fault_reply(const web::Request& req, const std::exception& e);

// The layer inside the chain that answers storage faults of the routes.
web::Response storage_faults(web::Request& req, const web::Next& next);

}  // namespace talvo::app::api
