/*
 * Turns hex text into raw bytes and builds runs of zero bytes for expected payloads, throwing
 * std::invalid_argument on malformed text.
 */
#pragma once
// Byte strings written as hex in tests: "0a 00 ff" (blanks ignored).

#include <stdexcept>
#include <string>
#include <string_view>

namespace talvo::zk::test {

inline std::string hex(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    std::string out;
    // The pending high digit, or -1 between bytes; blanks may even split a pair, so "0 a" gives
    // the single byte 10.
    int hi = -1;
    for (char c : text) {
        if (c == ' ') continue;
        if (hi < 0) {
            hi = digit(c);
        } else {
            out.push_back(static_cast<char>(hi * 16 + digit(c)));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd hex length");
    return out;
}

inline std::string zeros(std::size_t n) { return std::string(n, '\0'); }

}  // namespace talvo::zk::test
