// Decoding the texts of a request target: the query string and the path parameters.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo::web {

// A query name or value percent-decoded, "+" read as a blank. Text with a broken escape
// ("%G1", a lone "%") is taken as it stands.
std::string decode_query_part(std::string_view s);

// The query string (the text after "?") as its name/value pairs in order: split at "&",
// each piece at its first "=" (a piece without one is a name with an empty value), empty
// pieces skipped, both sides decoded as above.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// A path segment (or the rest of a path) percent-decoded; "+" stays itself. Text with a
// broken escape is taken as it stands.
std::string decode_path_param(std::string_view raw);

}  // namespace talvo::web
