#include "loopback.hpp"

#include <unistd.h>

namespace talvo::test {

std::string LoopbackBlock::prefix() const { return "127." + std::to_string(a_) + "." + std::to_string(b_); }

std::string LoopbackBlock::host(unsigned host) const { return prefix() + "." + std::to_string(host & 0xFF); }

std::string LoopbackBlock::network() const { return host(0) + "/24"; }

std::string LoopbackBlock::network(unsigned first, unsigned bits) const {
    return host(first) + "/" + std::to_string(bits);
}

LoopbackBlock loopback_block_for(long pid) {
    // The added 1 keeps v above zero, so the two octets are never both 0: pid 65535 gives 1, hence
    // 127.0.1, and pid 70000 gives 4466, hence 127.17.114.
    const unsigned long v = static_cast<unsigned long>(pid < 0 ? -pid : pid) % 65535UL + 1UL;  // 1 .. 65535
    return LoopbackBlock(static_cast<unsigned>(v >> 8), static_cast<unsigned>(v & 0xFF));
}

const LoopbackBlock& loopback_block() {
    static const LoopbackBlock block = loopback_block_for(static_cast<long>(::getpid()));
    return block;
}

}  // namespace talvo::test
