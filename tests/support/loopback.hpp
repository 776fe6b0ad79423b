#pragma once
// The loopback block of this test process. Every fake terminal and peer of a test binds
// inside it, so test processes running side by side never meet on a port (4370, 45900).
//
// The block is 127.a.b.0/24 with a and b taken from the process id; it is never
// 127.0.0.0/24, which the machine's own services use. Linux routes all of 127.0.0.0/8 to
// the loopback interface, so any address of the block can be bound without set-up.

#include <string>

namespace talvo::test {

class LoopbackBlock {
public:
    explicit LoopbackBlock(unsigned a, unsigned b) : a_(a), b_(b) {}
    // "127.a.b"
    std::string prefix() const;
    // "127.a.b.<host>" (host 0 to 255).
    std::string host(unsigned host) const;
    // "127.a.b.0/24".
    std::string network() const;
    // A smaller network inside the block: "127.a.b.<first>/<bits>" (bits 24 to 32).
    std::string network(unsigned first, unsigned bits) const;
    unsigned a() const { return a_; }
    unsigned b() const { return b_; }

private:
    unsigned a_, b_;
};

// The block of a process id: (pid mod 65535) + 1 split into a and b, so never 0.0.
LoopbackBlock loopback_block_for(long pid);
// The block of this process.
const LoopbackBlock& loopback_block();

}  // namespace talvo::test
