// The readers of JSON request-body values (emptiness, text, whole and decimal numbers), as the
// routes use them.
#pragma once

#include "base/values.hpp"

namespace talvo::app::api {

using base::ConversionError;
using base::is_white_space;
using base::parse_int_text;
using base::parse_real_text;
using base::trim_white;
using base::value_empty;
using base::value_int;
using base::value_real;
using base::value_text;

}  // namespace talvo::app::api
