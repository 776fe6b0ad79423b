// Bulk read of a 4 MB table from the fake terminal over loopback, beside a
// raw loopback transfer of the same bytes in the same run.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

// The fake terminal lives in the test tree; it is compiled into this program
// so the benchmark needs nothing beyond the server libraries.
#include "../tests/support/fake_terminal.cpp"
#include "zk/base.hpp"
#include "zk/const.hpp"

namespace {

// Measures what the ZK client's bulk read costs over plain TCP. One benchmark reads the table
// through the client from an in-process fake terminal, the other pulls the same bytes through a
// bare loopback socket served by a thread. Both take their data from table() and leave their mean
// seconds per iteration in a global, which main reads after the run to print the ratio.
constexpr std::size_t kTableSize = 4 * 1024 * 1024;

// Built on first use and shared from then on. The fixed seed yields the same bytes in every run,
// and the initialisation of a local static is thread-safe, which matters because the raw server
// thread calls this too.
const std::string& table() {
    static const std::string t = [] {
        std::mt19937 gen(1);
        std::string s(kTableSize, '\0');
        for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
        return s;
    }();
    return t;
}

// Zero means "not run". The library may call a benchmark function several times while it settles
// on an iteration count; each call overwrites the value, so the last one stands.
double g_protocol_s = 0, g_raw_s = 0;

void BM_ProtocolBulkRead(benchmark::State& state) {
    talvo::test::FakeTerminal term;
    // The key must be the same command and table pair that read_with_buffer asks for below.
    term.with_state([](auto& s) { s.tables[{talvo::zk::CMD_USERTEMP_RRQ, talvo::zk::FCT_USER}] = table(); });
    talvo::zk::ZK client("127.0.0.1", term.port(), 10, 0, false, true);
    client.connect();
    double total = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto [data, size] = client.read_with_buffer(talvo::zk::CMD_USERTEMP_RRQ, talvo::zk::FCT_USER);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++n;
        if (size != kTableSize) state.SkipWithError("short table");
        benchmark::DoNotOptimize(data);
    }
    client.disconnect();
    g_protocol_s = total / static_cast<double>(n);
    state.SetBytesProcessed(n * static_cast<std::int64_t>(kTableSize));
}

void BM_RawLoopback(benchmark::State& state) {
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(lfd, 1);
    socklen_t len = sizeof addr;
    // The port was left at 0, so the kernel picked one at bind; this writes it into addr, which
    // the connect below reuses.
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Serves a single connection. Its outer loop ends when recv returns 0, that is, once the
    // client closes its socket, so that close has to come before join or join would wait forever.
    std::thread server([lfd] {
        int fd = ::accept(lfd, nullptr, nullptr);
        char ask;
        // One byte asks for the table; the server writes it whole.
        while (::recv(fd, &ask, 1, 0) == 1) {
            std::size_t sent = 0;
            while (sent < kTableSize) {
                // send may accept only part of the data, hence the offset. MSG_NOSIGNAL turns a
                // vanished peer into an error return instead of a SIGPIPE that ends the process.
                ssize_t k = ::send(fd, table().data() + sent, kTableSize - sent, MSG_NOSIGNAL);
                if (k <= 0) break;
                sent += static_cast<std::size_t>(k);
            }
        }
        ::close(fd);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::string buf(kTableSize, '\0');
    double total = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ::send(fd, "g", 1, MSG_NOSIGNAL);
        std::size_t got = 0;
        // TCP keeps no message boundaries, so one recv can return any part of the table; the pass
        // is complete only when the count reaches kTableSize.
        while (got < kTableSize) {
            ssize_t k = ::recv(fd, buf.data() + got, kTableSize - got, 0);
            if (k <= 0) break;
            got += static_cast<std::size_t>(k);
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++n;
        benchmark::DoNotOptimize(buf);
    }
    ::close(fd);
    server.join();
    ::close(lfd);
    g_raw_s = total / static_cast<double>(n);
    state.SetBytesProcessed(n * static_cast<std::int64_t>(kTableSize));
}

BENCHMARK(BM_ProtocolBulkRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLoopback)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A benchmark filter on the command line can leave one side at zero, and then there is no
    // ratio to print.
    if (g_protocol_s > 0 && g_raw_s > 0)
        std::printf("4 MB table: protocol %.2f ms, raw loopback %.2f ms, ratio %.2f\n", g_protocol_s * 1e3,
                    g_raw_s * 1e3, g_protocol_s / g_raw_s);
    return 0;
}
