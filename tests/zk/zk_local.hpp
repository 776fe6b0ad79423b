#pragma once
// Fake terminals of the protocol client's tests bind inside this test
// process's own loopback block.

#include "support/fake_terminal.hpp"
#include "support/loopback.hpp"

namespace talvo::test {

// The settings `c` with the address set inside this process's loopback block.
inline FakeTerminal::Config local_terminal(FakeTerminal::Config c = {}) {
    c.address = loopback_block().host(10);
    return c;
}

}  // namespace talvo::test
