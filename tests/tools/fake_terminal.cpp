// A fake ZK-protocol terminal (on 127.0.0.1 unless --address names another) for manual runs
// of the server and for tests that run the server binary against it.
//
//   fake_terminal [--address A] [--port N] [--udp] [--key K] [--session S]
//                 [--table CMD:FCT=FILE]... [--count NAME=N]... [--inline-max N] [--packet-max N]
//                 [--demo] [--serial S]
//
// --table serves FILE (a 4-byte total followed by the records) as the table
// that a bulk read of the command and function code gets, e.g. 9:5 for the
// user table, 13:0 for the punch log, 7:2 for the templates. --demo fills the
// terminal with a few users, templates and punches (without it the terminal is
// empty, serial FAKE0001); --serial gives it another serial number (two terminals
// side by side, each on an address of its own).
// --count sets a figure the terminal reports for its tables (users, fingers,
// records, ...): a punch log given with --table needs its number of records,
// e.g. --count records=5000, so that the record size is read right.
// Runs until interrupted; prints every packet it receives.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "support/fake_terminal.hpp"
#include "support/fake_terminal_device.hpp"
#include "support/fake_terminal_records.hpp"

namespace {

[[noreturn]] void usage() {
    std::cerr << "usage: fake_terminal [--address A] [--port N] [--udp] [--key K] [--session S] [--table CMD:FCT=FILE]... "
                 "[--count NAME=N]... [--inline-max N] [--packet-max N] [--demo] [--serial S]\n";
    std::exit(2);
}

// What every terminal tells about itself, so that a server can register an empty one too.
void fill_identity(talvo::test::FakeTerminal::State& s, const std::string& address) {
    s.options = {{"~SerialNumber", "FAKE0001"}, {"~Platform", "TEST_BOARD"},  {"MAC", "02:00:00:00:00:02"},
                 {"~DeviceName", "Fake terminal"}, {"~ZKFPVersion", "10"},   {"ZKFaceVersion", "7"},
                 {"IPAddress", address},          {"NetMask", "255.0.0.0"}, {"GATEIPAddress", address}};
}

void fill_demo(talvo::test::FakeTerminal::State& s) {
    using namespace talvo::test::zkrec;
    using talvo::test::zkdev::template_entry;
    s.options["~SerialNumber"] = "DEMO0001";
    s.options["~DeviceName"] = "Demo terminal";
    s.options["MAC"] = "02:00:00:00:00:01";
    s.users = {user72(1, 0, "", "Ann", 0, "", "1001"), user72(2, 14, "", "Bob", 0, "", "1002"),
               user72(3, 0, "", "Cy", 4242, "", "1003")};
    s.templates = {template_entry(1, 0, 1, std::string("\x01\x02\x03\x04\x05\x00\x10\x01", 8)),
                   template_entry(2, 6, 1, std::string(300, '\x5A'))};
    s.punches = {punch40(1, "1001", 1, packed_time(2024, 5, 6, 8, 0, 5), 0),
                 punch40(2, "1002", 15, packed_time(2024, 5, 6, 8, 2, 40), 0),
                 punch40(1, "1001", 1, packed_time(2024, 5, 6, 17, 31, 0), 1)};
    s.clock = packed_time(2024, 5, 6, 18, 0, 0);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << path << "\n";
        std::exit(1);
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
    using talvo::test::FakeTerminal;
    FakeTerminal::Config config;
    config.port = 4370;
    std::optional<std::uint32_t> key;
    std::optional<std::uint16_t> session;
    std::optional<std::size_t> inline_max, packet_max;
    bool demo = false;
    std::optional<std::string> serial;
    std::vector<std::pair<std::pair<std::uint16_t, std::int32_t>, std::string>> tables;
    std::map<std::string, std::int32_t> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        try {
            if (arg == "--address") config.address = value();
            else if (arg == "--port") config.port = static_cast<std::uint16_t>(std::stoul(value()));
            else if (arg == "--udp") config.udp = true;
            else if (arg == "--key") key = static_cast<std::uint32_t>(std::stoul(value()));
            else if (arg == "--session") session = static_cast<std::uint16_t>(std::stoul(value()));
            else if (arg == "--inline-max") inline_max = std::stoul(value());
            else if (arg == "--packet-max") packet_max = std::stoul(value());
            else if (arg == "--demo") demo = true;
            else if (arg == "--serial") serial = value();
            else if (arg == "--table") {
                const std::string spec = value();
                const auto colon = spec.find(':'), eq = spec.find('=');
                if (colon == std::string::npos || eq == std::string::npos || eq < colon) usage();
                tables.push_back({{static_cast<std::uint16_t>(std::stoul(spec.substr(0, colon))),
                                   static_cast<std::int32_t>(std::stol(spec.substr(colon + 1, eq - colon - 1)))},
                                  read_file(spec.substr(eq + 1))});
            } else if (arg == "--count") {
                const std::string spec = value();
                const auto eq = spec.find('=');
                if (eq == std::string::npos || eq == 0) usage();
                counts[spec.substr(0, eq)] = static_cast<std::int32_t>(std::stol(spec.substr(eq + 1)));
            } else usage();
        } catch (const std::logic_error&) {
            usage();
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

    FakeTerminal term(config);
    talvo::test::install_records(term);
    talvo::test::FakeDevice device(term);
    term.with_state([&](FakeTerminal::State& s) {
        fill_identity(s, config.address);
        if (demo) fill_demo(s);
        if (serial) s.options["~SerialNumber"] = *serial;
        s.comm_key = key;
        if (session) s.session_id = *session;
        s.inline_max = inline_max;
        if (packet_max) s.data_packet_max = *packet_max;
        for (auto& [k, t] : tables) s.tables[k] = t;
        for (auto& [name, n] : counts) s.counters[name] = n;
    });
    std::cout << "fake terminal listening on " << config.address << ":" << term.port() << (config.udp ? " (tcp and udp)" : " (tcp)")
              << std::endl;

    std::atomic<bool> done{false};
    std::thread printer([&term, &done] {
        std::size_t shown = 0;
        while (!done) {
            term.wait_for([&](const auto& got) { return got.size() > shown; }, 500);
            const auto got = term.received();
            for (; shown < got.size(); ++shown) {
                const auto& p = got[shown];
                std::printf("%s cmd=%u session=%u reply=%u payload=%zu bytes%s\n", p.udp ? "udp" : "tcp",
                            static_cast<unsigned>(p.command), static_cast<unsigned>(p.session_id),
                            static_cast<unsigned>(p.reply_id), p.payload.size(), p.checksum_ok ? "" : " (bad checksum)");
            }
            std::fflush(stdout);
        }
    });
    int sig = 0;
    sigwait(&signals, &sig);
    done = true;
    printer.join();
    term.stop();
    std::cout << "stopped" << std::endl;
    return 0;
}
