#pragma once
// A fake terminal with its record and device sides installed, bound inside this test
// process's loopback block, with the information options a description read needs.

#include <cstdint>
#include <optional>
#include <string>

#include "fake_terminal.hpp"
#include "fake_terminal_device.hpp"
#include "fake_terminal_records.hpp"
#include "loopback.hpp"

namespace talvo::test {

struct TestTerminal {
    // Host `host` of the loopback block, port `port` (0: any free port).
    explicit TestTerminal(unsigned host, std::uint16_t port = 0, std::optional<std::uint32_t> key = std::nullopt,
                          const std::string& serial = "SN-TEST-1")
        : term(FakeTerminal::Config{port, false, 30, loopback_block().host(host)}), dev(term) {
        install_records(term);
        term.with_state([&](FakeTerminal::State& s) {
            s.comm_key = key;
            s.options = {{"~SerialNumber", serial}, {"~DeviceName", "Test terminal"}, {"~Platform", "ZMM220_TFT"},
                         {"MAC", "00:17:61:00:00:01"}, {"~ZKFPVersion", "10"}, {"IPAddress", "10.0.0.9"},
                         {"NetMask", "255.255.255.0"}, {"GATEIPAddress", "10.0.0.1"}};
        });
        dev.with([](FakeTerminal::State&, DeviceState& d) { d.firmware = std::string("Ver 6.60 Apr 28 2017") + '\0'; });
    }
    std::string ip() const { return term.address(); }
    std::uint16_t port() const { return term.port(); }

    FakeTerminal term;
    FakeDevice dev;
};

}  // namespace talvo::test
