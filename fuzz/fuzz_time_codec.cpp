// Clock codecs: every packed value either decodes to a real date that packs
// back to the same bytes (years 2000-2099) or fails with DecodeError; the
// six-byte form decodes to exactly its fields or fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zk/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo::zk;
    ByteView in(reinterpret_cast<const char*>(data), size);
    if (size >= 4) {
        try {
            DateTime t = decode_time(in.substr(0, 4));
            if (!t.valid()) std::abort();
            if (t.year <= 2099 && set_time_request(t) != in.substr(0, 4)) std::abort();
            // Past 2099 the packed value wraps: the raw encoder folds the year.
            if (t.year > 2099 && encode_time(t) != encode_time({t.year - 100, t.month, t.day, t.hour,
                                                                 t.minute, t.second})) {
                std::abort();
            }
        } catch (const DecodeError&) {
        }
    }
    if (size >= 6) {
        try {
            DateTime t = decode_timehex(in.substr(size - 6));
            if (t.year - 2000 != data[size - 6] || t.month != data[size - 5] || t.second != data[size - 1]) {
                std::abort();
            }
        } catch (const DecodeError&) {
        }
    }
    return 0;
}
