// Reply-frame parsing and chunk assembly over fuzzed segment boundaries.
//
// Input: byte 0 = number of segment lengths n, bytes 1..n = the lengths
// (0 means 1), then 2 bytes = the chunk size asked for (little-endian), then
// the byte stream. The stream is handed out in those segments (the rest in
// one piece). Checks: every frame returned is whole, the assembler returns
// exactly the size asked or nothing, hands event frames aside whole, and
// everything terminates.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "zk/base.hpp"
#include "zk/exception.hpp"

namespace {

struct Segments {
    std::string stream;
    std::vector<std::size_t> lengths;
    std::size_t pos = 0, seg = 0;

    std::size_t next(char* buf, std::size_t max) {
        if (pos >= stream.size()) return 0;  // the peer closed
        std::size_t n = seg < lengths.size() ? lengths[seg++] : stream.size() - pos;
        n = std::min({n, max, stream.size() - pos});
        std::copy_n(stream.data() + pos, n, buf);
        pos += n;
        return n;
    }
};

std::uint32_t le32(const std::string& b, std::size_t off) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[off + static_cast<std::size_t>(i)]);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t n = data[0];
    if (size < 1 + n + 2) return 0;
    auto make = [&] {
        auto s = std::make_shared<Segments>();
        for (std::size_t i = 0; i < n; ++i) s->lengths.push_back(data[1 + i] ? data[1 + i] : 1);
        s->stream.assign(reinterpret_cast<const char*>(data) + 1 + n + 2, size - 1 - n - 2);
        return s;
    };
    const std::uint32_t asked = data[1 + n] | (static_cast<std::uint32_t>(data[2 + n]) << 8);

    {
        auto s = make();
        talvo::zk::FrameReader reader([s](char* buf, std::size_t max) { return s->next(buf, max); });
        try {
            for (;;) {
                const std::string frame = reader.read_frame();
                if (frame.size() < 8 || frame.size() != 8 + static_cast<std::size_t>(le32(frame, 4))) std::abort();
                if (talvo::zk::ZK::test_tcp_top(frame) != frame.size() - 8) std::abort();
            }
        } catch (const talvo::zk::ZKError&) {
        }
    }
    {
        auto s = make();
        talvo::zk::FrameReader reader([s](char* buf, std::size_t max) { return s->next(buf, max); });
        try {
            // Event frames pushed among the data are handed aside whole, never
            // taken into the chunk.
            auto chunk = talvo::zk::assemble_tcp_chunk(reader, asked, {}, [](const std::string& event) {
                if (event.size() < 16 || talvo::zk::ZK::test_tcp_top(event) != event.size() - 8) std::abort();
                if ((static_cast<std::uint8_t>(event[8]) | (static_cast<std::uint8_t>(event[9]) << 8)) != 500)
                    std::abort();
            });
            if (chunk && chunk->size() != asked) std::abort();
        } catch (const talvo::zk::ZKError&) {
        }
    }
    return 0;
}
