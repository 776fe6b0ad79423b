// The server's own database: the file the data root places it in.
#pragma once

#include "app/runtime/paths.hpp"
#include "app/storage/db.hpp"

namespace talvo::app::storage {

// A connection to the server's own database, for one piece of work.
inline Connection connect_server_db() { return connect(runtime::DB.string()); }

}  // namespace talvo::app::storage
