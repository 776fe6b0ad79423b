// Template table walk: must end, stay in bounds, and read back entries that
// pack again to the very bytes they came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zk/finger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo::zk;
    ByteView in(reinterpret_cast<const char*>(data), size);
    try {
        std::vector<Finger> fingers = decode_template_table(in);
        Bytes again;
        for (const auto& f : fingers) again += f.repack();
        if (!fingers.empty() && in.substr(4, again.size()) != again) std::abort();
    } catch (const DecodeError&) {
    }
    return 0;
}
