// Live event packets: header split, record cutting and record decoding must
// stay in bounds and fail only with DecodeError. First input byte: bit 0
// selects TCP framing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zk/events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo::zk;
    if (size == 0) return 0;
    const bool tcp = (data[0] & 1) != 0;
    ByteView packet(reinterpret_cast<const char*>(data + 1), size - 1);
    static const std::vector<User> users{User(1, "A", 0, "", "", "1"), User(40000, "B", 0, "", "", "X7"),
                                         User(3, "C", 0, "", "", "0042")};
    try {
        LivePacket p = split_live_packet(packet, tcp);
        std::size_t used = 0;
        for (ByteView r : split_live_records(p.payload)) {
            used += r.size();
            try {
                Attendance a = decode_live_record(r, users);
                if (!a.timestamp.valid()) std::abort();
            } catch (const DecodeError&) {
            }
        }
        if (used > p.payload.size()) std::abort();
    } catch (const DecodeError&) {
    }
    return 0;
}
