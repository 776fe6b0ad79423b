// Enrolment event classification: any packet sequence ends within the cycle
// cap, and "enrolled" only ever follows three accepted scans. Input: a flags
// byte (bit 0: TCP; bits 1-4: cycle cap), then packets each led by a length
// byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zk/events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvo::zk;
    if (size == 0) return 0;
    const bool tcp = (data[0] & 1) != 0;
    const int cap = 1 + ((data[0] >> 1) & 0x0F);
    EnrollTracker t(tcp, cap);
    std::size_t pos = 1;
    std::size_t fed = 0;
    while (pos < size && !t.done()) {
        std::size_t len = data[pos++];
        if (len > size - pos) len = size - pos;
        ByteView packet(reinterpret_cast<const char*>(data + pos), len);
        pos += len;
        (void)enroll_result_code(packet, tcp);
        t.feed(packet);
        ++fed;
        if (t.attempts() < 0 || t.attempts() > 3 || t.cycles() > cap) std::abort();
    }
    if (t.enrolled() && (!t.done() || t.attempts() != 0)) std::abort();
    // Two events per cycle and one final event bound the packets taken.
    if (fed > static_cast<std::size_t>(2 * cap + 1)) std::abort();
    return 0;
}
