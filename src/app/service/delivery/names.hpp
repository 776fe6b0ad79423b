// The name a stored report is offered under for download.
#pragma once

#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace talvo::app::service::delivery {

// A plain file name or the empty text. A false-like value (absent, null, false, 0, empty text,
// empty list or object) gives "". Otherwise the value's text (a text as it is, true as "True",
// a number or a list in its JSON form) is cut to its last path component ("/" and "\" both
// separate; a drive letter and its colon go, a trailing separator is not part of it), and the
// result is refused ("") when it still holds "/" or "\", two dots in a row anywhere, or a
// control character (U+0000 to U+001F, U+007F).
std::string _safe_filename(const nlohmann::json& name);
std::string _safe_filename(std::string_view name);

// The download name of a report row: the safe form of the text member "filename" of its
// `filters_json` (null or empty text read as {}; text that is not a JSON object gives no name),
// else `fallback` when it is not empty, else the last component of the row's `file_path`.
std::string _report_filename(const storage::Row& row, std::string_view fallback = {});

// The plain ASCII name a download of report `id` also carries when its name needs one: empty
// (an ASCII stand-in of the name itself) when the name, short of its extension and the
// "_report" ending reports are named with, holds an ASCII letter; otherwise report_<id>.<ext>
// (the name's own extension, else `format`), so that names written in other scripts do not all
// stand in as the same run of "_".
std::string plain_download_name(std::string_view name, std::int64_t id, std::string_view format);

// The last path component of a stored path ("/" and "\" both separate).
std::string last_component(std::string_view path);

}  // namespace talvo::app::service::delivery
