// Sessions decided without the database: the answer resolve_scope() (access.hpp) gave a token
// is kept while no operator row has been written through connect() and the file at the
// database path is the one it was read from; a change made by other means (another program)
// is seen once the file is another one.
#pragma once

#include "app/api/access.hpp"

#include <optional>
#include <string_view>

namespace talvo::app::api {

// resolve_scope() when it needs no database read: the answer (an identity or none), or
// nothing when the operator's row would have to be read.
std::optional<std::optional<Identity>> cached_scope(std::string_view token, std::string_view secret,
                                                    std::optional<double> now = std::nullopt);

}  // namespace talvo::app::api
