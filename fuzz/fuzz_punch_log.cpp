// Punch log decoding: ends, stays in bounds, skips bad dates, and fails only
// with ZKErrorResponse. Input: a 2-byte punch counter, then the log.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zk/attendance.hpp"
#include "zk/exception.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo::zk;
    if (size < 2) return 0;
    const std::int64_t counter = data[0] | (data[1] << 8);
    ByteView log(reinterpret_cast<const char*>(data + 2), size - 2);
    static const std::vector<User> users{User(1, "A", 0, "", "", "1001"), User(7, "B", 0, "", "", "A7")};
    try {
        PunchLog p = decode_punch_log(log, counter, users);
        const std::size_t decoded = p.records.size() + p.skipped;
        if (decoded * static_cast<std::size_t>(p.record_size) > log.size()) std::abort();
        for (const auto& a : p.records) {
            if (!a.timestamp.valid() || !is_valid_utf8(a.user_id)) std::abort();
        }
    } catch (const ZKErrorResponse&) {
    }
    return 0;
}
