// User table decoding: ends, stays in bounds, and fails only with
// ZKErrorResponse. Input: a 2-byte users counter, then the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zk/exception.hpp"
#include "zk/user.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo::zk;
    if (size < 2) return 0;
    const std::int64_t counter = data[0] | (data[1] << 8);
    ByteView table(reinterpret_cast<const char*>(data + 2), size - 2);
    try {
        UserTable t = decode_user_table(table, counter);
        if (t.record_size != 28 && t.record_size != 72) std::abort();
        if (t.users.size() * static_cast<std::size_t>(t.record_size) > table.size() - 4) std::abort();
        for (const auto& u : t.users) {
            if (!is_valid_utf8(u.name) || !is_valid_utf8(u.user_id) || u.uid < 0 || u.uid > 65535) std::abort();
        }
    } catch (const ZKErrorResponse&) {
    }
    return 0;
}
