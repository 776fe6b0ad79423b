// What every route handler repeats: the database handle, the caller, and the two plain
// answers a route gives besides its own data.
#pragma once

#include "app/storage/db.hpp"
#include "web/http.hpp"

#include <optional>
#include <string>
#include <vector>

namespace talvo::app::api {

// A connection to the server's database, for the length of one request's work.
storage::Connection open_db();

// {"ok":true}
web::Response ok();
// {"ok":false,"error":…} with status 200: the request was understood and turned down.
web::Response refuse(const std::string& error);

// The signed-in operator's name; empty when the request carries no identity.
std::string caller_name(const web::Request& req);
// True when the signed-in operator is an administrator.
bool is_admin(const web::Request& req);
// The departments the signed-in operator is limited to; none when unlimited or signed out.
std::optional<std::vector<std::int64_t>> caller_departments(const web::Request& req);

// The 403 that turns a department-limited operator away from a change that reaches past its
// departments ("department-limited operators cannot change " + what); none for an unlimited one.
std::optional<web::Response> limited_refusal(const web::Request& req, const std::string& what);

}  // namespace talvo::app::api
