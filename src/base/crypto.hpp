// General crypto helpers (OpenSSL): secure random text, digests, keyed digests and a
// comparison whose time does not show where two secrets differ.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvo::base {

// `nbytes` bytes from the operating system's secure random source, as lower-case hex.
std::string random_hex(std::size_t nbytes);
// Equality whose time does not depend on where the texts differ (the length may show).
bool constant_time_equal(std::string_view a, std::string_view b);
// SHA-256 of the bytes, 64 lower-case hex characters.
std::string sha256_hex(std::string_view data);
// HMAC-SHA256 keyed with `key`, 64 lower-case hex characters.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace talvo::base
